#pragma once
// What the hub service and the supervisor count for the metrics endpoint: each report's fate
// in the process's gateway metrics (metrics::Gateway()) and, for a relayed document, in its
// thing's tally. Relaxed atomic additions only: no lock, no allocation.
//
// A report goes one of these ways:
//   refused before it is sent (too large, busy)   -> Refused            (tally: too_large, refused)
//   no connection to send it on                   -> NotConnected       (tally: call_failed)
//   sent (Started), then answered (Completed):
//     OK and an Ack SUCCESS                        -> acked              (tally: relayed)
//     OK and another Ack                           -> refused "rejected" (tally: refused)
//     RESOURCE_EXHAUSTED                           -> refused "overloaded" (tally: refused)
//     any other status                             -> failed by code     (tally: call_failed)
//   admitted but never started (its connection ended first) -> Abandoned (tally: call_failed)
// (the tally entries of "no connection" and "Abandoned" are for reports other than relayed
// documents; a relayed document's tally then counts relay_closed, or nothing while it is kept)
// A relayed document whose call the connection's end cuts off is not counted in its tally by its
// call: the hub service keeps it for the next connection (TakeTally) and counts its final fate.

#include <chrono>
#include <memory>
#include <utility>

#include <grpcpp/support/status.h>

#include "common.pb.h"
#include "base/error.h"
#include "framework/metrics/gateway_metrics.h"
#include "framework/metrics/thing_tally.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::client {

template <class Req>
constexpr metrics::ReportKind KindOf() {
  if constexpr (std::is_same_v<Req, gateway::Update>) return metrics::ReportKind::kValueUpdate;
  if constexpr (std::is_same_v<Req, gateway::Trigger>) return metrics::ReportKind::kEventTrigger;
  if constexpr (std::is_same_v<Req, gateway::ActionResponse>)
    return metrics::ReportKind::kActionResponse;
  return metrics::ReportKind::kCommandRequest;
}

using TallyPtr = std::shared_ptr<metrics::ThingTally>;

// The counting side of one report call; lives in the call object.
class ReportTrack {
 public:
  ReportTrack(metrics::ReportKind kind, TallyPtr tally) : kind_(kind), tally_(std::move(tally)) {}

  // The call goes out now.
  void Started() {
    started_ = std::chrono::steady_clock::now();
    metrics::Gateway().Sent(kind_);
  }
  // The call is over with `status` (as the caller reads it); `ack` is the gateway's answer.
  void Completed(const grpc::Status& status, const api::Ack& ack) {
    metrics::GatewayMetrics& gw = metrics::Gateway();
    gw.Answered(std::chrono::steady_clock::now() - started_);
    if (status.ok() && ack.status() == api::SUCCESS) {
      gw.Acked(kind_);
      if (tally_) tally_->Relayed();
    } else if (status.ok() || status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      gw.Refused(kind_, status.ok() ? metrics::RefusalReason::kRejected
                                    : metrics::RefusalReason::kOverloaded);
      if (tally_) tally_->Dropped(metrics::DropReason::kRefused);
    } else {
      gw.Failed(kind_, static_cast<std::size_t>(status.error_code()));
      if (tally_) tally_->Dropped(metrics::DropReason::kCallFailed);
    }
  }
  // Admitted, never started: its connection's run ended first.
  void Abandoned() {
    metrics::Gateway().Failed(kind_, static_cast<std::size_t>(grpc::StatusCode::CANCELLED));
    if (tally_) tally_->Dropped(metrics::DropReason::kCallFailed);
  }

  // The tally leaves the call: the caller counts the document's fate from now on.
  TallyPtr TakeTally() { return std::move(tally_); }

  static void NotConnected(metrics::ReportKind kind, const TallyPtr& tally) {
    metrics::Gateway().Failed(kind, metrics::kNotConnectedCode);
    if (tally) tally->Dropped(metrics::DropReason::kCallFailed);
  }
  static void Refused(metrics::ReportKind kind, metrics::RefusalReason why, const TallyPtr& tally) {
    metrics::Gateway().Refused(kind, why);
    if (tally) {
      tally->Dropped(why == metrics::RefusalReason::kTooLarge ? metrics::DropReason::kTooLarge
                                                              : metrics::DropReason::kRefused);
    }
  }

 private:
  const metrics::ReportKind kind_;
  TallyPtr tally_;
  std::chrono::steady_clock::time_point started_;
};

// The cause of a failed dial, from its error.
metrics::DialCause DialCauseOf(const Error& err);

}  // namespace tarnwell::client
