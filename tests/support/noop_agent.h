#pragma once
// NoopAgent: an agent that accepts every command and does nothing with it. Tests and
// benchmarks derive from it to override the one operation they watch (often Initialize,
// to take the service).

#include <memory>

#include "framework/kit/context.h"
#include "base/error.h"
#include "framework/rpc/gateway/services/base_agent.h"

namespace tarnwell::testing {

class NoopAgent : public services::BaseAgent {
 public:
  Error Close() override { return Error(); }
  Error HandleAction(const gateway::Action&) override { return Error(); }
  Error HandleComState(const gateway::ComState&) override { return Error(); }
  Error HandleConfiguration(const gateway::Config&) override { return Error(); }
  Error HandleDelete(const gateway::Delete&) override { return Error(); }
  Error HandleProperty(const gateway::Property&) override { return Error(); }
  Error HandleThing(const gateway::Thing&) override { return Error(); }
  Error HandleWrite(const gateway::Write&) override { return Error(); }
  Error Initialize(Context, std::shared_ptr<services::Service>) override { return Error(); }
};

}  // namespace tarnwell::testing
