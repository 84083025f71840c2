// tarnwell-device-sim: simulated Tarnwell devices for trying out and testing the agent.
//
// Each --broker is one device: the device's software connects to that broker, publishes
// its data, alarms, PLC status and configuration updates, and answers the agent's
// requests. The device topics carry no device name, so every simulated device needs a
// broker of its own, as every real device runs its own. Events are printed as JSON lines
// on standard output; Ctrl+C stops the devices.

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <vector>

#include "tools/common/duration_text.h"
#include "tools/common/json_line_writer.h"
#include "tools/device_sim/simulated_device.h"

int main(int argc, char** argv) {
  using namespace tarnwell;
  using namespace tarnwell::devicesim;

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CLI::App app{
      "Simulated Tarnwell devices: each --broker is one device publishing on mn/data, mn/alarm,\n"
      "mn/plcStatus and mn/configUpdate and answering mn/allData, mn/plcStatus and mn/control "
      "requests."};
  std::vector<std::string> brokers{"127.0.0.1:1883"};
  std::string name = "tw-sim";
  std::string data_interval = "1s", alarm_interval = "15s", plc_interval = "5s",
              config_interval = "60s";
  std::string answer_delay = "0";
  uint64_t seed = 1;
  bool verbose = false;
  app.add_option("--broker", brokers,
                 "broker HOST:PORT (or tcp://HOST:PORT) of one device; repeat for more devices")
      ->capture_default_str();
  app.add_option("--name", name, "device name prefix: devices are <name>-1, <name>-2, ...")
      ->capture_default_str();
  app.add_option("--data-interval", data_interval, "real-time data on mn/data every ... (0: off)")
      ->capture_default_str();
  app.add_option("--alarm-interval", alarm_interval,
                 "alarm raised or cleared on mn/alarm every ... (0: off)")
      ->capture_default_str();
  app.add_option("--plc-status-interval", plc_interval,
                 "PLC status on mn/plcStatus every ... (0: off)")
      ->capture_default_str();
  app.add_option("--config-update-interval", config_interval,
                 "configuration update on mn/configUpdate every ... (0: off)")
      ->capture_default_str();
  app.add_option("--answer-delay", answer_delay, "time the devices take to answer a request")
      ->capture_default_str();
  app.add_option("--seed", seed, "seed of the simulated measurements (device i uses seed+i-1)")
      ->capture_default_str();
  app.add_flag("--verbose", verbose, "also print a line for every publication");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  auto duration = [](const char* flag, const std::string& text, std::chrono::milliseconds* out) {
    auto d = sim::ParseDuration(text);
    if (!d.ok()) {
      std::cerr << "tarnwell-device-sim: " << flag << ": " << d.err.Text() << "\n";
      return false;
    }
    *out = d.value;
    return true;
  };
  DeviceOptions base;
  if (!duration("--data-interval", data_interval, &base.data_interval) ||
      !duration("--alarm-interval", alarm_interval, &base.alarm_interval) ||
      !duration("--plc-status-interval", plc_interval, &base.plc_status_interval) ||
      !duration("--config-update-interval", config_interval, &base.config_update_interval) ||
      !duration("--answer-delay", answer_delay, &base.answer_delay)) {
    return 2;
  }
  base.verbose = verbose;

  sim::JsonLineWriter out(std::cout);
  std::vector<std::unique_ptr<SimulatedDevice>> devices;
  for (size_t i = 0; i < brokers.size(); ++i) {
    DeviceOptions o = base;
    o.name = name + "-" + std::to_string(i + 1);
    o.broker = brokers[i];
    o.seed = seed + i;
    devices.push_back(
        std::make_unique<SimulatedDevice>(o, [&out](const sim::Json& line) { out.Write(line); }));
  }

  int sig = 0;
  sigwait(&signals, &sig);
  for (auto& d : devices) d->Stop();
  return 0;
}
