// Request/response exchanges with the device (PassiveRequest).

#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/device_fixture.h"
#include "device/simulated_device.h"
#include "protocol/equality.h"

namespace tarnwell::device::testing {
namespace {

using RequestTest = BrokerTest;
using Message = SimulatedDevice::Message;

std::string IdOf(const std::string& request) {
  return nlohmann::json::parse(request).at("id").get<std::string>();
}
std::string ResponseTopicOf(const std::string& request_topic) {
  return request_topic.substr(0, request_topic.size() - std::string("/request").size()) +
         "/response";
}

// Answers every request with the given document plus the request's id.
SimulatedDevice::Answer AnswerWith(std::string doc) {
  // The document is captured by copy because the function runs later on Paho's thread, after this
  // call has returned. It is parsed anew for each request, and an "id" already in it is
  // overwritten.
  return [doc](const Message& request) {
    auto answer = nlohmann::json::parse(doc);
    answer["id"] = IdOf(request.payload);
    return std::vector<Message>{{ResponseTopicOf(request.topic), answer.dump()}};
  };
}

// Runs two exchanges on one connection. The first checks the request text and the returned answer
// in full, the second that the id is not reused.
TEST_F(RequestTest, AllDataSendsTheRequestDocumentAndReturnsTheAnswerWhole) {
  auto device = NewDevice(41);
  ConnectAndWaitOnline(*device);
  auto sim = SimulatedDevice::Connect(broker_->Uri(),
                                      AnswerWith(R"({"values":{"t1":21.5},"status":"ok"})"));
  ASSERT_TRUE(sim);

  auto got = device->PassiveRequest("allData", nullptr);
  ASSERT_FALSE(got.err) << got.err;
  auto requests = sim->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].topic, "mn/allData/request");
  EXPECT_TRUE(IsToken16(IdOf(requests[0].payload)));
  // Compares text, not parsed JSON, which also fixes the alphabetical key order, the absence of
  // spaces and the empty "params" object sent when there is no input.
  EXPECT_EQ(requests[0].payload,
            R"({"id":")" + IdOf(requests[0].payload) + R"(","params":{},"version":"2.1"})");
  ASSERT_EQ(got.value.kind_case(), google::protobuf::Value::kStructValue);
  // PassiveRequest leaves the "id" in the answer it returns, so the expected struct needs the id
  // of this very request.
  auto want = Json(R"({"values":{"t1":21.5},"status":"ok"})");
  (*want.mutable_fields())["id"].set_string_value(IdOf(requests[0].payload));
  EXPECT_TRUE(protocol::Equal(got.value.struct_value(), want));

  // Every exchange draws a new id; the response subscription lives only during the exchange.
  auto again = device->PassiveRequest("plcStatus", nullptr);
  ASSERT_FALSE(again.err) << again.err;
  requests = sim->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].topic, "mn/plcStatus/request");
  EXPECT_NE(IdOf(requests[0].payload), IdOf(requests[1].payload));
  EXPECT_TRUE(broker_->WaitForLog("Received UNSUBSCRIBE", kWait));
}

// With no sdkVersion in the configuration the "version" key stays in the request with an empty
// string; it is not left out.
TEST_F(RequestTest, DeviceConfiguredWithoutSdkVersionSendsAnEmptyVersion) {
  auto device = NewDevice(42, {}, FastTimings(), std::nullopt);
  ConnectAndWaitOnline(*device);
  auto sim = SimulatedDevice::Connect(broker_->Uri(), AnswerWith("{}"));
  ASSERT_TRUE(sim);
  ASSERT_FALSE(device->PassiveRequest("plcStatus", nullptr).err);
  const std::string payload = sim->Requests().at(0).payload;
  EXPECT_TRUE(IsToken16(IdOf(payload)));
  EXPECT_EQ(payload, R"({"id":")" + IdOf(payload) + R"(","params":{},"version":""})");
}

// The caller's own fields pass through, such as "note", but its "id" and "version" do not:
// "caller" gives way to a fresh token and "9" to "2.1".
TEST_F(RequestTest, ControlSendsTheInputWithIdAndVersion) {
  auto device = NewDevice(43);
  ConnectAndWaitOnline(*device);
  auto sim = SimulatedDevice::Connect(broker_->Uri(), AnswerWith(R"({"applied":true})"));
  ASSERT_TRUE(sim);
  google::protobuf::Value input;
  *input.mutable_struct_value() = Json(
      R"({"params":{"plc":"p1","values":{"speed":3,"mode":"auto"}},"note":"x","id":"caller","version":"9"})");

  auto got = device->PassiveRequest("control", &input);
  ASSERT_FALSE(got.err) << got.err;
  EXPECT_TRUE(got.value.struct_value().fields().at("applied").bool_value());
  const auto request = sim->Requests().at(0);
  EXPECT_EQ(request.topic, "mn/control/request");
  const std::string id = IdOf(request.payload);
  EXPECT_TRUE(IsToken16(id));
  // Sorting applies to nested objects too: the input has "speed" before "mode", the request has
  // them the other way round.
  EXPECT_EQ(
      request.payload,
      R"({"id":")" + id +
          R"(","note":"x","params":{"plc":"p1","values":{"mode":"auto","speed":3}},"version":"2.1"})");
}

