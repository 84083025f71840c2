#include "framework/rpc/gateway/client/client.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <grpc/grpc.h>

#include "framework/kit/chan.h"
#include "framework/kit/mutex.h"
#include "framework/logger/logger.h"
#include "framework/rpc/gateway/client/agent_metadata.h"
#include "framework/rpc/gateway/client/consumer.h"
#include "framework/rpc/gateway/client/dial.h"
#include "framework/rpc/gateway/client/liveness.h"
#include "framework/rpc/gateway/client/report_metrics.h"
#include "framework/rpc/gateway/client/sender.h"
#include "framework/rpc/gateway/client/service_notify.h"
#include "framework/rpc/gateway/client/signals.h"
#include "framework/timer/clock.h"
#include "framework/timer/retry_handler.h"

namespace tarnwell::client {

namespace {

constexpr uint64_t kMaxRetries = 10;
constexpr std::chrono::seconds kMaxInterval{60};
constexpr std::chrono::seconds kInitialInterval{1};

// The longest silence while the same dial failure repeats.
constexpr std::chrono::seconds kRepeatedFailureInterval{60};

// How long the supervisor's bounded steps may take before the watchdog heartbeat stops. Each is
// far above what the step takes when nothing is wrong.
constexpr std::chrono::seconds kStepMargin{30};
constexpr std::chrono::seconds kInitializeLimit{60};
constexpr std::chrono::seconds kConnectionCloseLimit{60};
// Closing the agent disconnects every device (each may wait for its broker for a while).
constexpr std::chrono::seconds kAgentCloseLimit{300};

using Party = Liveness::Party;

// How the supervisor's loop ended.
struct LoopEnd {
  RunOutcome outcome = RunOutcome::kStopped;
  Error err;         // logged as "Agent error" when set
  Error last_err{};  // with it: what made the last restart necessary
};

// The dial's part of the log. A gateway that stays unreachable is dialled every half second;
// its failures are written when they begin, when their cause changes and otherwise at most once
// a minute, with the number of attempts since the entry before. "Connecting to the gateway" is
// written only for the first dial of such a run of failures, and the connection that ends it
// says how long the gateway was unreachable. Used by the supervisor's thread only.
class DialLog {
 public:
  explicit DialLog(std::string address) : address_(std::move(address)) {}

  void Connecting() const {
    if (failures_ == 0) logger::Info("Connecting to the gateway", "address", address_);
  }

  void Failed(const Error& err) {
    const timer::Time now = timer::Now();
    ++failures_;
    ++unwritten_;
    if (failures_ == 1) {
      first_failure_ = now;
      logger::Warn("Gateway connection failed", "error", err, "address", address_);
    } else if (err.Text() != last_text_ || now.Sub(last_written_) >= kRepeatedFailureInterval) {
      logger::Warn("Gateway connection failed", "error", err, "address", address_, "attempts",
                   unwritten_);
    } else {
      return;
    }
    last_written_ = now;
    last_text_ = err.Text();
    unwritten_ = 0;
  }

  void Connected() {
    if (failures_ == 0) {
      logger::Info("Connected to the gateway", "address", address_);
    } else {
      logger::Info("Connected to the gateway", "address", address_, "unreachable-for",
                   timer::Now().Sub(first_failure_), "attempts", failures_);
    }
    failures_ = 0;
    unwritten_ = 0;
  }

 private:
  const std::string address_;
  uint64_t failures_ = 0;   // failed dials since the last connection
  uint64_t unwritten_ = 0;  // of them, those since the last entry
  timer::Time first_failure_;
  timer::Time last_written_;
  std::string last_text_;
};

class Client final : public Runnable {
 public:
  Client(settings::AgentConfig config, ClientOptions options)
      : agent_config_(std::move(config)), options_(std::move(options)) {
    if (!options_.create_logger) {
      options_.create_logger = [](const settings::AgentConfig& c) {
        logger::CreateLogger(
            {.gateway = c.gateway, .has_token = !c.token.empty(), .debug = c.debug});
      };
    }
    if (!options_.sleep)
      options_.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    if (!options_.backoff_wait)
      options_.backoff_wait = [](const Context& ctx, std::chrono::nanoseconds d) {
        (void)ctx.Wait(d);
      };
    if (!options_.notify) options_.notify = NotifyServiceManager;
    if (!options_.watchdog_timeout) options_.watchdog_timeout = WatchdogTimeout;
  }

  RunOutcome Run(std::shared_ptr<services::BaseAgent> agent, Context ctx) override;

