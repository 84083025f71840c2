#include "device/recording_service.h"

#include <memory>
#include <utility>

#include "framework/wot/things/state/update_state.h"

namespace tarnwell::device::testing {

namespace {

// A token that is complete from the start.
class DoneToken : public ack::WaitToken {
 public:
  DoneToken() {
    auto ack = std::make_shared<api::Ack>();
    ack->set_status(api::SUCCESS);
    ack_ = std::move(ack);
  }
  std::shared_ptr<const api::Ack> Wait(std::chrono::nanoseconds) override { return ack_; }

 private:
  std::shared_ptr<const api::Ack> ack_;
};

ack::WaitTokenPtr Done() { return std::make_shared<DoneToken>(); }

}  // namespace

ack::WaitTokenPtr RecordingService::ASynchronousRequestCommand(gateway::CommandRequest) { return Done(); }
ack::WaitTokenPtr RecordingService::ConfirmPropertyWrite(uint64_t, std::vector<properties::ValueUpdate>) {
  return Done();
}
ack::WaitTokenPtr RecordingService::ResponseToAction(gateway::ActionResponse) { return Done(); }
Result<std::vector<gateway::AgentCommand>> RecordingService::SynchronousRequestCommand(gateway::CommandRequest,
                                                                                       std::chrono::nanoseconds) {
  return {};
}
ack::WaitTokenPtr RecordingService::TriggerEvent(uint64_t, std::string, google::protobuf::Value) { return Done(); }

ack::WaitTokenPtr RecordingService::UpdatePropertyValue(uint64_t thingId, std::vector<properties::ValueUpdate> updates) {
  {
    std::lock_guard lk(mtx_);
    ++valueCalls_;
    for (auto& u : updates) values_.push_back(ValueReport{thingId, u.Name, std::move(u.Value), u.Timestamp});
  }
  changed_.notify_all();
  return Done();
}

ack::WaitTokenPtr RecordingService::UpdateThingState(uint64_t thingId, state::Status status,
                                                     std::vector<state::Options> options) {
  state::UpdateState s;
  s.Status = std::move(status);
  for (auto& option : options) option(s);
  {
    std::lock_guard lk(mtx_);
    states_.push_back(StateReport{thingId, s.Status.String(), s.Reason});
  }
  changed_.notify_all();
  return Done();
}

std::vector<StateReport> RecordingService::States() const {
  std::lock_guard lk(mtx_);
  return states_;
}

std::vector<ValueReport> RecordingService::Values() const {
  std::lock_guard lk(mtx_);
  return values_;
}

size_t RecordingService::ValueCalls() const {
  std::lock_guard lk(mtx_);
  return valueCalls_;
}

bool RecordingService::WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done) const {
  std::unique_lock lk(mtx_);
  return changed_.wait_for(lk, timeout, done);
}

bool RecordingService::WaitForStates(size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return states_.size() >= n; });
}

bool RecordingService::WaitForValues(size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return values_.size() >= n; });
}

bool RecordingService::WaitForState(const std::string& status, const std::string& reason,
                                    std::chrono::milliseconds timeout, size_t from) const {
  return WaitUntil(timeout, [&] {
    for (size_t i = from; i < states_.size(); ++i) {
      if (states_[i].status == status && states_[i].reason == reason) return true;
    }
    return false;
  });
}

size_t RecordingService::CountStates(const std::string& status, const std::string& reason) const {
  std::lock_guard lk(mtx_);
  size_t n = 0;
  for (const auto& s : states_) n += (s.status == status && s.reason == reason) ? 1 : 0;
  return n;
}

}  // namespace tarnwell::device::testing
