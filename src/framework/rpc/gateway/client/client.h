#pragma once
// The gateway connection supervisor.
//
//   int main(...) {
//     client::BlockTerminationSignals();          // signals.h; first thing, before any thread
//     starts
//     ...                                          // read and check the settings
//     auto agent = ...;                            // the BaseAgent
//     return client::ExitStatus(client::NewClient(config)->Run(agent, Context::Background()));
//   }
//
// Run owns the process until the program is to end: it creates the logger, listens for the
// termination signals (signals.h), dials the gateway, initializes the agent for every
// connection, runs one command stream consumer per connection, closes the agent when the
// connection ends and then restarts after a back-off (at most 10 restarts in a row, waits
// doubling from 1 s up to 60 s), or stops: on a signal, TERMINATED from the gateway, the codes
// FAILED_PRECONDITION or NOT_FOUND, a failed Initialize or the retries used up. The reason is in
// the log; Run returns which kind of end it was (RunOutcome), which the program turns into its
// exit status. A stop on a signal first lets the relayed values already taken be answered:
// the device relays take no more documents (their brokers keep what follows) and the gateway has
// up to kStopDrain to answer what is waiting or in flight; what is still unanswered then is
// cancelled, counted as relay closed and logged. A further signal during that wait cuts it
// short; once the wait is over, a further termination signal ends the process at once with
// status 128 + the signal's number (a shutdown waiting on slow devices can be cut short).
// Run talks to the service manager (service_notify.h): READY, STATUS, STOPPING and the watchdog
// heartbeat, which it sends only while Liveness (liveness.h) finds the supervisor and the command
// stream making progress. Run is called once, from one thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "framework/agent/settings/agent_config.h"
#include "framework/kit/context.h"
#include "framework/rpc/gateway/services/base_agent.h"

namespace tarnwell::client {

// How long a stop on a signal waits for the relayed values already taken to be answered: far
// under the packaged unit's stop time-out (45 s, which also covers closing the device links),
// and enough for a gateway that answers in about a second.
inline constexpr std::chrono::seconds kStopDrain{5};

// How a run ended. Each has an exit status of its own (ExitStatus); 1 and 2 belong to start-up
// (a fatal start-up error, a wrong command line or configuration).
enum class RunOutcome {
  kStopped,           // a termination signal, the parent context, or "Agent disabled" (TERMINATED)
  kRetriesUsedUp,     // "max retries reached"
  kRefused,           // "Agent error": the gateway answered NOT_FOUND or FAILED_PRECONDITION
  kInitializeFailed,  // the agent's Initialize failed
  kCriticalError,     // "Critical error": a fault inside the supervisor's loop
};

// 0, 3, 4, 5 and 6 in the order above.
int ExitStatus(RunOutcome outcome);

class Runnable {
 public:
  virtual ~Runnable() = default;
  // Blocks until the program is to end. agent: the agent to drive; ctx: the parent context
  // (cancelling it ends the run like a signal does).
  virtual RunOutcome Run(std::shared_ptr<services::BaseAgent> agent, Context ctx) = 0;
};

// What tests may change about the supervisor; the defaults are the program's fixed values.
struct ClientOptions {
  // Installs the process-wide logger (default logger::CreateLogger).
  std::function<void(const settings::AgentConfig&)> create_logger;
  // Waits out a restart back-off, returning early when ctx ends (default ctx.Wait(d)).
  std::function<void(const Context& ctx, std::chrono::nanoseconds d)> backoff_wait;
  // The pause after a failed dial; it is not cut short by a signal.
  std::chrono::nanoseconds dial_pause = std::chrono::milliseconds(500);
  // Sleeps through that pause (default std::this_thread::sleep_for).
  std::function<void(std::chrono::nanoseconds d)> sleep;
  // How long one dial may take.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(30);
  // Whether Run receives the termination signals (a test process may run several at once).
  bool listen_for_signals = true;
  // Sends a message to the service manager (default NotifyServiceManager).
  std::function<void(std::string_view state)> notify;
  // The watchdog period asked for, zero for none (default WatchdogTimeout).
  std::function<std::chrono::microseconds()> watchdog_timeout;
};

// The supervisor for these settings (copied in).
std::unique_ptr<Runnable> NewClient(const settings::AgentConfig& config);
std::unique_ptr<Runnable> NewClient(const settings::AgentConfig& config, ClientOptions options);

}  // namespace tarnwell::client
