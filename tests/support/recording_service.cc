/*
 * Stands in for a service: reporting calls turn their arguments into plain records, append them to
 * vectors under mu_, then notify changed_. Reporters and waiters share that one condition
 * variable, so a waiter can wake for a report of another kind and has to test its own condition
 * again. Readers get copies, which later reports leave untouched.
 */
#include "support/recording_service.h"

#include <memory>
#include <utility>

#include "framework/rpc/gateway/ack/wait_token.h"
#include "framework/wot/things/state/update_state.h"

namespace tarnwell::testing {

namespace {

// A token completed with SUCCESS.
ack::WaitTokenPtr Done() {
  // Completed before it is returned, so no other thread has to finish it. Each call makes its own
  // token and ack.
  auto token = ack::NewToken();
  auto ack = std::make_shared<api::Ack>();
  ack->set_status(api::SUCCESS);
  token->Done(std::move(ack), {});
  return token;
}

}  // namespace

ack::WaitTokenPtr RecordingService::ASynchronousRequestCommand(gateway::CommandRequest) {
  return Done();
}

ack::WaitTokenPtr RecordingService::ConfirmPropertyWrite(uint64_t,
                                                         std::vector<properties::ValueUpdate>) {
  return Done();
}

ack::WaitTokenPtr RecordingService::ResponseToAction(gateway::ActionResponse response) {
  ActionReport r{response.id().thingid(), response.id().name(), {}};
  // Parsed into the local report, before mu_ is taken, so the lock covers only the append.
  r.executed.ParseFromString(response.actionexecuted());
  {
    MutexLock lk(mu_);
    actions_.push_back(std::move(r));
  }
  changed_.notify_all();
  return Done();
}

Result<std::vector<gateway::AgentCommand>> RecordingService::SynchronousRequestCommand(
    gateway::CommandRequest, std::chrono::nanoseconds) {
  return {};
}

ack::WaitTokenPtr RecordingService::TriggerEvent(uint64_t, std::string, google::protobuf::Value) {
  return Done();
}

ack::WaitTokenPtr RecordingService::UpdatePropertyValue(
    uint64_t thingId, std::vector<properties::ValueUpdate> updates) {
  {
    MutexLock lk(mu_);
    // Counts calls, not values: one call with three updates and one with none give a count of 2
    // but three entries in values_.
    ++value_calls_;
    for (auto& u : updates)
      values_.push_back(ValueReport{thingId, u.name, std::move(u.value), u.timestamp});
  }
  changed_.notify_all();
  return Done();
}

ack::WaitTokenPtr RecordingService::UpdateThingState(uint64_t thingId, state::Status status,
                                                     std::vector<state::Options> options) {
  state::UpdateState s;
  s.status = std::move(status);
  // Options run after the status is set and before the record is made, so what they change in s is
  // what gets recorded.
  for (auto& option : options) option(s);
  {
    MutexLock lk(mu_);
    states_.push_back(StateReport{thingId, s.status.String(), s.reason});
  }
  changed_.notify_all();
  return Done();
}

std::vector<StateReport> RecordingService::States() const {
  // The returned copy is made before lk is released.
  MutexLock lk(mu_);
  return states_;
}

std::vector<ValueReport> RecordingService::Values() const {
  MutexLock lk(mu_);
  return values_;
}

std::vector<ActionReport> RecordingService::Actions() const {
  MutexLock lk(mu_);
  return actions_;
}

size_t RecordingService::ValueCalls() const {
  MutexLock lk(mu_);
  return value_calls_;
}

bool RecordingService::WaitForStates(size_t n, std::chrono::milliseconds timeout) const {
  // Fixed once, so wakeups for other reports don't extend the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lk(mu_);
  while (states_.size() < n) {
    // The size is tested again after a timeout, because a report may have been added before the
    // wait got the lock back.
    if (changed_.wait_until(lk.Native(), deadline) == std::cv_status::timeout)
      return states_.size() >= n;
  }
  return true;
}

bool RecordingService::WaitForValues(size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lk(mu_);
  while (values_.size() < n) {
    if (changed_.wait_until(lk.Native(), deadline) == std::cv_status::timeout)
      return values_.size() >= n;
  }
  return true;
}

// With A, B, A recorded, waiting for A from index 1 succeeds at index 2; from index 3 it waits for
// a new one.
bool RecordingService::WaitForState(const std::string& status, const std::string& reason,
                                    std::chrono::milliseconds timeout, size_t from) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lk(mu_);
  while (!HasState(status, reason, from)) {
    if (changed_.wait_until(lk.Native(), deadline) == std::cv_status::timeout) {
      return HasState(status, reason, from);
    }
  }
  return true;
}

bool RecordingService::HasState(const std::string& status, const std::string& reason,
                                size_t from) const {
  // A `from` at or past the end finds nothing, which keeps WaitForState waiting.
  for (size_t i = from; i < states_.size(); ++i) {
    if (states_[i].status == status && states_[i].reason == reason) return true;
  }
  return false;
}

size_t RecordingService::CountStates(const std::string& status, const std::string& reason) const {
  MutexLock lk(mu_);
  size_t n = 0;
  for (const auto& s : states_) n += (s.status == status && s.reason == reason) ? 1 : 0;
  return n;
}

}  // namespace tarnwell::testing
