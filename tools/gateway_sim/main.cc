// tarnwell-gateway-sim: a simulated gateway for trying out and testing the agent.
//
// Serves the gateway service, plays a scenario to every agent that opens its command
// stream, and prints everything it sends and receives as JSON lines on standard output.
// Errors go to standard error. Exit status: 0 after Ctrl+C (or, with --exit-when-done,
// after a scenario run without failures), 1 on errors or failed runs, 2 on bad flags.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "tools/common/duration_text.h"
#include "tools/common/json_line_writer.h"
#include "tools/gateway_sim/default_scenario.h"
#include "tools/gateway_sim/gateway_simulator.h"
#include "tools/gateway_sim/report_format.h"
#include "tools/gateway_sim/scenario_parser.h"

namespace {

constexpr const char* kProgram = "tarnwell-gateway-sim";

// Returns the status it was given, so a caller can report and leave main in one statement: 1 for
// runtime errors, 2 for bad flags.
int Fail(const std::string& message, int status = 1) {
  std::cerr << kProgram << ": " << message << "\n";
  return status;
}

}  // namespace

// Flags, durations and the scenario are checked, in that order, before the server starts. After
// that the main thread only waits for a signal, while gRPC, the players and the optional watcher
// work on their own threads.
int main(int argc, char** argv) {
  using namespace tarnwell;
  using namespace tarnwell::gatewaysim;

  // Signals are taken by sigwait on the main thread; every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) sigaddset(&signals, s);
  // Must come before any thread starts: a thread with SIGUSR1 unblocked would let the signal's
  // default action end the process instead of leaving it to sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CLI::App app{
      "Simulated gateway: serves the gateway service to an agent and plays a scenario to it.\n"
      "Prints every command, Ack, value update, action response and thing state as one JSON line."};
  std::string listen = "127.0.0.1:9090";
  std::string scenario_file;
  std::vector<std::string> endpoints{"127.0.0.1:1883"};
  std::vector<std::string> sets;
  std::string ack_timeout_text = "60s";
  std::string timeout_text;
  bool exit_when_done = false;
  bool print_default = false;
  bool check_only = false;
  app.add_option("--listen", listen, "address to serve on, HOST:PORT (port 0: any free port)")
      ->capture_default_str();
  app.add_option("--scenario", scenario_file,
                 "scenario file (YAML); without it the built-in scenario is played");
  app.add_option("--device-endpoint", endpoints,
                 "device broker HOST:PORT for the built-in scenario; repeat for several devices "
                 "(things 1, 2, ...)")
      ->capture_default_str();
  app.add_option("--set", sets,
                 "NAME=VALUE: replaces ${NAME} in the scenario file; may be repeated");
  app.add_option("--ack-timeout", ack_timeout_text, "longest wait for the agent's Ack of a command")
      ->capture_default_str();
  app.add_flag(
      "--exit-when-done", exit_when_done,
      "exit after the first complete run of the scenario: status 0 without failures, else 1");
  app.add_option("--timeout", timeout_text,
                 "with --exit-when-done: give up (status 1) after this long");
  app.add_flag("--print-default-scenario", print_default,
               "print the built-in scenario as YAML and exit");
  app.add_flag("--check", check_only, "only read the scenario, report errors, and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError; app.exit prints the text and returns 0 for
    // it, while real parse errors become status 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  auto ack_timeout = sim::ParseDuration(ack_timeout_text);
  if (!ack_timeout.ok()) return Fail("--ack-timeout: " + ack_timeout.err.Text(), 2);
  std::optional<std::chrono::milliseconds> timeout;
  if (!timeout_text.empty()) {
    auto t = sim::ParseDuration(timeout_text);
    if (!t.ok()) return Fail("--timeout: " + t.err.Text(), 2);
    timeout = t.value;
  }
  Variables vars;
  for (const auto& s : sets) {
    // The first '=' splits, so A=b=c sets A to "b=c" and A= sets it to an empty text, while =b is
    // refused. A repeated name keeps its last value.
    auto eq = s.find('=');
    if (eq == std::string::npos || eq == 0)
      return Fail("--set needs NAME=VALUE, not \"" + s + "\"", 2);
    vars[s.substr(0, eq)] = s.substr(eq + 1);
  }

  Result<Scenario> scenario;
  if (scenario_file.empty()) {
    std::vector<DeviceEndpoint> eps;
    for (const auto& text : endpoints) {
      auto ep = ParseEndpoint(text);
      if (!ep.ok()) return Fail("--device-endpoint: " + ep.err.Text(), 2);
      eps.push_back(ep.value);
    }
    if (eps.empty()) return Fail("--device-endpoint: at least one endpoint is needed", 2);
    std::string yaml = DefaultScenarioYaml(eps);
    // This is the very text parsed below, so a printed copy describes what the built-in scenario
    // plays.
    if (print_default) {
      std::cout << yaml;
      return 0;
    }
    scenario = ParseScenario(yaml, "(built-in scenario)");
  } else {
    if (print_default) return Fail("--print-default-scenario and --scenario exclude each other", 2);
    scenario = LoadScenarioFile(scenario_file, vars);
  }
  if (!scenario.ok()) return Fail(scenario.err.Text());
  // The scenario has been read in full by now; leaving here means no port is opened.
  if (check_only) {
    std::cout << "scenario OK: " << (scenario_file.empty() ? "(built-in)" : scenario_file) << "\n";
    return 0;
  }

  // Declared before the simulator and so destroyed after it: the sink keeps a reference to this
  // writer and is called from other threads.
  sim::JsonLineWriter out(std::cout);
  GatewaySimulator::Options options;
  options.address = listen;
  options.scenario = std::move(scenario.value);
  options.sink = [&out](const sim::Json& line) { out.Write(line); };
  options.ack_timeout = ack_timeout.value;
  // Copied now, because the options are moved into the simulator next.
  std::string scenario_name = options.scenario.name;
  auto started = GatewaySimulator::Start(std::move(options));
  if (!started.ok()) return Fail(started.err.Text());
  auto& simulator = started.value;

  sim::Json hello = NewLine("listening");
  hello["address"] = listen;
  // With port 0 in --listen, this is where a reader of the output learns which port was picked.
  hello["port"] = simulator->Port();
  hello["scenario"] =
      scenario_name.empty() ? (scenario_file.empty() ? "default" : scenario_file) : scenario_name;
  out.Write(hello);

  std::atomic<int> status{0};
  std::thread watcher;
  if (exit_when_done) {
    watcher = std::thread([&] {
      // Without --timeout the wait lasts up to 365 days, in effect no limit.
      auto summary = simulator->WaitForScenarioDone(timeout.value_or(std::chrono::hours(24 * 365)));
      if (!summary) {
        status = 1;
        std::cerr << kProgram << ": the scenario did not run to its end\n";
      } else if (summary->failures > 0) {
        status = 1;
      }
      // The signal is blocked in every thread, so it stays pending if the main thread has not
      // reached sigwait yet, and the wake-up is not lost.
      kill(getpid(), SIGUSR1);  // wakes the main thread's sigwait
    });
  }

  int sig = 0;
  sigwait(&signals, &sig);
  // With --exit-when-done, being ended by another signal, such as Ctrl+C, counts as a failure.
  if (exit_when_done && sig != SIGUSR1) status = 1;
  // Stop comes before the join because it wakes a watcher still inside WaitForScenarioDone;
  // otherwise the join would last until that wait timed out.
  simulator->Stop();
  if (watcher.joinable()) watcher.join();
  return status;
}
