#pragma once
// The gateway connection supervisor.
//
//   int main(...) {
//     client::BlockTerminationSignals();          // signals.h; first thing, before any thread starts
//     ...                                          // read and check the settings
//     auto agent = ...;                            // the BaseAgent
//     client::NewClient(config)->Run(agent, Context::Background());
//     return 0;
//   }
//
// Run owns the process until the program is to end: it creates the logger, listens for the
// termination signals (signals.h), dials the gateway, initializes the agent for every
// connection, runs one command stream consumer per connection, closes the agent when the
// connection ends and then restarts after a back-off (at most 10 restarts in a row, waits
// doubling from 1 s up to 60 s), or stops: on a signal, TERMINATED from the gateway, the codes
// FAILED_PRECONDITION or NOT_FOUND, a failed Initialize or the retries used up. It never
// reports an error to its caller; the outcome is in the log. Run is called once, from one thread.

#include <chrono>
#include <functional>
#include <memory>

#include "framework/agent/settings/agent_config.h"
#include "framework/kit/context.h"
#include "framework/rpc/gateway/client/base_agent.h"

namespace tarnwell::client {

class Runnable {
 public:
  virtual ~Runnable() = default;
  // Blocks until the program is to end. agent: the agent to drive; ctx: the parent context
  // (cancelling it ends the run like a signal does).
  virtual void Run(std::shared_ptr<BaseAgent> agent, Context ctx) = 0;
};

// What tests may change about the supervisor; the defaults are the program's fixed values.
struct ClientOptions {
  // Installs the process-wide logger (default logger::CreateLogger).
  std::function<void(const settings::AgentConfig&)> createLogger;
  // Waits out a restart back-off, returning early when ctx ends (default ctx.Wait(d)).
  std::function<void(const Context& ctx, std::chrono::nanoseconds d)> backoffWait;
  // The pause after a failed dial; it is not cut short by a signal.
  std::chrono::nanoseconds dialPause = std::chrono::milliseconds(500);
  // Sleeps through that pause (default std::this_thread::sleep_for).
  std::function<void(std::chrono::nanoseconds d)> sleep;
  // How long one dial may take.
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(30);
  // Whether Run receives the termination signals (a test process may run several at once).
  bool listenForSignals = true;
};

// The supervisor for these settings (copied in).
std::unique_ptr<Runnable> NewClient(const settings::AgentConfig& config);
std::unique_ptr<Runnable> NewClient(const settings::AgentConfig& config, ClientOptions options);

}  // namespace tarnwell::client
