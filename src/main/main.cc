#include <malloc.h>

#include <absl/synchronization/mutex.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/tarnwell_agent.h"
#include "device/link_session.h"
#include "device/link_tls_files.h"
#include "framework/kit/context.h"
#include "framework/logger/fatal.h"
#include "framework/logger/logger.h"
#include "framework/metrics/http_endpoint.h"
#include "framework/metrics/scrape.h"
#include "framework/rpc/gateway/client/client.h"
#include "framework/rpc/gateway/client/liveness.h"
#include "framework/rpc/gateway/client/signals.h"
#include "main/build_info.h"
#include "main/startup.h"

namespace {

// The metrics endpoint of the settings: the scrape, /healthz by the rule that feeds the service
// manager's watchdog (the supervisor and the command stream make progress), /readyz while the
// gateway connection is up with the communication state READY.
tarnwell::Result<std::unique_ptr<tarnwell::metrics::HttpEndpoint>> StartMetrics(
    const std::string& address) {
  namespace metrics = tarnwell::metrics;
  metrics::EndpointOptions o;
  o.address = address;
  o.metrics = [] {
    return metrics::Scrape({tarnwell::VVersion, tarnwell::VCommit, tarnwell::VDate});
  };
  o.unhealthy = [] { return tarnwell::client::ProcessLiveness().Overrun(); };
  o.ready = [] { return metrics::Gateway().Ready(); };
  return metrics::HttpEndpoint::Start(std::move(o));
}

// Hands the process to the gateway connection supervisor with a new device agent. The exit
// status tells how the run ended (client::ExitStatus; README, "Exit statuses").
int RunAgent(const tarnwell::settings::AgentConfig& config) {
  // No thread exists yet: every thread started from here on inherits the blocked termination
  // signals, which the supervisor's signal thread then receives.
  tarnwell::client::BlockTerminationSignals();
  const tarnwell::OpenFileLimit files = tarnwell::RaiseOpenFileLimit();
  std::unique_ptr<tarnwell::metrics::HttpEndpoint> endpoint;
  if (!config.metrics_address.empty()) {
    auto started = StartMetrics(config.metrics_address);
    if (started.err) {
      std::cerr << tarnwell::logger::FatalLine("metrics endpoint error: " + started.err.Text());
      return 1;
    }
    endpoint = std::move(started.value);
  }
  tarnwell::client::ClientOptions options;
  options.create_logger = [files, &endpoint](const tarnwell::settings::AgentConfig& c) {
    namespace logger = tarnwell::logger;
    logger::CreateLogger({.gateway = c.gateway, .has_token = !c.token.empty(), .debug = c.debug});
    if (files.soft < tarnwell::kLowOpenFileLimit) {
      // Each device link holds a socket: past this many devices connects fail for want of
      // descriptors.
      const auto devices =
          files.soft > tarnwell::kReservedFileDescriptors
              ? (files.soft - tarnwell::kReservedFileDescriptors) / tarnwell::kDescriptorsPerDevice
              : 0;
      logger::Warn("Open-file limit is low", "limit", static_cast<unsigned long long>(files.soft),
                   "hard-limit", static_cast<unsigned long long>(files.hard), "devices",
                   static_cast<unsigned long long>(devices));
    }
    if (endpoint) logger::Info("Metrics endpoint listening", "address", endpoint->Address());
  };
  tarnwell::device::SetLinkTlsFiles(
      {config.device_files.ca_file, config.device_files.cert_file, config.device_files.key_file});
  tarnwell::device::SetPersistentSessions(config.persistent_sessions, config.id);
  auto agent = tarnwell::agent::New(config.token);
  return tarnwell::client::ExitStatus(tarnwell::client::NewClient(config, std::move(options))
                                          ->Run(agent, tarnwell::Context::Background()));
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives each thread that allocates under contention an arena of its own (up to eight per
  // core), and memory freed in one arena is not reused by another: devices are created on one
  // thread, fed on another and closed on a third. Two arenas (each thread keeps its own cache of
  // small blocks in front of them) serve this agent; MALLOC_ARENA_MAX in the environment still
  // decides.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // Debian's abseil is built without NDEBUG, so its mutexes (gRPC locks dozens of them per call)
  // keep a process-wide graph of lock order to report deadlocks: about four times the cost of
  // each lock, behind one global lock. A debugging aid this program does without.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tarnwell::StartupOptions options = tarnwell::DefaultStartupOptions();
  options.run = RunAgent;
  return tarnwell::RunStartup(args, options);
}
