/*
 * Appends what the agent reports to lists under mu_, acknowledges it through Done(), and hands
 * tests copies taken under the same lock.
 */
#include "agent/recording_service.h"

namespace tarnwell::testing {

// Completes the token before returning it, so nothing is left pending for the caller.
ack::WaitTokenPtr RecordingService::Done() {
  auto token = ack::NewToken();
  auto ack = std::make_shared<api::Ack>();
  ack->set_status(api::SUCCESS);
  token->Done(ack, {});
  return token;
}

ack::WaitTokenPtr RecordingService::ResponseToAction(gateway::ActionResponse response) {
  ActionReport r{response.id().thingid(), response.id().name(), {}};
  // The result travels inside the response as serialized bytes; it is unpacked here so tests can
  // compare its fields.
  r.executed.ParseFromString(response.actionexecuted());
  std::lock_guard lk(mu_);
  actions_.push_back(std::move(r));
  return Done();
}

ack::WaitTokenPtr RecordingService::UpdatePropertyValue(uint64_t thingId, std::vector<services::ValueUpdate> updates) {
  std::lock_guard lk(mu_);
  // Adds one entry per update, so an empty list records nothing and is still acknowledged.
  for (auto& u : updates) values_.emplace_back(thingId, std::move(u));
  return Done();
}

ack::WaitTokenPtr RecordingService::UpdateThingState(uint64_t thingId, state::Status status,
                                                     std::vector<state::Options> options) {
  state::UpdateState st;
  st.Status = status;
  for (auto& o : options) o(st);
  std::lock_guard lk(mu_);
  // Status and reason are read only after the options have run.
  states_.push_back({thingId, st.Status.String(), st.Reason});
  return Done();
}

std::vector<RecordingService::StateReport> RecordingService::States() {
  std::lock_guard lk(mu_);
  return states_;
}
std::vector<RecordingService::ActionReport> RecordingService::Actions() {
  std::lock_guard lk(mu_);
  return actions_;
}
std::vector<std::pair<uint64_t, services::ValueUpdate>> RecordingService::Values() {
  std::lock_guard lk(mu_);
  return values_;
}

}  // namespace tarnwell::testing
