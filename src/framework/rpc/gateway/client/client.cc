#include "framework/rpc/gateway/client/client.h"

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <grpc/grpc.h>

#include "framework/kit/chan.h"
#include "framework/logger/logger.h"
#include "framework/rpc/gateway/client/agent_metadata.h"
#include "framework/rpc/gateway/client/consumer.h"
#include "framework/rpc/gateway/client/dial.h"
#include "framework/rpc/gateway/client/sender.h"
#include "framework/rpc/gateway/client/signals.h"
#include "framework/timer/retry_handler.h"

namespace tarnwell::client {

namespace {

constexpr uint64_t kMaxRetries = 10;
constexpr std::chrono::seconds kMaxInterval{60};
constexpr std::chrono::seconds kInitialInterval{1};

class client final : public Runnable {
 public:
  client(settings::AgentConfig config, ClientOptions options)
      : agentConfig_(std::move(config)), options_(std::move(options)) {
    if (!options_.createLogger) {
      options_.createLogger = [](const settings::AgentConfig& c) {
        logger::CreateLogger({.gateway = c.Gateway, .has_token = !c.Token.empty(), .debug = c.Debug});
      };
    }
    if (!options_.sleep) options_.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    if (!options_.backoffWait) options_.backoffWait = [](const Context& ctx, std::chrono::nanoseconds d) { (void)ctx.Wait(d); };
  }

  void Run(std::shared_ptr<BaseAgent> agent, Context ctx) override;

 private:
  Error connect(const Context& mainCtx, const std::shared_ptr<BaseAgent>& agent, const Chan<Error>& runtimeErrors);
  Error connectLoop(const Context& mainCtx, const std::shared_ptr<BaseAgent>& agent, const Chan<Error>& runtimeErrors);

  const settings::AgentConfig agentConfig_;
  ClientOptions options_;
};

// Logs handler errors as "Runtime error" until a signal arrives or mainCtx ends; then cancels mainCtx.
void signalTask(const Context& mainCtx, const Chan<Error>& runtimeErrors, const Chan<int>& terminate) {
  bool stop = false;
  while (!stop) {
    const int which = Select(mainCtx)
                          .Recv(runtimeErrors,
                                [&](std::optional<Error> err) {
                                  if (err) logger::Error("Runtime error", "error", *err);
                                })
                          .Recv(terminate, [&](std::optional<int>) { stop = true; })
                          .Wait();
    if (which < 0) stop = true;
  }
  mainCtx.Cancel();
}

void client::Run(std::shared_ptr<BaseAgent> agent, Context ctx) {
  (void)BlockTerminationSignals();  // this thread at least; start-up has done it for the process
  // Keeps the gRPC library up for the whole run: otherwise every failed dial (one every 0.5 s
  // while the gateway is down) would start and stop gRPC's threads once more.
  grpc_init();
  const Chan<Error> runtimeErrors(1);
  const Chan<int> terminate(1);
  const Context mainCtx = Context::WithCancel(ctx);
  options_.createLogger(agentConfig_);

  std::optional<signalListener> listener;
  if (options_.listenForSignals) listener.emplace(terminate, mainCtx);
  std::thread signals([&] { signalTask(mainCtx, runtimeErrors, terminate); });

  if (Error err = connect(mainCtx, agent, runtimeErrors)) {
    logger::Error("Agent error", "error", err);
  }
  mainCtx.Cancel();  // ends the signal task and the listener
  signals.join();
  listener.reset();
  grpc_shutdown();  // every connection has been closed and all its calls are gone
  logger::Info("Exiting");
  logger::Flush();
}

Error client::connect(const Context& mainCtx, const std::shared_ptr<BaseAgent>& agent, const Chan<Error>& runtimeErrors) {
  try {
    return connectLoop(mainCtx, agent, runtimeErrors);
  } catch (const std::exception& e) {
    logger::Error(std::string("Critical error: ") + e.what());
  } catch (...) {
    logger::Error("Critical error: unknown fault");
  }
  return Error();
}

Error client::connectLoop(const Context& mainCtx, const std::shared_ptr<BaseAgent>& agent,
                          const Chan<Error>& runtimeErrors) {
  auto restart = timer::NewRetryHandler(kMaxRetries, kMaxInterval, kInitialInterval);
  const auto agentMD = std::make_shared<const Metadata>(AgentMetadata(agentConfig_));
  const auto service = std::make_shared<sender>();
  // When the loop ends the service lets go of the last connection: the agent keeps the service,
  // and the connection's consumer keeps the agent.
  struct releaseConsumer {
    sender& s;
    ~releaseConsumer() { s.setConsumer(nullptr); }
  } release{*service};

  while (!mainCtx.Done()) {
    logger::Info("Connecting to the gateway", "address", agentConfig_.Gateway);
    auto dialed = dial(mainCtx, agentConfig_.Gateway, options_.dialTimeout);
    if (dialed.err) {
      logger::Warn("Gateway connection failed", "error", dialed.err);
      options_.sleep(options_.dialPause);
      continue;
    }
    logger::Info("Connected to the gateway", "address", agentConfig_.Gateway);
    std::shared_ptr<grpc::Channel> conn = std::move(dialed.value);

    const Context runCtx = Context::WithCancel(mainCtx);
    if (Error initErr = agent->Initialize(runCtx, service)) {
      if (Error closeErr = agent->Close()) logger::Error("Error closing the agent", "error", closeErr);
      runCtx.Cancel();
      return Error("agent initialization failed, canceling");
    }
    logger::Debug("Establishing communication");

    auto gwClient = consumer::newStreamer(agentMD, agent, conn);
    // Closed on every way out, a fault included: its connection must be let go here.
    struct closeOnExit {
      consumer& c;
      ~closeOnExit() { c.close(); }
    } closer{*gwClient};
    service->setConsumer(gwClient);
    restart.Update();

    const Error err = gwClient->initialize(runCtx, mainCtx, runtimeErrors);
    if (err) logger::Error("Gateway communication error", "error", err);

    runCtx.Cancel();
    gwClient->close();  // waits for the connection's threads and drops the connection
    conn.reset();
    if (Error closeErr = agent->Close()) logger::Error("Error closing the agent", "error", closeErr);

    if (gwClient->communicationStatus() == gateway::ComState::TERMINATED) {
      logger::Info("Agent disabled");
      return Error();
    }
    if (err.Code() == static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION) ||
        err.Code() == static_cast<int>(grpc::StatusCode::NOT_FOUND)) {
      return err;
    }
    if (mainCtx.Done()) break;
    if (Error retryErr = restart.Retry()) return retryErr;
    logger::Warn("Restart", "backoff", restart.WaitTime(), "retry", restart.Retries());
    options_.backoffWait(mainCtx, restart.WaitTime());
  }
  return Error();
}

}  // namespace

std::unique_ptr<Runnable> NewClient(const settings::AgentConfig& config) { return NewClient(config, ClientOptions{}); }

std::unique_ptr<Runnable> NewClient(const settings::AgentConfig& config, ClientOptions options) {
  return std::make_unique<client>(config, std::move(options));
}

}  // namespace tarnwell::client
