// The relay: subscriptions of the declared properties and documents sent upward as values.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_fixture.h"
#include "device/json_document.h"
#include "device/relay_sink.h"
#include "device/simulated_device.h"
#include "framework/metrics/thing_tally.h"
#include "protocol/equality.h"

namespace tarnwell::device::testing {
namespace {

class RelayTest : public BrokerTest {
 protected:
  // Connects thing `id`, ends the agent's context ("Device terminated"), then has the device
  // publish one more document, which reaches the ended relay; the handler then unsubscribes.
  // Returns the device and, in *closed_before, the thing's relay_closed count before the end.
  std::shared_ptr<Device> PublishAfterTheEnd(uint64_t id, uint64_t* closed_before) {
    auto device = NewDevice(id, {"data"});
    ConnectAndWaitOnline(*device);
    EXPECT_TRUE(broker_->WaitForLog("mn/data (QoS 1)", kWait));
    auto sim = SimulatedDevice::Connect(broker_->Uri());
    EXPECT_TRUE(sim);
    *closed_before = metrics::Things().For(id)->DroppedCount(metrics::DropReason::kRelayClosed);
    agent_ctx_.Cancel();
    EXPECT_TRUE(
        log_->WaitFor({"Device terminated", "\"thing-id\": " + std::to_string(id)}, 1, kWait));
    if (sim) sim->Publish("mn/data", R"({"late":true})");
    EXPECT_TRUE(broker_->WaitForLog("Received UNSUBSCRIBE", kWait));
    return device;
  }
};

// Reduces reports to their property names in recorded order, so a single vector comparison checks
// which properties arrived and in what sequence.
std::vector<std::string> Names(const std::vector<ValueReport>& values) {
  std::vector<std::string> names;
  for (const auto& v : values) names.push_back(v.name);
  return names;
}

// Follows one document the whole way: the broker's log shows the subscription, the simulated
// device publishes, and the recorded value, the debug log entry and the number of subscriptions
// are checked in turn.
TEST_F(RelayTest, DeclaredPropertiesWithTopicsAreSubscribedAndRelayed) {
  // "temperature" has no topic and gets no subscription.
  auto device = NewDevice(21, {"data", "alarm", "temperature"});
  ConnectAndWaitOnline(*device);
  // The subscriptions have to be in the broker's log before the device publishes. Publish sends
  // without the retained flag, so a document sent earlier would not be kept for a later subscriber
  // and the wait for values would time out.
  ASSERT_TRUE(broker_->WaitForLog("mn/data (QoS 1)", kWait));
  ASSERT_TRUE(broker_->WaitForLog("mn/alarm (QoS 1)", kWait));

  auto sim = SimulatedDevice::Connect(broker_->Uri());
  ASSERT_TRUE(sim);
  sim->Publish("mn/data", R"({"speed":12,"axes":[1.5,null,"x"],"ok":true})");
  ASSERT_TRUE(service_->WaitForValues(1, kWait));
  const ValueReport got = service_->Values()[0];
  EXPECT_EQ(got.thing_id, 21u);
  EXPECT_EQ(got.name, "data");
  EXPECT_EQ(got.timestamp, 0);
  // An ASSERT, because struct_value() on another kind returns an empty default struct and the
  // comparison after it would then fail with a misleading message.
  ASSERT_EQ(got.value.kind_case(), google::protobuf::Value::kStructValue);
  EXPECT_TRUE(protocol::Equal(got.value.struct_value(),
                              Json(R"({"speed":12,"axes":[1.5,null,"x"],"ok":true})")));
  EXPECT_TRUE(log_->WaitFor(
      {"\tdebug\tIncoming message", R"("thing-id": 21)", R"("topic": "mn/data")"}, 1, kWait));
  // Exactly the two topics, each once.
  EXPECT_EQ(broker_->CountLog("(QoS "), 2u + 1u);  // + the simulated device's "mn/+/request"
  EXPECT_EQ(broker_->CountLog("mn/data (QoS 1)"), 1u);
  EXPECT_EQ(broker_->CountLog("mn/alarm (QoS 1)"), 1u);
}

// Numbers six interleaved documents from 0 to 5. The names alone cannot tell the two "data"
// documents (0 and 2) or the two "alarm" documents (1 and 5) apart; the "n" field does.
TEST_F(RelayTest, DocumentsKeepTheirOrderAcrossTopics) {
  auto device = NewDevice(22, {"data", "alarm", "plcStatus", "configUpdate"});
  ConnectAndWaitOnline(*device);
  ASSERT_TRUE(broker_->WaitForLog("mn/configUpdate (QoS 1)", kWait));
  auto sim = SimulatedDevice::Connect(broker_->Uri());
  ASSERT_TRUE(sim);
  const std::vector<std::string> topics = {"mn/data",      "mn/alarm",        "mn/data",
                                           "mn/plcStatus", "mn/configUpdate", "mn/alarm"};
  // Publish returns once the broker has the document, so document i is at the broker before i + 1
  // is sent and the expected order is well defined.
  for (size_t i = 0; i < topics.size(); ++i)
    sim->Publish(topics[i], R"({"n":)" + std::to_string(i) + "}");
  ASSERT_TRUE(service_->WaitForValues(topics.size(), kWait));
  const auto values = service_->Values();
  EXPECT_EQ(Names(values), (std::vector<std::string>{"data", "alarm", "data", "plcStatus",
                                                     "configUpdate", "alarm"}));
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].value.struct_value().fields().at("n").number_value(),
              static_cast<double>(i));
  }
}

