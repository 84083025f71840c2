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
  r.executed.ParseFromString(response.actionexecuted());
  actions_.Add(std::move(r));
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
    uint64_t thing_id, std::vector<properties::ValueUpdate> updates) {
  std::vector<ValueReport> reports;
  for (auto& u : updates)
    reports.push_back(ValueReport{thing_id, u.name, std::move(u.value), u.timestamp});
  {
    MutexLock lk(mu_);
    ++value_calls_;
  }
  values_.AddAll(std::move(reports));
  return Done();
}

ack::WaitTokenPtr RecordingService::UpdateThingState(uint64_t thing_id, state::Status status,
                                                     std::vector<state::Options> options) {
  state::UpdateState s;
  s.status = std::move(status);
  for (auto& option : options) option(s);
  states_.Add(StateReport{thing_id, s.status.String(), s.reason});
  return Done();
}

std::vector<StateReport> RecordingService::States() const { return states_.Items(); }

std::vector<ValueReport> RecordingService::Values() const { return values_.Items(); }

std::vector<ActionReport> RecordingService::Actions() const { return actions_.Items(); }

size_t RecordingService::ValueCalls() const {
  MutexLock lk(mu_);
  return value_calls_;
}

bool RecordingService::WaitForStates(size_t n, std::chrono::milliseconds timeout) const {
  return states_.WaitForSize(n, timeout);
}

bool RecordingService::WaitForValues(size_t n, std::chrono::milliseconds timeout) const {
  return values_.WaitForSize(n, timeout);
}

namespace {

size_t StatesLike(const std::vector<StateReport>& states, const std::string& status,
                  const std::string& reason, size_t from) {
  size_t n = 0;
  for (size_t i = from; i < states.size(); ++i) {
    n += (states[i].status == status && states[i].reason == reason) ? 1 : 0;
  }
  return n;
}

}  // namespace

bool RecordingService::WaitForState(const std::string& status, const std::string& reason,
                                    std::chrono::milliseconds timeout, size_t from) const {
  return states_.WaitUntil(
      [&](const std::vector<StateReport>& states) {
        return StatesLike(states, status, reason, from) > 0;
      },
      timeout);
}

size_t RecordingService::CountStates(const std::string& status, const std::string& reason) const {
  return StatesLike(states_.Items(), status, reason, 0);
}

}  // namespace tarnwell::testing
