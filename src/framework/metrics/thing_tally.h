#pragma once
// ThingTally: what happened to one thing's documents and device link, for the metrics endpoint.
//
// Every document the device's broker delivers is received once and then ends in exactly one
// of: relayed (the gateway acknowledged it), dropped for one reason, or still in flight. The
// counters are relaxed atomics bumped on the delivering thread and on gRPC's completion
// threads: nothing on the relay's path takes a lock or allocates for them. The endpoint reads
// them at scrape time.
//
// ThingTallies keeps one tally per thing id for the life of the process (a new connection to
// the gateway creates the devices anew; their counts go on), until the platform deletes the
// thing. Its lock is taken when a device is created or a thing deleted, and by a scrape; never
// for a document.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "framework/kit/mutex.h"
#include "framework/metrics/exposition.h"

namespace tarnwell::metrics {

// Why a document did not reach the gateway.
enum class DropReason : std::size_t {
  kTooLarge,      // larger than the gateway takes in one message
  kNotDecodable,  // not a JSON object
  kRefused,       // refused: the connection's bound on calls in flight, or by the gateway
  kRelayClosed,   // arrived after the relay of its connection had ended, or was cut off by the
                  // connection's end and not sent again on the next one (no connection, the
                  // thing not back, past the bound of what is kept, the agent stopped)
  kCallFailed,    // the call failed with an error status of the gateway's
  kCount
};
std::string_view DropReasonName(DropReason r);

class ThingTally {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ThingTally(uint64_t thing_id) : thing_id_(thing_id) {}

  uint64_t ThingId() const { return thing_id_; }

  // The broker delivered a document.
  void Received(Clock::time_point now = Clock::now()) {
    received_.fetch_add(1, std::memory_order_relaxed);
    last_document_ns_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void Relayed() { relayed_.fetch_add(1, std::memory_order_relaxed); }
  void Dropped(DropReason r) {
    dropped_[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed);
  }
  void LinkUp(bool up) { link_up_.store(up, std::memory_order_relaxed); }
  void Reconnecting() { reconnects_.fetch_add(1, std::memory_order_relaxed); }

  uint64_t ReceivedCount() const { return received_.load(std::memory_order_relaxed); }
  uint64_t RelayedCount() const { return relayed_.load(std::memory_order_relaxed); }
  uint64_t DroppedCount(DropReason r) const {
    return dropped_[static_cast<std::size_t>(r)].load(std::memory_order_relaxed);
  }
  uint64_t ReconnectCount() const { return reconnects_.load(std::memory_order_relaxed); }
  bool IsLinkUp() const { return link_up_.load(std::memory_order_relaxed); }
  // Since the last document, if there was one.
  bool SinceLastDocument(Clock::time_point now, Clock::duration* age) const;

 private:
  const uint64_t thing_id_;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> relayed_{0};
  std::array<std::atomic<uint64_t>, static_cast<std::size_t>(DropReason::kCount)> dropped_{};
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<int64_t> last_document_ns_{0};  // steady clock; 0: none yet
  std::atomic<bool> link_up_{false};
};

class ThingTallies {
 public:
  // The tally of the thing, made on first use.
  std::shared_ptr<ThingTally> For(uint64_t thing_id) TARNWELL_EXCLUDES(mtx_);
  // The platform deleted the thing: its series end.
  void Forget(uint64_t thing_id) TARNWELL_EXCLUDES(mtx_);

  void Write(Exposition& out, ThingTally::Clock::time_point now = ThingTally::Clock::now()) const
      TARNWELL_EXCLUDES(mtx_);

 private:
  mutable Mutex mtx_;
  std::map<uint64_t, std::shared_ptr<ThingTally>> tallies_ TARNWELL_GUARDED_BY(mtx_);
};

// The process-wide instance the devices use and the endpoint reads.
ThingTallies& Things();

}  // namespace tarnwell::metrics
