#include "device/link_session.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "framework/kit/mutex.h"

namespace tarnwell::device {
namespace {

struct KeptSessions {
  Mutex mtx;
  std::optional<std::string> agent TARNWELL_GUARDED_BY(mtx);
};

KeptSessions& KeptSessionsStore() {
  static auto* stored =
      new KeptSessions;  // never destroyed: a link may connect while the process ends
  return *stored;
}

}  // namespace

void SetPersistentSessions(bool on, std::string agent_id) {
  KeptSessions& s = KeptSessionsStore();
  MutexLock lk(s.mtx);
  if (on) {
    s.agent = std::move(agent_id);
  } else {
    s.agent.reset();
  }
}

std::optional<std::string> PersistentSessionsAgent() {
  KeptSessions& s = KeptSessionsStore();
  MutexLock lk(s.mtx);
  return s.agent;
}

std::string StableClientId(const std::string& agent_id, uint64_t thing_id) {
  uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](std::string_view text) {
    for (unsigned char c : text) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  mix(agent_id);
  mix("/");
  mix(std::to_string(thing_id));
  char out[24];
  std::snprintf(out, sizeof out, "tw-%016llx", static_cast<unsigned long long>(h));
  return out;
}

}  // namespace tarnwell::device
