/*
 * Plays the device's end of the MQTT link. Connect hands out an object that is already connected
 * and subscribed, so requests made after it returns are received. From then on Paho's thread runs
 * OnMessage, which records and answers requests, while the test thread publishes documents and
 * reads or awaits the same record.
 */
#include "device/simulated_device.h"

#include <gtest/gtest.h>

#include "framework/security/tokens/rand_token.h"

namespace tarnwell::device::testing {

// The random suffix keeps client ids apart; a broker drops an existing client when another
// connects with its id.
SimulatedDevice::SimulatedDevice(const std::string& uri, Answer answer)
    : answer_(std::move(answer)), client_(uri, "device-" + tokens::RandToken(4)) {
  client_.set_message_callback([this](mqtt::const_message_ptr msg) { OnMessage(msg); });
}

std::unique_ptr<SimulatedDevice> SimulatedDevice::Connect(const std::string& uri, Answer answer) {
  std::unique_ptr<SimulatedDevice> device(new SimulatedDevice(uri, std::move(answer)));
  try {
    auto options = mqtt::connect_options_builder()
                       .clean_session(true)
                       .connect_timeout(std::chrono::seconds(5))
                       .finalize();
    device->client_.connect(options)->wait();
    device->client_.subscribe("mn/+/request", 1)->wait();
  } catch (const mqtt::exception& e) {
    ADD_FAILURE() << "simulated device cannot connect to " << uri << ": " << e.what();
    return nullptr;
  }
  return device;
}

SimulatedDevice::~SimulatedDevice() {
  try {
    if (client_.is_connected()) {
      disconnect_ = client_.disconnect();
      disconnect_->wait_for(std::chrono::seconds(5));
    }
  } catch (const mqtt::exception&) {
  }
}

void SimulatedDevice::Publish(const std::string& topic, const std::string& payload) {
  try {
    client_.publish(topic, payload.data(), payload.size(), 1, false)->wait();
  } catch (const mqtt::exception& e) {
    ADD_FAILURE() << "simulated device cannot publish on " << topic << ": " << e.what();
  }
}

void SimulatedDevice::OnMessage(const mqtt::const_message_ptr& msg) {
  Message request{msg->get_topic(), msg->get_payload_str()};
  // Recorded before the reply is sent, so a test that has its answer finds the request in
  // Requests() without waiting.
  requests_.Add(request);
  if (!answer_) return;
  for (const Message& reply : answer_(request)) {
    try {
      // Unlike Publish this does not wait for the token, since blocking here would hold up Paho's
      // delivery thread.
      client_.publish(reply.topic, reply.payload.data(), reply.payload.size(), 1, false);
    } catch (const mqtt::exception&) {
    }
  }
}

std::vector<SimulatedDevice::Message> SimulatedDevice::Requests() const {
  return requests_.Items();
}

bool SimulatedDevice::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  return requests_.WaitForSize(n, timeout);
}

}  // namespace tarnwell::device::testing
