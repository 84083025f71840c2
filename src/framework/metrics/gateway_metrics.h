#pragma once
// GatewayMetrics: what the gateway client counts about its connection and its reports.
//
// Plain relaxed atomics, written from wherever the event happens (the supervisor's thread, the
// threads that report, gRPC's completion threads) without a lock or an allocation, and read at
// scrape time. One process-wide instance (Gateway()); tests make their own.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/metrics/exposition.h"
#include "framework/metrics/histogram.h"

namespace tarnwell::metrics {

// What a report is, by the gateway call that carries it.
enum class ReportKind : std::size_t {
  kValueUpdate,     // property values (relayed documents, write confirmations)
  kEventTrigger,    // events and thing states
  kActionResponse,  // answers to actions
  kCommandRequest,  // asynchronous command requests
  kCount
};

// Why a report was refused: locally before it was sent, or by the gateway.
enum class RefusalReason : std::size_t {
  kTooLarge,    // larger than the gateway takes in one message; never sent
  kBusy,        // past the connection's bound on calls in flight; never sent
  kOverloaded,  // the gateway answered RESOURCE_EXHAUSTED
  kRejected,    // the gateway answered with an Ack other than SUCCESS
  kCount
};

// Why a dial of the gateway failed.
enum class DialCause : std::size_t {
  kRefused,          // the port refused the connection
  kNameNotResolved,  // the host name did not resolve
  kTimeout,          // no connection within the dial time-out
  kTls,              // the TLS handshake failed
  kUnreachable,      // any other failure to connect
  kCount
};

// gRPC's status codes 0-16, and one more for a report made while no connection exists.
inline constexpr std::size_t kNotConnectedCode = 17;
inline constexpr std::size_t kFailureCodes = 18;

// The fixed label values, in the order of the enums above and of the codes.
std::string_view KindName(ReportKind k);
std::string_view RefusalName(RefusalReason r);
std::string_view DialCauseName(DialCause c);
std::string_view FailureCodeName(std::size_t code);

class GatewayMetrics {
 public:
  // The connection's command stream has started, or the connection is over.
  void StreamStarted() {
    stream_starts_.fetch_add(1, std::memory_order_relaxed);
    com_state_.store(kComStateError, std::memory_order_relaxed);
    connected_.store(true, std::memory_order_release);
  }
  void Disconnected() { connected_.store(false, std::memory_order_release); }
  // The communication state the gateway last sent on the current stream (the enum's number).
  void SetComState(int state) { com_state_.store(state, std::memory_order_relaxed); }
  void DialFailed(DialCause c) { Add(dial_failures_[Index(c)]); }

  void Sent(ReportKind k) {
    Add(sent_[Index(k)]);
    in_flight_.fetch_add(1, std::memory_order_relaxed);
  }
  // A sent report is over after `rtt` (answered, failed or cancelled).
  void Answered(std::chrono::nanoseconds rtt) {
    round_trip_.Record(rtt);
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
  }
  void Acked(ReportKind k) { Add(acked_[Index(k)]); }
  void Failed(ReportKind k, std::size_t code) {
    Add(failed_[Index(k)][code < kFailureCodes ? code : 2 /* unknown */]);
  }
  void Refused(ReportKind k, RefusalReason r) { Add(refused_[Index(k)][Index(r)]); }
  // A sent report dropped without an answer (its connection ended before it started).
  void Unsent() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }

  bool Connected() const { return connected_.load(std::memory_order_acquire); }
  // Connected, and the gateway's last communication state is READY.
  bool Ready() const {
    return Connected() && com_state_.load(std::memory_order_relaxed) == kComStateReady;
  }

  void Write(Exposition& out) const;

  // The numbers of ComState's ERROR and READY.
  static constexpr int kComStateError = 0;
  static constexpr int kComStateReady = 2;

 private:
  template <class E>
  static constexpr std::size_t Index(E e) {
    return static_cast<std::size_t>(e);
  }
  static void Add(std::atomic<uint64_t>& a) { a.fetch_add(1, std::memory_order_relaxed); }

  static constexpr std::size_t kKinds = static_cast<std::size_t>(ReportKind::kCount);
  using Counters = std::array<std::atomic<uint64_t>, kKinds>;

  std::atomic<bool> connected_{false};
  std::atomic<int> com_state_{kComStateError};
  std::atomic<uint64_t> stream_starts_{0};
  std::array<std::atomic<uint64_t>, static_cast<std::size_t>(DialCause::kCount)> dial_failures_{};
  Counters sent_{};
  Counters acked_{};
  std::array<std::array<std::atomic<uint64_t>, kFailureCodes>, kKinds> failed_{};
  std::array<std::array<std::atomic<uint64_t>, static_cast<std::size_t>(RefusalReason::kCount)>,
             kKinds>
      refused_{};
  std::atomic<int64_t> in_flight_{0};
  Histogram round_trip_;
};

// The instance the gateway client writes and the endpoint reads.
GatewayMetrics& Gateway();

}  // namespace tarnwell::metrics
