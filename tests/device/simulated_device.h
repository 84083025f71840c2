#pragma once
// SimulatedDevice: the Tarnwell device side of the tests, a Paho MQTT client on the test broker.
//
// It publishes documents on the device's topics and receives the agent's requests: it
// subscribes "mn/+/request", records every request in arrival order and, when an answer
// function is set, publishes what that function returns for each request (called on Paho's
// delivery thread; it must not block). Thread-safe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <mqtt/async_client.h>

#include "support/recorded.h"

namespace tarnwell::device::testing {

class SimulatedDevice {
 public:
  struct Message {
    std::string topic;
    std::string payload;
  };
  // The replies (topic, payload) to one request.
  using Answer = std::function<std::vector<Message>(const Message& request)>;

  // Connects to the broker and subscribes the request topics; null (and a test failure) when
  // that fails.
  static std::unique_ptr<SimulatedDevice> Connect(const std::string& uri, Answer answer = nullptr);
  ~SimulatedDevice();

  // Publishes with QoS 1 and waits until the broker has it.
  void Publish(const std::string& topic, const std::string& payload);

  std::vector<Message> Requests() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  SimulatedDevice(const std::string& uri, Answer answer);
  void OnMessage(const mqtt::const_message_ptr& msg);

  const Answer answer_;

  Recorded<Message> requests_;

  // Paho C++ still touches a disconnect token after completing it: keep it past the client.
  mqtt::token_ptr disconnect_;
  mqtt::async_client client_;  // last: destroyed first, before what its callbacks use
};

}  // namespace tarnwell::device::testing
