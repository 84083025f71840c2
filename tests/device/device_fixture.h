#pragma once
// Shared pieces of the device tests: gateway messages for a thing, and a fixture with a real
// mosquitto broker, a recording Service and the log recorder.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "device/tarnwell_device.h"
#include "device/timing.h"
#include "framework/kit/context.h"
#include "gateway/gateway.pb.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"
#include "support/recording_service.h"

namespace tarnwell::device::testing {

using tarnwell::testing::RecordingService;
using tarnwell::testing::StateReport;
using tarnwell::testing::ValueReport;

using namespace std::chrono_literals;

// Generous bound for things that happen within milliseconds; only reached when a test fails.
inline constexpr std::chrono::milliseconds kWait = 15s;

// 16 lower-case hexadecimal digits: RandToken(8).
inline bool IsToken16(const std::string& s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

inline google::protobuf::Struct Json(const std::string& json) {
  google::protobuf::Struct s;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &s).ok()) << json;
  return s;
}

inline gateway::Config MakeConfig(uint64_t thing_id, const std::string& address, int64_t port,
                                  std::optional<std::string> sdk_version = "2.1") {
  gateway::Config c;
  c.mutable_id()->set_thingid(thing_id);
  auto& fields = *c.mutable_value()->mutable_fields();
  auto& endpoint = *fields["endpoint"].mutable_struct_value()->mutable_fields();
  endpoint["address"].set_string_value(address);
  endpoint["port"].set_number_value(static_cast<double>(port));
  if (sdk_version) fields["sdkVersion"].set_string_value(*sdk_version);
  return c;
}

inline gateway::Property MakeProperty(uint64_t thing_id, const std::string& name) {
  gateway::Property p;
  p.mutable_id()->set_thingid(thing_id);
  p.mutable_id()->set_name(name);
  return p;
}

// Short pauses between reconnection attempts; the schedule itself is tested on its own.
inline Timings FastTimings() {
  Timings t;
  t.first_reconnect_pause = 50ms;
  t.max_reconnect_pause = 200ms;
  return t;
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = logger::CaptureForTest(logger::Level::kDebug);
    auto started = MosquittoBroker::Start();
    ASSERT_FALSE(started.err) << started.err;
    broker_ = std::move(started.value);
  }

  void TearDown() override {
    devices_.clear();
    agent_ctx_.Cancel();
  }

  // A device of thing `id`, configured for the test broker, with the given properties declared.
  std::shared_ptr<Device> NewDevice(uint64_t id, const std::vector<std::string>& properties = {},
                                    Timings timings = FastTimings(),
                                    std::optional<std::string> sdk = "2.1") {
    api::ID thing;
    thing.set_thingid(id);
    auto device = New(thing, agent_ctx_, service_, timings);
    auto saved =
        device->SaveConfiguration(MakeConfig(id, broker_->Host(), broker_->Port(), std::move(sdk)));
    EXPECT_FALSE(saved.err) << saved.err;
    for (const auto& name : properties) device->SaveProperty(MakeProperty(id, name));
    devices_.push_back(device);
    return device;
  }

  // Connects and waits for the established callback's "online".
  void ConnectAndWaitOnline(Device& device, size_t states_before = 0) {
    ASSERT_FALSE(device.Connect());
    ASSERT_TRUE(
        service_->WaitForState("online", "MQTT connection established", kWait, states_before));
  }

  std::shared_ptr<logger::Capture> log_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>();
  Context agent_ctx_ = Context::WithCancel(Context::Background());
  std::vector<std::shared_ptr<Device>> devices_;
};

}  // namespace tarnwell::device::testing
