#pragma once
// Liveness: whether the supervisor and the command stream still make progress, for the
// service manager's watchdog (service_notify.h).
//
// Each party is at any moment either in a wait that may last as long as it likes (the stream
// reading the next command, the supervisor while a connection runs) or in a bounded step it has
// announced with Begin (a dial, a teardown, a back-off). The process is alive while no party has
// stayed in its current step longer than the step's limit. A thread stuck inside a bounded step
// (a stream teardown that never returns, a connection close that waits for ever) therefore
// withholds the watchdog heartbeat, and the service manager restarts the agent; a legitimately
// idle agent keeps it going.
//
// The stream thread and the supervisor mark the process-wide instance (ProcessLiveness); tests
// make their own. Thread-safe; Begin and End never block beyond a short lock.

#include <chrono>
#include <optional>
#include <string>

#include "framework/kit/mutex.h"

namespace tarnwell::client {

class Liveness {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Party { kSupervisor = 0, kStream = 1 };

  // party enters the bounded step `step` (a short fixed text), which should not take longer than
  // limit; replaces the party's current step.
  void Begin(Party party, const char* step, Clock::duration limit,
             Clock::time_point now = Clock::now());
  // party is back in an unbounded wait.
  void End(Party party);

  // The step that has overrun its limit at `now`, as "<party>: <step>"; nullopt while alive.
  std::optional<std::string> Overrun(Clock::time_point now = Clock::now()) const;

 private:
  struct Step {
    const char* name = nullptr;  // null: unbounded wait
    Clock::time_point deadline;
  };

  mutable Mutex mtx_;
  Step steps_[2] TARNWELL_GUARDED_BY(mtx_);
};

// The instance the supervisor, the command stream and the watchdog heartbeat share.
Liveness& ProcessLiveness();

// Marks a bounded step of party on the process-wide instance for the lifetime of the object.
class LivenessStep {
 public:
  LivenessStep(Liveness::Party party, const char* step, Liveness::Clock::duration limit)
      : party_(party) {
    ProcessLiveness().Begin(party, step, limit);
  }
  ~LivenessStep() { ProcessLiveness().End(party_); }
  LivenessStep(const LivenessStep&) = delete;
  LivenessStep& operator=(const LivenessStep&) = delete;

 private:
  Liveness::Party party_;
};

// The longest a command stream may take to finish once it has ended (it is cancelled first, so
// this is seconds at most when nothing is wrong).
inline constexpr std::chrono::seconds kStreamTeardownLimit{60};

// For the stream thread (consumer.cc): the stream has ended and is being finished; and done.
inline void MarkStreamTeardown() {
  ProcessLiveness().Begin(Liveness::Party::kStream, "stream teardown", kStreamTeardownLimit);
}
inline void MarkStreamDone() { ProcessLiveness().End(Liveness::Party::kStream); }

}  // namespace tarnwell::client