TEST_F(RelayTest, PayloadsThatAreNotObjectsAreReportedAndDropped) {
  auto device = NewDevice(23, {"data"});
  ConnectAndWaitOnline(*device);
  ASSERT_TRUE(broker_->WaitForLog("mn/data (QoS 1)", kWait));
  auto sim = SimulatedDevice::Connect(broker_->Uri());
  ASSERT_TRUE(sim);
  const std::vector<std::string> bad = {"[1,2,3]", "not json", "",        "\"text\"",
                                        "17",      "true",     "{\"a\":", "{\"a\":1}}"};
  for (const auto& payload : bad) sim->Publish("mn/data", payload);
  sim->Publish("mn/data", "{}");
  sim->Publish("mn/data", "null");
  sim->Publish("mn/data", R"({"last":1})");
  ASSERT_TRUE(service_->WaitForValues(3, kWait));
  const auto values = service_->Values();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].value.struct_value().fields_size(), 0);
  EXPECT_EQ(values[0].value.kind_case(), google::protobuf::Value::kStructValue);
  EXPECT_EQ(values[1].value.kind_case(), google::protobuf::Value::kStructValue);
  EXPECT_EQ(values[1].value.struct_value().fields_size(), 0);
  EXPECT_TRUE(values[2].value.struct_value().fields().contains("last"));
  // The first error is written at once; the others, counted, when the relay ends.
  EXPECT_EQ(log_->Count({"\twarn\tIncoming message error", R"("thing-id": 23)",
                         R"("topic": "mn/data")", R"("err": ")", R"("count": 1)"}),
            1u);
  device->Disconnect();
  EXPECT_EQ(
      log_->Count({"\twarn\tIncoming message error", R"("thing-id": 23)", R"("topic": "mn/data")",
                   R"("err": ")", "\"count\": " + std::to_string(bad.size() - 1)}),
      1u);
  EXPECT_EQ(log_->Count({"Incoming message error"}), 2u);
}

TEST_F(RelayTest, PropertyDeclaredAfterTheConnectionWaitsForTheNextOne) {
  auto device = NewDevice(24, {"data"});
  ConnectAndWaitOnline(*device);
  ASSERT_TRUE(broker_->WaitForLog("mn/data (QoS 1)", kWait));
  ASSERT_TRUE(device->SaveProperty(MakeProperty(24, "alarm")));
  auto sim = SimulatedDevice::Connect(broker_->Uri());
  ASSERT_TRUE(sim);
  // Published first, never delivered: the broker keeps one publisher's messages in order.
  sim->Publish("mn/alarm", R"({"a":1})");
  sim->Publish("mn/data", R"({"d":1})");
  ASSERT_TRUE(service_->WaitForValues(1, kWait));
  EXPECT_EQ(Names(service_->Values()), std::vector<std::string>{"data"});

  device->Disconnect();
  ConnectAndWaitOnline(*device, service_->States().size());
  ASSERT_TRUE(broker_->WaitForLog("mn/alarm (QoS 1)", kWait));
  sim->Publish("mn/alarm", R"({"a":2})");
  ASSERT_TRUE(service_->WaitForValues(2, kWait));
  EXPECT_EQ(Names(service_->Values()), (std::vector<std::string>{"data", "alarm"}));
}