 private:
  LoopEnd Connect(const Context& main_ctx, const std::shared_ptr<services::BaseAgent>& agent,
                  const Chan<Error>& runtime_errors);
  LoopEnd ConnectLoop(const Context& main_ctx, const std::shared_ptr<services::BaseAgent>& agent,
                      const Chan<Error>& runtime_errors);
  void SignalTask(const Context& main_ctx, const Context& life_ctx,
                  const Chan<Error>& runtime_errors, const Chan<int>& terminate);
  // The first part of a stop on a signal: the relayed values already taken get up to
  // kStopDrain to be answered; a further signal cuts it short.
  void DrainBeforeStop(const Context& life_ctx, const Chan<int>& terminate);
  void Heartbeat(const Context& life_ctx, std::chrono::microseconds period);

  // Sends STATUS= when the text differs from the last one sent.
  void Status(const std::string& text);
  // Sends STOPPING=1 once.
  void Stopping();

  const settings::AgentConfig agent_config_;
  ClientOptions options_;
  // The hub service of the whole run.
  const std::shared_ptr<Sender> service_ = std::make_shared<Sender>();

  Mutex status_mtx_;
  std::string last_status_ TARNWELL_GUARDED_BY(status_mtx_);
  std::atomic<bool> stopping_sent_{false};  // atomic: the signal task and Run both may send it
};

void Client::Status(const std::string& text) {
  if (stopping_sent_.load()) return;  // "Stopping" stays the status to the end
  {
    MutexLock lock(status_mtx_);
    if (text == last_status_) return;
    last_status_ = text;
  }
  options_.notify("STATUS=" + text);
}

void Client::Stopping() {
  if (stopping_sent_.exchange(true)) return;
  options_.notify("STOPPING=1\nSTATUS=Stopping");
}

void Client::DrainBeforeStop(const Context& life_ctx, const Chan<int>& terminate) {
  service_->BeginStop();  // the device relays take no more documents
  const uint64_t taken = service_->RelaysOutstanding();
  if (taken == 0) return;
  logger::Info("Waiting for relayed values before stopping", "count", taken, "limit",
               std::chrono::nanoseconds(kStopDrain));
  const Context cut = Context::WithCancel(life_ctx);
  std::optional<int> second;
  std::thread watch([&] {
    second = terminate.Recv(cut);
    cut.Cancel();
  });
  const uint64_t left = service_->WaitForRelayed(cut, kStopDrain);
  cut.Cancel();
  watch.join();
  if (second) {
    logger::Warn("Termination signal while waiting for relayed values, stopping at once", "signal",
                 *second);
  }
  // What is left is cancelled with the run and counted as relay closed when the service lets
  // go of the connection.
  if (left > 0) logger::Warn("Relayed values unanswered at stop", "count", left);
}

// Logs handler errors as "Runtime error" until a signal arrives or main_ctx ends; then, after a
// signal, waits for the relayed values in flight (DrainBeforeStop) and cancels main_ctx. From
// then on until Run ends (life_ctx), a further signal ends the process at once.
void Client::SignalTask(const Context& main_ctx, const Context& life_ctx,
                        const Chan<Error>& runtime_errors, const Chan<int>& terminate) {
  bool stop = false;
  bool signalled = false;
  while (!stop) {
    const int which = Select(main_ctx)
                          .Recv(runtime_errors,
                                [&](std::optional<Error> err) {
                                  if (err) logger::Error("Runtime error", "error", *err);
                                })
                          .Recv(terminate,
                                [&](std::optional<int> sig) {
                                  stop = true;
                                  signalled = sig.has_value();
                                  if (sig) {
                                    const char* name = sigabbrev_np(*sig);
                                    logger::Info("Stopping on a signal", "signal",
                                                 name != nullptr ? "SIG" + std::string(name)
                                                                 : std::to_string(*sig));
                                  }
                                })
                          .Wait();
    if (which < 0) stop = true;
  }
  Stopping();
  if (signalled && !main_ctx.Done()) DrainBeforeStop(life_ctx, terminate);
  main_ctx.Cancel();
  if (std::optional<int> sig = terminate.Recv(life_ctx)) {
    logger::Error("Termination signal while stopping, exiting at once", "signal", *sig);
    logger::Flush();
    _exit(128 + *sig);
  }
}

// Sends WATCHDOG=1 every period while no supervisor or stream step has overrun its limit.
void Client::Heartbeat(const Context& life_ctx, std::chrono::microseconds period) {
  bool withheld = false;
  do {
    if (std::optional<std::string> overrun = ProcessLiveness().Overrun()) {
      if (!withheld) logger::Error("Watchdog heartbeat withheld", "step", *overrun);
      withheld = true;
    } else {
      options_.notify("WATCHDOG=1");
      withheld = false;
    }
  } while (!life_ctx.Wait(period));
}

RunOutcome Client::Run(std::shared_ptr<services::BaseAgent> agent, Context ctx) {
  (void)BlockTerminationSignals();  // this thread at least; start-up has done it for the process
  // Keeps the gRPC library up for the whole run: otherwise every failed dial (one every 0.5 s
  // while the gateway is down) would start and stop gRPC's threads once more.
  grpc_init();
  const Chan<Error> runtime_errors(1);
  const Chan<int> terminate(1);
  const Context main_ctx = Context::WithCancel(ctx);
  // Lives until Run returns: the signal listener and the heartbeat outlast the stop.
  const Context life_ctx = Context::WithCancel(Context::Background());
  options_.create_logger(agent_config_);
  if (agent_config_.config_file.empty()) {
    logger::Info("No configuration file read");
  } else {
    logger::Info("Configuration file read", "file", agent_config_.config_file);
  }
  if (!agent_config_.gateway_tls && !IsLoopbackTarget(agent_config_.gateway)) {
    logger::Warn(
        "Gateway connection without TLS: commands and the agent's token travel unencrypted",
        "address", agent_config_.gateway);
  }
  options_.notify("READY=1");  // before the first heartbeat

  std::optional<SignalListener> listener;
  if (options_.listen_for_signals) listener.emplace(terminate, life_ctx);
  std::thread signals([&] { SignalTask(main_ctx, life_ctx, runtime_errors, terminate); });
  std::thread watchdog;
  if (const std::chrono::microseconds timeout = options_.watchdog_timeout(); timeout.count() > 0) {
    watchdog = std::thread([this, &life_ctx, timeout] { Heartbeat(life_ctx, timeout / 2); });
  }

  const LoopEnd end = Connect(main_ctx, agent, runtime_errors);
  if (end.err && end.last_err) {
    logger::Error("Agent error", "error", end.err, "last-error", end.last_err);
  } else if (end.err) {
    logger::Error("Agent error", "error", end.err);
  }
  Stopping();
  main_ctx.Cancel();  // ends the signal task's first part
  grpc_shutdown();    // every connection has been closed and all its calls are gone
  life_ctx.Cancel();
  signals.join();
  if (watchdog.joinable()) watchdog.join();
  listener.reset();
  logger::Info("Exiting");
  logger::Flush();
  return end.outcome;
}

LoopEnd Client::Connect(const Context& main_ctx, const std::shared_ptr<services::BaseAgent>& agent,
                        const Chan<Error>& runtime_errors) {
  try {
    return ConnectLoop(main_ctx, agent, runtime_errors);
  } catch (const std::exception& e) {
    logger::Error(std::string("Critical error: ") + e.what());
  } catch (...) {
    logger::Error("Critical error: unknown fault");
  }
  ProcessLiveness().End(Party::kSupervisor);
  return LoopEnd{RunOutcome::kCriticalError, Error()};
}

LoopEnd Client::ConnectLoop(const Context& main_ctx,
                            const std::shared_ptr<services::BaseAgent>& agent,
                            const Chan<Error>& runtime_errors) {
  auto restart = timer::NewRetryHandler(kMaxRetries, kMaxInterval, kInitialInterval);
  const auto agent_md = std::make_shared<const Metadata>(AgentMetadata(agent_config_));
  const std::shared_ptr<Sender>& service = service_;
  // When the loop ends the service lets go of the last connection: the agent keeps the service,
  // and the connection's consumer keeps the agent.
  struct ReleaseConsumer {
    Sender& s;
    ~ReleaseConsumer() { s.SetRegistry(nullptr); }
  } release{*service};
  Liveness& liveness = ProcessLiveness();
  const DialSettings dial_settings{.target = agent_config_.gateway,
                                   .tls = agent_config_.gateway_tls,
                                   .files = agent_config_.gateway_files,
                                   .server_name = agent_config_.gateway_server_name};
  DialLog dial_log(agent_config_.gateway);
  // What ended the last connection (or its stream) with an error; none after a clean end.
  Error last_err;

  while (!main_ctx.Done()) {
    dial_log.Connecting();
    liveness.Begin(Party::kSupervisor, "dial", options_.dial_timeout + kStepMargin);
    auto dialed = Dial(main_ctx, dial_settings, options_.dial_timeout);
    if (dialed.err) {
      // A stop that cut the dial short is no failure of the gateway.
      if (!main_ctx.Done()) dial_log.Failed(dialed.err);
      if (!main_ctx.Done()) metrics::Gateway().DialFailed(DialCauseOf(dialed.err));
      Status("Not connected to the gateway " + agent_config_.gateway + ": " + dialed.err.Text());
      liveness.Begin(Party::kSupervisor, "pause after a failed dial",
                     options_.dial_pause + kStepMargin);
      options_.sleep(options_.dial_pause);
      continue;
    }
    dial_log.Connected();
    std::shared_ptr<grpc::Channel> conn = std::move(dialed.value);

    const Context run_ctx = Context::WithCancel(main_ctx);
    liveness.Begin(Party::kSupervisor, "agent initialization", kInitializeLimit);
    if (Error init_err = agent->Initialize(run_ctx, service)) {
      liveness.Begin(Party::kSupervisor, "agent close", kAgentCloseLimit);
      if (Error close_err = agent->Close())
        logger::Error("Error closing the agent", "error", close_err);
      liveness.End(Party::kSupervisor);
      run_ctx.Cancel();
      return LoopEnd{RunOutcome::kInitializeFailed,
                     Error("agent initialization failed, canceling")};
    }
    logger::Debug("Establishing communication");

    auto consumer = Consumer::New(agent_md, agent, conn);
    // Closed on every way out, a fault included: its connection must be let go here.
    struct CloseOnExit {
      Consumer& c;
      ~CloseOnExit() { c.Close(); }
    } closer{*consumer};
    service->SetRegistry(consumer->Calls());
    restart.Update();

    // The connection runs for as long as it lasts; the stream thread marks its own teardown.
    liveness.End(Party::kSupervisor);
    Status("Connected to the gateway " + agent_config_.gateway);
    metrics::Gateway().StreamStarted();
    const Error err = consumer->Initialize(run_ctx, main_ctx, runtime_errors);
    metrics::Gateway().Disconnected();
    if (err) logger::Error("Gateway communication error", "error", err);
    last_err = err;
    Status("Not connected to the gateway " + agent_config_.gateway +
           (err ? ": " + err.Text() : ""));

    run_ctx.Cancel();
    liveness.Begin(Party::kSupervisor, "connection close", kConnectionCloseLimit);
    consumer->Close();  // waits for the connection's threads and drops the connection
    conn.reset();
    liveness.Begin(Party::kSupervisor, "agent close", kAgentCloseLimit);
    if (Error close_err = agent->Close())
      logger::Error("Error closing the agent", "error", close_err);
    liveness.End(Party::kSupervisor);

    if (consumer->CommunicationStatus() == gateway::ComState::TERMINATED) {
      logger::Info("Agent disabled");
      return LoopEnd{};
    }
    if (err.Code() == static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION) ||
        err.Code() == static_cast<int>(grpc::StatusCode::NOT_FOUND)) {
      return LoopEnd{RunOutcome::kRefused, err};
    }
    // A connection that ends while a stop waits for relayed values is not made again.
    if (main_ctx.Done() || service->Stopping()) break;
    if (Error retry_err = restart.Retry())
      return LoopEnd{RunOutcome::kRetriesUsedUp, retry_err, last_err};
    logger::Warn("Restart", "backoff", restart.WaitTime(), "retry", restart.Retries());
    Status("Not connected to the gateway " + agent_config_.gateway + ": restart " +
           std::to_string(restart.Retries()) + " of " + std::to_string(kMaxRetries) + " in " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(restart.WaitTime()).count()) +
           " s");
    liveness.Begin(Party::kSupervisor, "restart back-off", restart.WaitTime() + kStepMargin);
    options_.backoff_wait(main_ctx, restart.WaitTime());
  }
  liveness.End(Party::kSupervisor);
  return LoopEnd{};
}

}  // namespace

int ExitStatus(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kStopped:
      return 0;
    case RunOutcome::kRetriesUsedUp:
      return 3;
    case RunOutcome::kRefused:
      return 4;
    case RunOutcome::kInitializeFailed:
      return 5;
    case RunOutcome::kCriticalError:
      return 6;
  }
  return 6;
}

std::unique_ptr<Runnable> NewClient(const settings::AgentConfig& config) {
  return NewClient(config, ClientOptions{});
}

std::unique_ptr<Runnable> NewClient(const settings::AgentConfig& config, ClientOptions options) {
  return std::make_unique<Client>(config, std::move(options));
}

}  // namespace tarnwell::client
