#include "framework/rpc/gateway/client/liveness.h"

namespace tarnwell::client {

namespace {
const char* PartyName(int i) { return i == 0 ? "supervisor" : "stream"; }
}  // namespace

void Liveness::Begin(Party party, const char* step, Clock::duration limit, Clock::time_point now) {
  MutexLock lock(mtx_);
  steps_[static_cast<int>(party)] = Step{step, now + limit};
}

void Liveness::End(Party party) {
  MutexLock lock(mtx_);
  steps_[static_cast<int>(party)] = Step{};
}

std::optional<std::string> Liveness::Overrun(Clock::time_point now) const {
  MutexLock lock(mtx_);
  for (int i = 0; i < 2; ++i) {
    const Step& s = steps_[i];
    // A step with a 60 s limit still passes at exactly 60 s. If both have overrun, the supervisor
    // is reported.
    if (s.name != nullptr && now > s.deadline) return std::string(PartyName(i)) + ": " + s.name;
  }
  return std::nullopt;
}

Liveness& ProcessLiveness() {
  static Liveness* const kInstance = new Liveness();  // never destroyed: threads may mark it late
  return *kInstance;
}

}  // namespace tarnwell::client
