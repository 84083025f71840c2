#pragma once
// TestAgent: a BaseAgent that records every call, for the gateway client's tests.
//
// Each call is recorded as one line ("Initialize", "Close", "HandleThing 7", "HandleAction 1 a",
// ...). Handlers return the error set for them (per operation name), and may block on a gate
// (for ordering tests). Thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/kit/mutex.h"
#include "framework/rpc/gateway/services/base_agent.h"

namespace tarnwell::client::testing {

class TestAgent : public services::BaseAgent {
 public:
  Error Close() override;
  Error HandleAction(const gateway::Action& action) override;
  Error HandleComState(const gateway::ComState& state) override;
  Error HandleConfiguration(const gateway::Config& config) override;
  Error HandleDelete(const gateway::Delete& del) override;
  Error HandleProperty(const gateway::Property& property) override;
  Error HandleThing(const gateway::Thing& thing) override;
  Error HandleWrite(const gateway::Write& write) override;
  Error Initialize(Context ctx, std::shared_ptr<services::Service> service) override;

  // The error an operation returns from now on ("HandleWrite", ...); for HandleWrite and
  // HandleAction also per id name ("HandleWrite b").
  void FailWith(const std::string& key, Error err);
  // Runs before HandleAction returns (on the handler's thread).
  void OnAction(std::function<void(const gateway::Action&)> f);
  // Runs first thing in Initialize (it may throw, to test fault handling).
  void OnInitialize(std::function<void()> f);

  std::vector<std::string> Calls() const;
  // Waits until n calls have been recorded; false after the timeout.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until a call equal to `call` has been recorded.
  bool WaitForCall(const std::string& call,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The services handed to Initialize, in order.
  std::vector<std::shared_ptr<services::Service>> Services() const;
  // The contexts handed to Initialize, in order.
  std::vector<Context> Contexts() const;

 private:
  Error Record(const std::string& call, const std::string& key, const std::string& sub_key = "")
      TARNWELL_EXCLUDES(mtx_);

  mutable Mutex mtx_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_ TARNWELL_GUARDED_BY(mtx_);
  std::map<std::string, Error> failures_ TARNWELL_GUARDED_BY(mtx_);
  std::vector<std::shared_ptr<services::Service>> services_ TARNWELL_GUARDED_BY(mtx_);
  std::vector<Context> contexts_ TARNWELL_GUARDED_BY(mtx_);
  std::function<void(const gateway::Action&)> on_action_ TARNWELL_GUARDED_BY(mtx_);
  std::function<void()> on_initialize_ TARNWELL_GUARDED_BY(mtx_);
};

}  // namespace tarnwell::client::testing
