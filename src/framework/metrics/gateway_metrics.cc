#include "framework/metrics/gateway_metrics.h"

#include <string>

namespace tarnwell::metrics {

namespace {
constexpr std::string_view kKindNames[] = {"value_update", "event_trigger", "action_response",
                                           "command_request"};
constexpr std::string_view kRefusalNames[] = {"too_large", "busy", "overloaded", "rejected"};
constexpr std::string_view kDialCauseNames[] = {"refused", "name_not_resolved", "timeout", "tls",
                                                "unreachable"};
constexpr std::string_view kCodeNames[kFailureCodes] = {"ok",
                                                        "cancelled",
                                                        "unknown",
                                                        "invalid_argument",
                                                        "deadline_exceeded",
                                                        "not_found",
                                                        "already_exists",
                                                        "permission_denied",
                                                        "resource_exhausted",
                                                        "failed_precondition",
                                                        "aborted",
                                                        "out_of_range",
                                                        "unimplemented",
                                                        "internal",
                                                        "unavailable",
                                                        "data_loss",
                                                        "unauthenticated",
                                                        "not_connected"};

uint64_t Read(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }
}  // namespace

std::string_view KindName(ReportKind k) { return kKindNames[static_cast<std::size_t>(k)]; }
std::string_view RefusalName(RefusalReason r) { return kRefusalNames[static_cast<std::size_t>(r)]; }
std::string_view DialCauseName(DialCause c) { return kDialCauseNames[static_cast<std::size_t>(c)]; }
std::string_view FailureCodeName(std::size_t code) {
  return code < kFailureCodes ? kCodeNames[code] : kCodeNames[2];
}

void GatewayMetrics::Write(Exposition& out) const {
  out.Family("tarnwell_gateway_connected", "gauge",
             "1 while a connection to the gateway is up, else 0.");
  out.Sample("tarnwell_gateway_connected", int64_t{Connected() ? 1 : 0});
  out.Family("tarnwell_gateway_ready", "gauge",
             "1 while connected with the communication state READY, else 0.");
  out.Sample("tarnwell_gateway_ready", int64_t{Ready() ? 1 : 0});
  out.Family("tarnwell_gateway_stream_starts_total", "counter",
             "Command streams started (the first and every restart).");
  out.Sample("tarnwell_gateway_stream_starts_total", Read(stream_starts_));

  out.Family("tarnwell_gateway_dial_failures_total", "counter",
             "Failed attempts to connect to the gateway, by cause.");
  for (std::size_t c = 0; c < dial_failures_.size(); ++c) {
    out.Sample("tarnwell_gateway_dial_failures_total",
               {{"cause", DialCauseName(static_cast<DialCause>(c))}}, Read(dial_failures_[c]));
  }

  out.Family("tarnwell_gateway_reports_sent_total", "counter",
             "Reports sent to the gateway as calls, by kind.");
  for (std::size_t k = 0; k < kKinds; ++k)
    out.Sample("tarnwell_gateway_reports_sent_total", {{"kind", kKindNames[k]}}, Read(sent_[k]));
  out.Family("tarnwell_gateway_reports_acked_total", "counter",
             "Reports the gateway acknowledged with SUCCESS, by kind.");
  for (std::size_t k = 0; k < kKinds; ++k)
    out.Sample("tarnwell_gateway_reports_acked_total", {{"kind", kKindNames[k]}}, Read(acked_[k]));
  out.Family("tarnwell_gateway_reports_failed_total", "counter",
             "Reports whose call failed, by kind and gRPC status code (series appear once seen).");
  for (std::size_t k = 0; k < kKinds; ++k) {
    for (std::size_t c = 0; c < kFailureCodes; ++c) {
      if (const uint64_t n = Read(failed_[k][c])) {
        out.Sample("tarnwell_gateway_reports_failed_total",
                   {{"kind", kKindNames[k]}, {"reason", kCodeNames[c]}}, n);
      }
    }
  }
  out.Family("tarnwell_gateway_reports_refused_total", "counter",
             "Reports refused before they were sent or by the gateway, by kind and reason.");
  for (std::size_t k = 0; k < kKinds; ++k) {
    for (std::size_t r = 0; r < refused_[k].size(); ++r) {
      out.Sample("tarnwell_gateway_reports_refused_total",
                 {{"kind", kKindNames[k]}, {"reason", kRefusalNames[r]}}, Read(refused_[k][r]));
    }
  }
  out.Family("tarnwell_gateway_calls_in_flight", "gauge",
             "Report calls sent and not yet answered.");
  const int64_t in_flight = in_flight_.load(std::memory_order_relaxed);
  out.Sample("tarnwell_gateway_calls_in_flight", in_flight > 0 ? in_flight : int64_t{0});
  out.Family("tarnwell_gateway_report_round_trip_seconds", "histogram",
             "Time from sending a report to the gateway's answer.");
  round_trip_.Write(out, "tarnwell_gateway_report_round_trip_seconds");
}

GatewayMetrics& Gateway() {
  static GatewayMetrics* const kInstance = new GatewayMetrics();  // never destroyed
  return *kInstance;
}

}  // namespace tarnwell::metrics
