#pragma once
// For the fault tests that count documents end to end: a device publishing numbered documents
// at QoS 1, and what of them reached the in-process gateways.

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "common.pb.h"
#include "support/commands.h"
#include "support/test_gateway.h"

namespace tarnwell::faults {

using namespace std::chrono_literals;

// The device: one connection publishing "seq" 0, 1, 2 ... at QoS 1, ten a second, each
// acknowledged by the broker before the next, until destroyed.
class Publisher {
 public:
  explicit Publisher(const std::string& uri) : client_(uri, "fault-device") {
    auto options =
        mqtt::connect_options_builder().clean_session(true).connect_timeout(5s).finalize();
    client_.connect(options)->wait();
    thread_ = std::thread([this] { Run(); });
  }
  ~Publisher() {
    stop_ = true;
    thread_.join();
    client_.disconnect()->wait_for(5s);
  }
  int Published() const { return published_; }
  // Waits until `n` more documents have been acknowledged by the broker.
  bool WaitForMore(int n, std::chrono::milliseconds timeout) const {
    const int target = published_ + n;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (published_ < target) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);  // the device's own pace: there is nothing to await
    }
    return true;
  }

 private:
  void Run() {
    for (int seq = 0; !stop_; ++seq) {
      const std::string doc = nlohmann::json{{"seq", seq}, {"machine", "press-1"}}.dump();
      client_.publish("mn/data", doc.data(), doc.size(), 1, false)->wait();
      published_ = seq + 1;
      std::this_thread::sleep_for(100ms);
    }
  }

  mqtt::async_client client_;
  std::atomic<bool> stop_{false};
  std::atomic<int> published_{0};
  std::thread thread_;
};

// How often each sequence number reached any of the gateways.
inline std::map<int, int> Received(const std::vector<const TestGateway*>& gateways) {
  std::map<int, int> times;
  for (const TestGateway* gw : gateways) {
    for (const auto& call : gw->Calls(GatewayMethod::kSendValueUpdate)) {
      for (const auto& delta : call.Request<gateway::Update>().deltas()) {
        api::ValueUpdated v;
        if (!v.ParseFromString(delta.value())) continue;
        const auto& fields = v.value().struct_value().fields();
        if (auto it = fields.find("seq"); it != fields.end())
          ++times[static_cast<int>(it->second.number_value())];
      }
    }
  }
  return times;
}

// Waits until every document below `count` has reached one of the gateways, `gw` being the
// current one; false after the timeout.
inline bool WaitForAll(const std::vector<const TestGateway*>& gateways, TestGateway& gw, int count,
                       std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto times = Received(gateways);
    int missing = 0;
    for (int seq = 0; seq < count; ++seq) missing += times.contains(seq) ? 0 : 1;
    if (missing == 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    gw.WaitForCalls(GatewayMethod::kSendValueUpdate,
                    gw.Calls(GatewayMethod::kSendValueUpdate).size() + 1, 1s);
  }
}

inline std::vector<gateway::AgentCommand> Declare(int broker_port) {
  using namespace tarnwell::testing;
  return {ComStateCmd(gateway::ComState::INITIALIZE),
          ThingCmd(1),
          EndpointCmd(1, broker_port),
          PropertyCmd(1, "data"),
          ActionCmd(1, "connect", "c1"),
          ComStateCmd(gateway::ComState::READY)};
}

}  // namespace tarnwell::faults