TEST_F(RequestTest, RefusedRequestsPublishNothing) {
  auto device = NewDevice(44);
  ConnectAndWaitOnline(*device);
  auto sim = SimulatedDevice::Connect(broker_->Uri(), AnswerWith("{}"));
  ASSERT_TRUE(sim);
  google::protobuf::Value no_params;
  *no_params.mutable_struct_value() = Json(R"({"values":[1]})");
  EXPECT_EQ(device->PassiveRequest("control", &no_params).err.Text(), "missing request params");
  EXPECT_EQ(device->PassiveRequest("control", nullptr).err.Text(), "missing input request");
  EXPECT_EQ(device->PassiveRequest("connect", nullptr).err.Text(), "invalid request");
  // The device's first request is the one that follows.
  ASSERT_FALSE(device->PassiveRequest("allData", nullptr).err);
  ASSERT_EQ(sim->Requests().size(), 1u);
  EXPECT_EQ(sim->Requests()[0].topic, "mn/allData/request");
}

TEST_F(RequestTest, AnswersWithOtherIdsOrNotDecodableAreIgnored) {
  Timings timings = FastTimings();
  // No answer below ends the exchange, so PassiveRequest returns when this time is up. It bounds
  // the length of the test and must still leave room for the four answers to arrive.
  timings.request_timeout = 1500ms;
  auto device = NewDevice(45, {}, timings);
  ConnectAndWaitOnline(*device);
  auto sim = SimulatedDevice::Connect(broker_->Uri(), [](const Message& request) {
    const std::string topic = ResponseTopicOf(request.topic);
    // Four ways to miss: a well-formed id of another exchange, text that is not JSON, no id, and
    // an id that is a number instead of a string.
    return std::vector<Message>{{topic, R"({"id":"0000000000000000","wrong":1})"},
                                {topic, "not json"},
                                {topic, R"({"noid":true})"},
                                {topic, R"({"id":7})"}};
  });
  ASSERT_TRUE(sim);
  auto got = device->PassiveRequest("allData", nullptr);
  EXPECT_EQ(got.err.Text(), "response not received");
  EXPECT_EQ(got.value.kind_case(), google::protobuf::Value::KIND_NOT_SET);
  EXPECT_TRUE(broker_->WaitForLog("Received UNSUBSCRIBE", kWait));
}

// The broken answer comes first to show that it does not end the exchange. Two answers with the
// right id follow, and the result must be the one with "n" equal to 1.
TEST_F(RequestTest, FirstMatchingAnswerWinsAfterIgnoredOnes) {
  auto device = NewDevice(46, {"data"});
  ConnectAndWaitOnline(*device);
  auto sim = SimulatedDevice::Connect(broker_->Uri(), [](const Message& request) {
    const std::string topic = ResponseTopicOf(request.topic);
    const std::string id = IdOf(request.payload);
    return std::vector<Message>{{topic, "{broken"},
                                {topic, R"({"id":")" + id + R"(","n":1})"},
                                {topic, R"({"id":")" + id + R"(","n":2})"}};
  });
  ASSERT_TRUE(sim);
  auto got = device->PassiveRequest("plcStatus", nullptr);
  ASSERT_FALSE(got.err) << got.err;
  EXPECT_EQ(got.value.struct_value().fields().at("n").number_value(), 1);
  // The second answer did not hold up the client: relaying goes on.
  ASSERT_TRUE(broker_->WaitForLog("mn/data (QoS 1)", kWait));
  sim->Publish("mn/data", R"({"after":true})");
  ASSERT_TRUE(service_->WaitForValues(1, kWait));
  EXPECT_EQ(service_->Values()[0].name, "data");
}

TEST_F(RequestTest, LostConnectionEndsTheExchangeAtOnce) {
  Timings timings = FastTimings();
  timings.request_timeout = 1h;  // only the loss can end this exchange within the test
  auto device = NewDevice(47, {}, timings);
  ConnectAndWaitOnline(*device);
  auto sim = SimulatedDevice::Connect(broker_->Uri());
  ASSERT_TRUE(sim);
  auto pending =
      std::async(std::launch::async, [&] { return device->PassiveRequest("allData", nullptr); });
  ASSERT_TRUE(sim->WaitForRequests(1, kWait));
  sim.reset();
  broker_->Stop();
  auto got = pending.get();
  EXPECT_EQ(got.err.Text(), "response not received");
  EXPECT_TRUE(device->IsConnected());  // reconnecting
  device->Disconnect();
}

TEST_F(RequestTest, DisconnectEndsTheExchangeAtOnce) {
  Timings timings = FastTimings();
  timings.request_timeout = 1h;
  auto device = NewDevice(48, {}, timings);
  ConnectAndWaitOnline(*device);
  auto sim = SimulatedDevice::Connect(broker_->Uri());
  ASSERT_TRUE(sim);
  auto pending =
      std::async(std::launch::async, [&] { return device->PassiveRequest("control", nullptr); });
  EXPECT_EQ(pending.get().err.Text(), "missing input request");
  google::protobuf::Value input;
  *input.mutable_struct_value() = Json(R"({"params":{}})");
  pending =
      std::async(std::launch::async, [&] { return device->PassiveRequest("control", &input); });
  ASSERT_TRUE(sim->WaitForRequests(1, kWait));
  device->Disconnect();
  EXPECT_EQ(pending.get().err.Text(), "response not received");
  EXPECT_FALSE(device->IsConnected());
}

}  // namespace
}  // namespace tarnwell::device::testing
