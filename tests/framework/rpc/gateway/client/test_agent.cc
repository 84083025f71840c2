#include "test_agent.h"

#include <algorithm>

namespace tarnwell::client::testing {

Error testAgent::record(const std::string& call, const std::string& key,
                        const std::string& subKey) {
  MutexLock lk(mtx_);
  calls_.push_back(call);
  changed_.notify_all();
  if (!subKey.empty()) {
    auto it = failures_.find(key + " " + subKey);
    if (it != failures_.end()) return it->second;
  }
  auto it = failures_.find(key);
  return it == failures_.end() ? Error() : it->second;
}

Error testAgent::Close() { return record("Close", "Close"); }

Error testAgent::HandleAction(const gateway::Action& action) {
  std::function<void(const gateway::Action&)> f;
  {
    MutexLock lk(mtx_);
    f = onAction_;
  }
  if (f) f(action);
  return record("HandleAction " + std::to_string(action.id().thingid()) + " " + action.id().name(),
                "HandleAction", action.id().name());
}

Error testAgent::HandleComState(const gateway::ComState& state) {
  return record("HandleComState " + gateway::ComState::ComStatus_Name(state.status()),
                "HandleComState");
}

Error testAgent::HandleConfiguration(const gateway::Config& config) {
  return record("HandleConfiguration " + std::to_string(config.id().thingid()),
                "HandleConfiguration");
}

Error testAgent::HandleDelete(const gateway::Delete& del) {
  return record("HandleDelete " + std::to_string(del.id().thingid()) + " " + del.id().name(),
                "HandleDelete");
}

Error testAgent::HandleProperty(const gateway::Property& property) {
  return record(
      "HandleProperty " + std::to_string(property.id().thingid()) + " " + property.id().name(),
      "HandleProperty");
}

Error testAgent::HandleThing(const gateway::Thing& thing) {
  return record("HandleThing " + std::to_string(thing.id().thingid()), "HandleThing");
}

Error testAgent::HandleWrite(const gateway::Write& write) {
  return record("HandleWrite " + std::to_string(write.id().thingid()) + " " + write.id().name(),
                "HandleWrite", write.id().name());
}

Error testAgent::Initialize(Context ctx, std::shared_ptr<services::Service> service) {
  std::function<void()> f;
  {
    MutexLock lk(mtx_);
    f = onInitialize_;
  }
  if (f) f();
  {
    MutexLock lk(mtx_);
    services_.push_back(service);
    contexts_.push_back(ctx);
  }
  return record("Initialize", "Initialize");
}

void testAgent::FailWith(const std::string& key, Error err) {
  MutexLock lk(mtx_);
  failures_[key] = std::move(err);
}

void testAgent::OnAction(std::function<void(const gateway::Action&)> f) {
  MutexLock lk(mtx_);
  onAction_ = std::move(f);
}

void testAgent::OnInitialize(std::function<void()> f) {
  MutexLock lk(mtx_);
  onInitialize_ = std::move(f);
}

std::vector<std::string> testAgent::Calls() const {
  MutexLock lk(mtx_);
  return calls_;
}

bool testAgent::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lk(mtx_);
  while (calls_.size() < n) {
    if (changed_.wait_until(lk.Native(), deadline) == std::cv_status::timeout)
      return calls_.size() >= n;
  }
  return true;
}

bool testAgent::WaitForCall(const std::string& call, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lk(mtx_);
  while (std::find(calls_.begin(), calls_.end(), call) == calls_.end()) {
    if (changed_.wait_until(lk.Native(), deadline) == std::cv_status::timeout) {
      return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
    }
  }
  return true;
}

std::vector<std::shared_ptr<services::Service>> testAgent::Services() const {
  MutexLock lk(mtx_);
  return services_;
}

std::vector<Context> testAgent::Contexts() const {
  MutexLock lk(mtx_);
  return contexts_;
}

}  // namespace tarnwell::client::testing
