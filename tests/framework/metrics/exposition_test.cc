// The text exposition and the counters behind it: what a scrape says for given counts.
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/metrics/exposition.h"
#include "framework/metrics/gateway_metrics.h"
#include "framework/metrics/histogram.h"
#include "framework/metrics/thing_tally.h"

namespace tarnwell::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ExpositionTest, EscapesLabelValuesAndHelpText) {
  Exposition out;
  out.Family("x_total", "counter", "a \\ b\nc \"d\"");
  out.Sample("x_total", {{"a", "back\\slash"}, {"b", "quo\"te"}, {"c", "line\nfeed"}}, uint64_t{3});
  EXPECT_EQ(out.Text(),
            "# HELP x_total a \\\\ b\\nc \"d\"\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"back\\\\slash\",b=\"quo\\\"te\",c=\"line\\nfeed\"} 3\n");
}

TEST(ExpositionTest, FormatsSpecialAndOrdinaryValues) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
      {0.25, "0.25"},
      {30, "30"},
      {1.5e-9, "1.5e-09"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

TEST(HistogramTest, BucketsAreCumulativeAndCountMatchesTheLastBucket) {
  Histogram h;
  h.Record(std::chrono::microseconds(300));  // <= 0.0005
  h.Record(std::chrono::milliseconds(1));    // == 0.001: in the 0.001 bucket
  h.Record(std::chrono::milliseconds(40));   // <= 0.05
  h.Record(std::chrono::seconds(60));        // beyond the last bound: +Inf only
  Exposition out;
  h.Write(out, "rt_seconds");
  const std::string& t = out.Text();
  EXPECT_THAT(t, HasSubstr("rt_seconds_bucket{le=\"0.0005\"} 1\n"));
  EXPECT_THAT(t, HasSubstr("rt_seconds_bucket{le=\"0.001\"} 2\n"));
  EXPECT_THAT(t, HasSubstr("rt_seconds_bucket{le=\"0.025\"} 2\n"));
  EXPECT_THAT(t, HasSubstr("rt_seconds_bucket{le=\"0.05\"} 3\n"));
  EXPECT_THAT(t, HasSubstr("rt_seconds_bucket{le=\"30\"} 3\n"));
  EXPECT_THAT(t, HasSubstr("rt_seconds_bucket{le=\"+Inf\"} 4\n"));
  EXPECT_THAT(t, HasSubstr("rt_seconds_count 4\n"));
  EXPECT_THAT(t, HasSubstr("rt_seconds_sum 60.0413\n"));
}

TEST(GatewayMetricsTest, ReadyOnlyWhileConnectedWithReady) {
  GatewayMetrics gw;
  EXPECT_FALSE(gw.Ready());
  gw.StreamStarted();
  EXPECT_TRUE(gw.Connected());
  EXPECT_FALSE(gw.Ready());  // a new stream starts in ERROR until the gateway says otherwise
  gw.SetComState(GatewayMetrics::kComStateReady);
  EXPECT_TRUE(gw.Ready());
  gw.Disconnected();
  EXPECT_FALSE(gw.Ready());
  gw.StreamStarted();  // the next connection is not ready because the last one was
  EXPECT_FALSE(gw.Ready());
}

TEST(GatewayMetricsTest, ReportsByKindAndReasonAndCallsInFlight) {
  GatewayMetrics gw;
  gw.Sent(ReportKind::kValueUpdate);
  gw.Sent(ReportKind::kValueUpdate);
  gw.Sent(ReportKind::kEventTrigger);
  gw.Answered(std::chrono::milliseconds(2));
  gw.Acked(ReportKind::kValueUpdate);
  gw.Failed(ReportKind::kEventTrigger, 14);
  gw.Refused(ReportKind::kValueUpdate, RefusalReason::kTooLarge);
  gw.DialFailed(DialCause::kTimeout);
  Exposition out;
  gw.Write(out);
  const std::string& t = out.Text();
  EXPECT_THAT(t, HasSubstr("tarnwell_gateway_reports_sent_total{kind=\"value_update\"} 2\n"));
  EXPECT_THAT(t, HasSubstr("tarnwell_gateway_reports_acked_total{kind=\"value_update\"} 1\n"));
  EXPECT_THAT(t, HasSubstr("tarnwell_gateway_reports_failed_total{kind=\"event_trigger\","
                           "reason=\"unavailable\"} 1\n"));
  // A code never seen has no series.
  EXPECT_THAT(t, Not(HasSubstr("reason=\"internal\"")));
  EXPECT_THAT(t, HasSubstr("tarnwell_gateway_reports_refused_total{kind=\"value_update\","
                           "reason=\"too_large\"} 1\n"));
  EXPECT_THAT(t, HasSubstr("tarnwell_gateway_calls_in_flight 2\n"));
  EXPECT_THAT(t, HasSubstr("tarnwell_gateway_dial_failures_total{cause=\"timeout\"} 1\n"));
  EXPECT_THAT(t, HasSubstr("tarnwell_gateway_report_round_trip_seconds_count 1\n"));
}

TEST(ThingTalliesTest, OneTallyPerThingUntilForgotten) {
  ThingTallies things;
  auto a = things.For(17);
  EXPECT_EQ(things.For(17), a);  // a device made again for the thing goes on counting
  const auto t0 = ThingTally::Clock::now();
  a->Received(t0);
  a->Received(t0);
  a->Relayed();
  a->Dropped(DropReason::kNotDecodable);
  a->LinkUp(true);
  things.For(18);  // no document yet: no age
  Exposition out;
  things.Write(out, t0 + std::chrono::milliseconds(1500));
  const std::string& t = out.Text();
  EXPECT_THAT(t, HasSubstr("tarnwell_things 2\n"));
  EXPECT_THAT(t, HasSubstr("tarnwell_thing_documents_received_total{thing_id=\"17\"} 2\n"));
  EXPECT_THAT(t, HasSubstr("tarnwell_thing_documents_relayed_total{thing_id=\"17\"} 1\n"));
  EXPECT_THAT(
      t,
      HasSubstr(
          "tarnwell_thing_documents_dropped_total{thing_id=\"17\",reason=\"not_decodable\"} 1\n"));
  EXPECT_THAT(t, HasSubstr("tarnwell_thing_decode_errors_total{thing_id=\"17\"} 1\n"));
  EXPECT_THAT(t, HasSubstr("tarnwell_thing_link_up{thing_id=\"17\"} 1\n"));
  EXPECT_THAT(t, HasSubstr("tarnwell_thing_last_document_age_seconds{thing_id=\"17\"} 1.5\n"));
  EXPECT_THAT(t, Not(HasSubstr("tarnwell_thing_last_document_age_seconds{thing_id=\"18\"}")));

  things.Forget(17);
  Exposition after;
  things.Write(after);
  EXPECT_THAT(after.Text(), Not(HasSubstr("thing_id=\"17\"")));
  EXPECT_NE(things.For(17), a);  // a thing declared again after its deletion starts afresh
}

}  // namespace
}  // namespace tarnwell::metrics