// The response goes out before the ordinary document. If it were relayed as well, it would be
// recorded first, as values[0] with state "run", and the size check would find two values.
TEST_F(RelayTest, ResponsesOfTheStatusExchangeAreNotPropertyValues) {
  auto device = NewDevice(25, {"plcStatus"});
  ConnectAndWaitOnline(*device);
  ASSERT_TRUE(broker_->WaitForLog("mn/plcStatus (QoS 1)", kWait));
  auto sim = SimulatedDevice::Connect(broker_->Uri());
  ASSERT_TRUE(sim);
  sim->Publish("mn/plcStatus/response", R"({"id":"x","state":"run"})");
  sim->Publish("mn/plcStatus", R"({"state":"stop"})");
  ASSERT_TRUE(service_->WaitForValues(1, kWait));
  const auto values = service_->Values();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "plcStatus");
  EXPECT_EQ(values[0].value.struct_value().fields().at("state").string_value(), "stop");
}

TEST_F(RelayTest, AfterTheDeviceContextEndsDocumentsAreDroppedAndTopicsUnsubscribed) {
  uint64_t closed_before = 0;
  auto device = PublishAfterTheEnd(26, &closed_before);
  EXPECT_EQ(service_->Values().size(), 0u);
  // The handler dropped it (and then unsubscribed): counted for the thing as relay_closed.
  EXPECT_EQ(metrics::Things().For(26)->DroppedCount(metrics::DropReason::kRelayClosed),
            closed_before + 1);
  EXPECT_EQ(log_->Count({"Device terminated"}), 1u);
  device->Disconnect();
}

// A service that keeps what a relay gives up on, as the hub service does.
class KeepingService : public RecordingService {
 public:
  bool RelayAbandoned(services::RelayDocument&& doc,
                      const std::shared_ptr<metrics::ThingTally>& /*tally*/) override {
    std::lock_guard lk(mu_);
    abandoned_.push_back(std::move(doc));
    cv_.notify_all();
    return true;
  }
  // Waits until at least n documents were given up on; what there is then.
  std::vector<services::RelayDocument> Abandoned(size_t n = 0) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kWait, [&] { return abandoned_.size() >= n; });
    return abandoned_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<services::RelayDocument> abandoned_;
};

TEST_F(RelayTest, ADocumentArrivingAfterTheEndGoesToTheServicesKeeping) {
  // The broker counts a delivered document as taken: dropping it would lose it for good.
  auto keeping = std::make_shared<KeepingService>();
  service_ = keeping;
  uint64_t closed_before = 0;
  auto device = PublishAfterTheEnd(27, &closed_before);
  const auto abandoned = keeping->Abandoned(1);
  ASSERT_EQ(abandoned.size(), 1u);
  EXPECT_EQ(abandoned[0].thing_id, 27u);
  ASSERT_EQ(abandoned[0].updates.size(), 1u);
  EXPECT_EQ(abandoned[0].updates[0].name, "data");
  EXPECT_TRUE(abandoned[0].updates[0].value.struct_value().fields().at("late").bool_value());
  // Its fate is the service's to count now.
  EXPECT_EQ(metrics::Things().For(27)->DroppedCount(metrics::DropReason::kRelayClosed),
            closed_before);
  EXPECT_EQ(service_->Values().size(), 0u);
  device->Disconnect();
}

// No room for anything; keeps what a relay gives up on.
class NoRoomService : public KeepingService {
 public:
  services::RelayTry TryRelayPropertyValue(
      services::RelayDocument& /*doc*/, const std::function<void()>& /*on_room*/,
      const std::shared_ptr<metrics::ThingTally>& /*tally*/) override {
    return services::RelayTry::kNoRoom;
  }
};

