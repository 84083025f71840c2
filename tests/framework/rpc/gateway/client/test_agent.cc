#include "test_agent.h"

#include <algorithm>

namespace tarnwell::client::testing {

Error TestAgent::Record(const std::string& call, const std::string& key,
                        const std::string& sub_key) {
  MutexLock lk(mtx_);
  calls_.push_back(call);
  changed_.notify_all();
  if (!sub_key.empty()) {
    auto it = failures_.find(key + " " + sub_key);
    if (it != failures_.end()) return it->second;
  }
  auto it = failures_.find(key);
  return it == failures_.end() ? Error() : it->second;
}

Error TestAgent::Close() { return Record("Close", "Close"); }

Error TestAgent::HandleAction(const gateway::Action& action) {
  // The hook is copied out under the lock and run before Record, so while it blocks, the
  // "HandleAction" line is not yet visible to waiters.
  std::function<void(const gateway::Action&)> f;
  {
    MutexLock lk(mtx_);
    f = on_action_;
  }
  if (f) f(action);
  return Record("HandleAction " + std::to_string(action.id().thingid()) + " " + action.id().name(),
                "HandleAction", action.id().name());
}

Error TestAgent::HandleComState(const gateway::ComState& state) {
  return Record("HandleComState " + gateway::ComState::ComStatus_Name(state.status()),
                "HandleComState");
}

Error TestAgent::HandleConfiguration(const gateway::Config& config) {
  return Record("HandleConfiguration " + std::to_string(config.id().thingid()),
                "HandleConfiguration");
}

Error TestAgent::HandleDelete(const gateway::Delete& del) {
  return Record("HandleDelete " + std::to_string(del.id().thingid()) + " " + del.id().name(),
                "HandleDelete");
}

Error TestAgent::HandleProperty(const gateway::Property& property) {
  return Record(
      "HandleProperty " + std::to_string(property.id().thingid()) + " " + property.id().name(),
      "HandleProperty");
}

Error TestAgent::HandleThing(const gateway::Thing& thing) {
  return Record("HandleThing " + std::to_string(thing.id().thingid()), "HandleThing");
}

Error TestAgent::HandleWrite(const gateway::Write& write) {
  return Record("HandleWrite " + std::to_string(write.id().thingid()) + " " + write.id().name(),
                "HandleWrite", write.id().name());
}

Error TestAgent::Initialize(Context ctx, std::shared_ptr<services::Service> service) {
  std::function<void()> f;
  {
    MutexLock lk(mtx_);
    f = on_initialize_;
  }
  // If the hook throws, no service, context or "Initialize" line is stored.
  if (f) f();
  {
    // Stored ahead of the "Initialize" line, so a test that has waited for that line finds the
    // service and context present. The lock must end before Record, which takes it again.
    MutexLock lk(mtx_);
    services_.push_back(service);
    contexts_.push_back(ctx);
  }
  return Record("Initialize", "Initialize");
}

// A later error for the same key replaces the earlier one.
void TestAgent::FailWith(const std::string& key, Error err) {
  MutexLock lk(mtx_);
  failures_[key] = std::move(err);
}

void TestAgent::OnAction(std::function<void(const gateway::Action&)> f) {
  MutexLock lk(mtx_);
  on_action_ = std::move(f);
}

void TestAgent::OnInitialize(std::function<void()> f) {
  MutexLock lk(mtx_);
  on_initialize_ = std::move(f);
}

std::vector<std::string> TestAgent::Calls() const {
  MutexLock lk(mtx_);
  return calls_;
}

bool TestAgent::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  // One fixed deadline: wake-ups for other calls don't extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lk(mtx_);
  while (calls_.size() < n) {
    if (changed_.wait_until(lk.Native(), deadline) == std::cv_status::timeout)
      return calls_.size() >= n;
  }
  return true;
}

bool TestAgent::WaitForCall(const std::string& call, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lk(mtx_);
  while (std::find(calls_.begin(), calls_.end(), call) == calls_.end()) {
    if (changed_.wait_until(lk.Native(), deadline) == std::cv_status::timeout) {
      // A line may arrive just as the wait times out, so the list is checked once more.
      return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
    }
  }
  return true;
}

std::vector<std::shared_ptr<services::Service>> TestAgent::Services() const {
  MutexLock lk(mtx_);
  return services_;
}

std::vector<Context> TestAgent::Contexts() const {
  MutexLock lk(mtx_);
  return contexts_;
}

}  // namespace tarnwell::client::testing
