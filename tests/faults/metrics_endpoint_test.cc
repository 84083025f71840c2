// The metrics endpoint of the real binary, scraped by a plain HTTP client: the probes follow
// the gateway connection, every document a device publishes is accounted for (relayed, or
// dropped with its reason: not decodable, too large, refused, call failed), and the scrape
// passes promtool's check.
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include "common.pb.h"
#include "faults/agent_process.h"
#include "support/commands.h"
#include "framework/metrics/http_get.h"
#include "support/mosquitto_broker.h"
#include "support/test_gateway.h"

namespace tarnwell::faults {
namespace {

using namespace std::chrono_literals;
using metrics::Get;
using tarnwell::testing::ActionCmd;
using tarnwell::testing::ComStateCmd;
using tarnwell::testing::EndpointCmd;
using tarnwell::testing::PropertyCmd;
using tarnwell::testing::ThingCmd;
using ::testing::HasSubstr;

// Publishes each payload on "mn/data" with QoS 1, waiting for the broker's acknowledgement.
void Publish(const std::string& uri, const std::vector<std::string>& payloads) {
  std::vector<mqtt::token_ptr> tokens;  // outlive the client (see broker_restart_test.cc)
  mqtt::async_client client(uri, "metrics-device");
  auto options = mqtt::connect_options_builder().clean_session(true).connect_timeout(5s).finalize();
  tokens.push_back(client.connect(options));
  tokens.back()->wait();
  for (const auto& p : payloads) {
    tokens.push_back(client.publish("mn/data", p.data(), p.size(), 1, false));
    tokens.back()->wait();
  }
  tokens.push_back(client.disconnect());
  tokens.back()->wait_for(5s);
}

// The endpoint's address from the agent's log line "Metrics endpoint listening".
std::string EndpointAddress(const AgentProcess& agent) {
  std::smatch m;
  const std::string log = agent.Log();
  static const std::regex kRe(R"(Metrics endpoint listening\t\{"address": "([^"]+)\"\})");
  return std::regex_search(log, m, kRe) ? m[1].str() : std::string();
}

// The value of one sample in a scrape (-1 when it is missing).
double Sample(const std::string& scrape, const std::string& series) {
  const std::size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(scrape.c_str() + at + series.size() + 2, nullptr);
}

// Scrapes until the sample has the value; the last scrape.
std::string WaitForSample(const std::string& address, const std::string& series, double value,
                          std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string body;
  do {
    body = Get(address, "/metrics").body;
    if (Sample(body, series) == value) break;
    std::this_thread::sleep_for(20ms);  // polling an outside process, like AgentProcess::WaitForLog
  } while (std::chrono::steady_clock::now() < deadline);
  return body;
}

std::string Dropped(const char* reason) {
  return std::string("tarnwell_thing_documents_dropped_total{thing_id=\"1\",reason=\"") + reason +
         "\"}";
}

TEST(MetricsEndpointTest, AccountsForEveryDocumentAndPassesPromtool) {
  auto started = MosquittoBroker::Start();
  ASSERT_FALSE(started.err) << started.err;
  auto broker = std::move(started.value);
  auto gw = TestGateway::Start();
  ASSERT_NE(gw, nullptr);
  AgentProcess agent({"--id", "1", "--token", "tok", "--gateway", gw->Address(),
                      "--metrics-address", "127.0.0.1:0"});
  ASSERT_TRUE(gw->WaitForAcks(1, 20s)) << agent.Log();
  const std::string address = EndpointAddress(agent);
  ASSERT_FALSE(address.empty()) << agent.Log();

  EXPECT_EQ(Get(address, "/healthz").status, 200);
  EXPECT_EQ(Get(address, "/readyz").status, 503);  // connected, not READY yet
  for (const auto& c : {ComStateCmd(gateway::ComState::INITIALIZE), ThingCmd(1),
                        EndpointCmd(1, broker->Port()), PropertyCmd(1, "data"),
                        ActionCmd(1, "connect", "c1"), ComStateCmd(gateway::ComState::READY)}) {
    ASSERT_TRUE(gw->Push(c));
  }
  ASSERT_TRUE(gw->WaitForAcks(7, 30s)) << agent.Log();
  ASSERT_TRUE(broker->WaitForLog("mn/data (QoS", 30s)) << agent.Log();
  EXPECT_EQ(Get(address, "/readyz").status, 200);

  // Five documents relayed; then three that are no JSON object and one too large for the
  // gateway, each batch followed by one that is relayed (its arrival tells that the relay has
  // worked off the ones before it).
  const std::string good = R"({"n":1})";
  Publish(broker->Uri(), {good, good, good, good, good});
  ASSERT_TRUE(gw->WaitForCalls(GatewayMethod::kSendValueUpdate, 5, 30s)) << agent.Log();
  Publish(broker->Uri(), {"not json", "[1,2]", "", good});
  ASSERT_TRUE(gw->WaitForCalls(GatewayMethod::kSendValueUpdate, 6, 30s)) << agent.Log();
  Publish(broker->Uri(), {R"({"blob":")" + std::string(std::size_t{4} << 20, 'x') + R"("})", good});
  ASSERT_TRUE(gw->WaitForCalls(GatewayMethod::kSendValueUpdate, 7, 30s)) << agent.Log();

  // Two the gateway refuses: overloaded (retried after a pause, then relayed), and an Ack other
  // than SUCCESS (dropped).
  gw->QueueAnswer(GatewayMethod::kSendValueUpdate,
                  GatewayAnswer::Fail(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down"));
  gw->QueueAnswer(GatewayMethod::kSendValueUpdate, GatewayAnswer::Ack(api::REJECTED, "no"));
  Publish(broker->Uri(), {good, good});
  std::string scrape =
      WaitForSample(address, "tarnwell_thing_documents_relayed_total{thing_id=\"1\"}", 8);
  EXPECT_EQ(Sample(scrape, Dropped("refused")), 1) << scrape;

  // One whose call fails: the connection ends with it. (A call failed as UNAVAILABLE, the
  // transport gone, would be kept for the next connection instead.)
  gw->QueueAnswer(GatewayMethod::kSendValueUpdate,
                  GatewayAnswer::Fail(grpc::StatusCode::INTERNAL, "broken"));
  Publish(broker->Uri(), {good});
  scrape = WaitForSample(address, Dropped("call_failed"), 1);
  ASSERT_TRUE(gw->WaitForStreams(2, 30s)) << agent.Log();
  EXPECT_EQ(Get(address, "/readyz").status, 503);  // a new stream is not READY by itself

  // 14 published: 8 acknowledged, 6 dropped, each with its reason.
  const std::map<std::string, double> want = {
      {"tarnwell_thing_documents_received_total{thing_id=\"1\"}", 14},
      {"tarnwell_thing_documents_relayed_total{thing_id=\"1\"}", 8},
      {Dropped("not_decodable"), 3},
      {Dropped("too_large"), 1},
      {Dropped("refused"), 1},
      {Dropped("call_failed"), 1},
      {Dropped("relay_closed"), 0},
      {"tarnwell_thing_decode_errors_total{thing_id=\"1\"}", 3},
      {"tarnwell_gateway_reports_refused_total{kind=\"value_update\",reason=\"too_large\"}", 1},
      {"tarnwell_gateway_reports_refused_total{kind=\"value_update\",reason=\"overloaded\"}", 1},
      {"tarnwell_gateway_reports_refused_total{kind=\"value_update\",reason=\"rejected\"}", 1},
      {"tarnwell_gateway_reports_failed_total{kind=\"value_update\",reason=\"internal\"}", 1},
      {"tarnwell_gateway_reports_acked_total{kind=\"value_update\"}", 8},
      {"tarnwell_gateway_stream_starts_total", 2},
  };
  scrape = Get(address, "/metrics").body;
  for (const auto& [series, value] : want) EXPECT_EQ(Sample(scrape, series), value) << series;
  // The gateway saw the 8 relayed and the 3 it answered otherwise; never the too large one.
  EXPECT_EQ(gw->Calls(GatewayMethod::kSendValueUpdate).size(), 11u);
  EXPECT_GE(Sample(scrape, "tarnwell_gateway_report_round_trip_seconds_count"), 10);
  EXPECT_GT(Sample(scrape, "tarnwell_process_resident_memory_bytes"), 0);
  EXPECT_THAT(scrape, HasSubstr("tarnwell_build_info{version=\""));

  // The three decoding errors: written at once for the first, and the other two when the
  // relay ended with the connection.
  ASSERT_TRUE(agent.WaitForLog(R"("count": 2)", 10s)) << agent.Log();
  EXPECT_THAT(agent.Log(),
              HasSubstr(R"(Incoming message error	{"thing-id": 1, "topic": "mn/data")"));

  // promtool reads the scrape from its standard input.
  const std::string file = ::testing::TempDir() + "metrics_scrape.txt";
  std::ofstream(file) << scrape;
  const std::string cmd = "promtool check metrics < " + file + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << "promtool:\n" << out << "\nscrape:\n" << scrape;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Log();
}

TEST(MetricsEndpointTest, AnUnusableAddressStopsTheStart) {
  AgentProcess agent(
      {"--id", "1", "--token", "tok", "--gateway", "127.0.0.1:1", "--metrics-address", "nonsense"});
  EXPECT_EQ(agent.Wait(20s), 1);
  EXPECT_THAT(agent.Log(), HasSubstr("metrics endpoint error: address nonsense: missing port"));
}

}  // namespace
}  // namespace tarnwell::faults