TEST_F(RelayTest, ARelayLetGoWhileItKeepsDocumentsHandsThemToTheService) {
  // The relay started for what a kept session's broker delivers right after the CONNACK is let
  // go when the established connection's relay takes over its handlers: what it kept for want of
  // room must not go with it.
  auto service = std::make_shared<NoRoomService>();
  MqttLink::Settings settings;
  settings.server_uri = broker_->Uri();
  settings.client_id = "let-go";
  MqttLink link(settings, {});
  ASSERT_FALSE(link.Open(5s));
  const Context dev = Context::WithCancel(Context::Background());
  const Context sub = Context::WithCancel(dev);
  auto sink = RelaySink::Start(28, service, dev, sub);
  for (const std::string payload : {R"({"n":1})", R"({"n":2})"}) {
    MessageControl record{"mn/data", {}, payload, Error()};
    record.err = DecodeJsonObject(payload, &record.msg_decoded);
    ASSERT_TRUE(sink->HandOver(std::move(record), link));
  }
  EXPECT_TRUE(service->Abandoned().empty());
  // The last reference may be a task of the loop thread's that is running right now.
  sink.reset();
  const auto abandoned = service->Abandoned(2);
  ASSERT_EQ(abandoned.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(abandoned[i].updates.size(), 1u);
    EXPECT_EQ(abandoned[i].updates[0].value.struct_value().fields().at("n").number_value(), i + 1);
  }
  link.Close(1s);
  dev.Cancel();
}

// Paho delivers every client's messages on one thread: what one device sends must neither
// crash the relay nor hold up another device.
TEST_F(RelayTest, HostileDocumentsNeitherCrashNorStallOtherDevices) {
  auto second = MosquittoBroker::Start();
  ASSERT_FALSE(second.err) << second.err;
  auto hostile = NewDevice(31, {"data"});
  ConnectAndWaitOnline(*hostile);

  api::ID other;
  other.set_thingid(32);
  auto quiet = New(other, agent_ctx_, service_, FastTimings());
  devices_.push_back(quiet);
  ASSERT_TRUE(
      quiet->SaveConfiguration(MakeConfig(32, second.value->Host(), second.value->Port())).value);
  quiet->SaveProperty(MakeProperty(32, "alarm"));
  ASSERT_FALSE(quiet->Connect());
  ASSERT_TRUE(broker_->WaitForLog("mn/data (QoS 1)", kWait));
  ASSERT_TRUE(second.value->WaitForLog("mn/alarm (QoS 1)", kWait));

  auto hostile_sim = SimulatedDevice::Connect(broker_->Uri());
  auto quiet_sim = SimulatedDevice::Connect(second.value->Uri());
  ASSERT_TRUE(hostile_sim && quiet_sim);

  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += "{\"a\":";
  std::string big = "{\"samples\":[";
  for (int i = 0; i < 300000; ++i) big += (i ? "," : "") + std::to_string(i % 1000);
  big += "]}";
  const std::vector<std::string> hostile_payloads = {
      deep, big, std::string(1 << 20, '['), "\xff\xfe", deep + "1", big.substr(0, big.size() / 2)};
  int quiet_sent = 0;
  for (const auto& payload : hostile_payloads) {
    hostile_sim->Publish("mn/data", payload);
    quiet_sim->Publish("mn/alarm", R"({"n":)" + std::to_string(quiet_sent++) + "}");
  }
  hostile_sim->Publish("mn/data", R"({"done":true})");

  // The valid big document and the final one from the hostile device, every quiet document.
  ASSERT_TRUE(service_->WaitForValues(2 + quiet_sent, kWait));
  size_t hostile_values = 0, quiet_values = 0;
  for (const auto& v : service_->Values()) (v.thing_id == 31 ? hostile_values : quiet_values)++;
  EXPECT_EQ(hostile_values, 2u);
  EXPECT_EQ(quiet_values, static_cast<size_t>(quiet_sent));
  quiet->Disconnect();
  hostile->Disconnect();
  // Written once at the first, then once more with the number since, when the relay ended.
  EXPECT_EQ(log_->Count({"Incoming message error", R"("thing-id": 31)", R"("count": 1)"}), 1u);
  EXPECT_EQ(log_->Count({"Incoming message error", R"("thing-id": 31)",
                         "\"count\": " + std::to_string(hostile_payloads.size() - 2)}),
            1u);
}

}  // namespace
}  // namespace tarnwell::device::testing
