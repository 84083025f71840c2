#pragma once
// TarnwellAgent: turns the gateway's commands into operations on Tarnwell devices.
//
// One device object per declared thing, kept in a typed store keyed by thing id; states and
// action responses go upward through the Service received by Initialize, never waited on.
// Thread safety: the gateway client calls the handlers one at a time from its command thread;
// HandleAction may also run concurrently on the threads that replay held-back actions (one
// per thing). The agent's own fields are guarded by mtx_; every device guards its own.

#include <cstdint>
#include <memory>
#include <string>

#include "device/device.h"
#include "device/timing.h"
#include "framework/kit/context.h"
#include "base/error.h"
#include "framework/kit/mutex.h"
#include "framework/rpc/gateway/services/base_agent.h"
#include "framework/rpc/gateway/services/service.h"
#include "framework/storage/key_value_storage.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::agent {

class TarnwellAgent final : public services::BaseAgent {
 public:
  explicit TarnwellAgent(std::string token, device::Timings timings = device::DefaultTimings());

  Error Close() override;
  Error HandleAction(const gateway::Action& action) override;
  Error HandleComState(const gateway::ComState& state) override;
  Error HandleConfiguration(const gateway::Config& config) override;
  Error HandleDelete(const gateway::Delete& del) override;
  Error HandleProperty(const gateway::Property& property) override;
  Error HandleThing(const gateway::Thing& thing) override;
  Error HandleWrite(const gateway::Write& write) override;
  Error Initialize(Context ctx, std::shared_ptr<services::Service> service) override;

 private:
  // What the handlers of one connection work with; replaced by Initialize, dropped by Close.
  struct Session {
    std::shared_ptr<storage::KeyValueStorage> cache;
    std::shared_ptr<services::Service> service;
    Context ctx;
  };

  bool Ready();
  Session CurrentSession();
  Result<std::shared_ptr<device::Device>> FindDevice(const Session& s, uint64_t thing_id,
                                                     const char* what);
  // Runs "connect"/"disconnect"; returns the output (if any) and the error.
  Result<google::protobuf::Value> ConnectAction(const Session& s, device::Device& dev);
  void DisconnectAction(const Session& s, device::Device& dev);

  // Constant after construction.
  const std::string token_;  // kept for the record; no operation reads it
  const device::Timings timings_;

  SharedMutex mtx_;
  gateway::ComState::ComStatus status_ TARNWELL_GUARDED_BY(mtx_) = gateway::ComState::ERROR;
  Session session_ TARNWELL_GUARDED_BY(mtx_);
};

// Creates the agent with the agent token; no store, no Service and status ERROR until Initialize.
std::shared_ptr<TarnwellAgent> New(std::string token);
std::shared_ptr<TarnwellAgent> New(std::string token, const device::Timings& timings);

}  // namespace tarnwell::agent
