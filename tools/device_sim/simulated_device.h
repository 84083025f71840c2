#pragma once
// SimulatedDevice: one Tarnwell device's own software, simulated, on an MQTT broker.
//
// Connects to the broker as a client (as the software on a device does to the broker
// running beside it), publishes the documents of its DeviceModel on mn/data, mn/alarm,
// mn/plcStatus and mn/configUpdate at the configured intervals (QoS 1, not retained),
// and answers the requests on mn/allData/request, mn/plcStatus/request and
// mn/control/request on the matching /response topic, echoing the request's "id".
//
// The device's topics carry no device name, so one broker serves one device, as on the
// real hardware: simulate several devices with one broker each.
//
// Until the broker is reachable the device retries every second; once connected, the
// client reconnects by itself after a loss and subscribes again. Every event (connected,
// connection lost, request, answer, bad request; each publication with `verbose`) is
// passed to the event sink as one JSON object with "time", "device" and "event".
//
// Threads: one worker thread per device does all publishing and answering; the MQTT
// client's callbacks only queue work for it. Start and Stop from one thread; the sink
// is called from the worker and from the client's threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "framework/kit/mutex.h"
#include "tools/common/value_json.h"
#include "tools/device_sim/device_model.h"

namespace mqtt {
class async_client;
class token;
}  // namespace mqtt

namespace tarnwell::devicesim {

struct DeviceOptions {
  std::string name = "tw-sim-1";
  std::string broker = "tcp://127.0.0.1:1883";
  // Publication intervals; 0 switches a topic off.
  std::chrono::milliseconds data_interval{std::chrono::seconds(1)};
  std::chrono::milliseconds alarm_interval{std::chrono::seconds(15)};
  std::chrono::milliseconds plc_status_interval{std::chrono::seconds(5)};
  std::chrono::milliseconds config_update_interval{std::chrono::seconds(60)};
  std::chrono::milliseconds answer_delay{0};  // how long the device takes to answer
  uint64_t seed = 1;
  bool verbose = false;
};

using EventSink = std::function<void(const Json&)>;

class SimulatedDevice {
 public:
  // Starts the worker, which connects in the background.
  SimulatedDevice(DeviceOptions options, EventSink sink);
  ~SimulatedDevice();  // Stop()
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  // Waits until the device is connected and subscribed to its request topics.
  bool WaitReady(std::chrono::milliseconds timeout);

  // Disconnects and ends the worker. Idempotent.
  void Stop();

 private:
  struct Request {
    std::string topic;
    std::string payload;
  };
  struct Outgoing {
    std::chrono::steady_clock::time_point due;
    std::string topic;
    std::string payload;
    std::string id;
  };

  void Run();
  // Waits up to `pause` for Stop; true when the device is stopping.
  bool StoppingWithin(MutexLock& lock, std::chrono::milliseconds pause) TARNWELL_REQUIRES(mu_);
  bool ConnectOnce();
  void Subscribe();
  bool Publish(const std::string& topic, const std::string& payload);  // false: not sent
  void Emit(Json line) const;
  Json Event(const char* event) const;

  // Constant after construction.
  const DeviceOptions options_;
  const EventSink sink_;
  std::unique_ptr<mqtt::async_client> client_;

  Mutex mu_;
  std::condition_variable cv_;
  bool stop_ TARNWELL_GUARDED_BY(mu_) = false;
  bool need_subscribe_ TARNWELL_GUARDED_BY(mu_) = false;   // set when (re)connected
  bool ready_ TARNWELL_GUARDED_BY(mu_) = false;            // connected and subscribed
  std::deque<Request> requests_ TARNWELL_GUARDED_BY(mu_);  // received, not yet handled

  // The last waited-for tokens (see the destructor). connect_ and subscribe_ are the
  // worker's; disconnect_ is Stop's, after the worker has ended.
  std::shared_ptr<mqtt::token> connect_token_;
  std::shared_ptr<mqtt::token> subscribe_token_;
  std::shared_ptr<mqtt::token> disconnect_token_;

  // Worker thread only.
  DeviceModel model_;
  std::deque<Outgoing> answers_;  // answers waiting for their delay

  std::thread worker_;  // last: started when everything above exists
};

// "host:port" becomes "tcp://host:port"; URIs with a scheme pass unchanged.
std::string BrokerUri(const std::string& text);

}  // namespace tarnwell::devicesim
