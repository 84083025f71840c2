#pragma once
// BaseAgent: the agent as the gateway client drives it.
//
// The eight handling operations of one connection are called from one thread, one at a
// time, in command order; only replayed held-back actions run on other threads (one per
// thing). Initialize is called once per connection before its command stream opens, with
// the connection's run context (cancelled when the connection ends, before Close) and the
// one Service of the whole run. Close is called once after each connection has ended and
// once after a failed Initialize. Every operation returns an empty Error on success.

#include <memory>

#include "framework/kit/context.h"
#include "base/error.h"
#include "framework/rpc/gateway/services/service.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::services {

class BaseAgent {
 public:
  virtual ~BaseAgent() = default;
  virtual Error Close() = 0;
  virtual Error HandleAction(const gateway::Action& action) = 0;
  virtual Error HandleComState(const gateway::ComState& state) = 0;
  virtual Error HandleConfiguration(const gateway::Config& config) = 0;
  virtual Error HandleDelete(const gateway::Delete& del) = 0;
  virtual Error HandleProperty(const gateway::Property& property) = 0;
  virtual Error HandleThing(const gateway::Thing& thing) = 0;
  virtual Error HandleWrite(const gateway::Write& write) = 0;
  virtual Error Initialize(Context ctx, std::shared_ptr<Service> service) = 0;
};

}  // namespace tarnwell::services
