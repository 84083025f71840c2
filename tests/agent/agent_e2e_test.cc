// The agent end to end: the real binary between the in-process test gateway and a real
// mosquitto broker with a simulated Tarnwell device on it.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common.pb.h"
#include "device/simulated_device.h"
#include "gateway/gateway.pb.h"
#include "protocol/protocol.h"
#include "support/child_process.h"
#include "support/commands.h"
#include "support/mosquitto_broker.h"
#include "support/test_gateway.h"

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using device::testing::SimulatedDevice;
using tarnwell::testing::ActionCmd;
using tarnwell::testing::ChildProcess;
using tarnwell::testing::ComStateCmd;
using tarnwell::testing::DeleteCmd;
using tarnwell::testing::EndpointCmd;
using tarnwell::testing::PropertyCmd;
using tarnwell::testing::ThingCmd;
using tarnwell::testing::ValueFromJson;

// Serves failure messages only, so a conversion error is ignored.
std::string Json(const google::protobuf::Message& m) {
  std::string out;
  (void)google::protobuf::util::MessageToJsonString(m, &out);
  return out;
}

class AgentEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = MosquittoBroker::Start();
    ASSERT_FALSE(b.err) << b.err;
    broker_ = std::move(b.value);
    device_ = SimulatedDevice::Connect(broker_->Uri(), [](const SimulatedDevice::Message& req) {
      auto doc = nlohmann::json::parse(req.payload);
      std::string base = req.topic.substr(0, req.topic.size() - std::string("/request").size());
      nlohmann::json answer = {{"id", doc["id"]}, {"answered", base}};
      if (doc.contains("params")) answer["echo"] = doc["params"];
      return std::vector<SimulatedDevice::Message>{{base + "/response", answer.dump()}};
    });
    ASSERT_NE(device_, nullptr);
    gw_ = TestGateway::Start();
    auto started = ChildProcess::Start(
        TARNWELL_BINARY, {"--id", "1", "--token", "tok", "--gateway", gw_->Address(), "--debug"});
    ASSERT_FALSE(started.err) << started.err;
    agent_ = std::move(started.value);
  }

  // Pushes the commands and waits until the agent has acknowledged all of them.
  std::vector<api::Ack> Send(const std::vector<gateway::AgentCommand>& cmds) {
    // Counted before the first push; an Ack arriving in between would otherwise land in the old
    // count and the wait would ask for one too many. Callers index the result by command, which
    // takes Acks in the order of the commands and none outstanding from earlier.
    size_t before = gw_->Acks().size();
    for (const auto& c : cmds) EXPECT_TRUE(gw_->Push(c));
    EXPECT_TRUE(gw_->WaitForAcks(before + cmds.size(), 20s)) << agent_->Out();
    auto acks = gw_->Acks();
    return std::vector<api::Ack>(acks.begin() + before, acks.end());
  }

  // Declares thing 1 with its configuration and the "data" property, connects it while the
  // gateway is initialising and declares the communication ready.
  void DeclareAndConnect() {
    for (const auto& ack :
         Send({ComStateCmd(gateway::ComState::INITIALIZE), ThingCmd(1),
               EndpointCmd(1, broker_->Port()), PropertyCmd(1, "data"),
               ActionCmd(1, "connect", "c1"), ComStateCmd(gateway::ComState::READY)})) {
      EXPECT_EQ(ack.status(), api::SUCCESS) << ack.msg();
    }
  }

  // The thing states the gateway received, as "status/reason".
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const auto& call : gw_->Calls(GatewayMethod::kSendEventTrigger)) {
      const auto& t = call.Request<gateway::Trigger>();
      api::ValueUpdated v;
      v.ParseFromString(t.value());
      const auto& f = v.value().struct_value().fields();
      out.push_back(f.at("status").string_value() + "/" + f.at("reason").string_value());
    }
    return out;
  }
  bool WaitForState(const std::string& state, size_t from = 0) {
    for (int i = 0; i < 500; ++i) {
      auto s = States();
      if (std::find(s.begin() + std::min(from, s.size()), s.end(), state) != s.end()) return true;
      gw_->WaitForCalls(GatewayMethod::kSendEventTrigger, s.size() + 1, 50ms);
    }
    return false;
  }

  // The action response with this action id, once it has arrived.
  std::optional<api::ActionExecuted> Response(const std::string& action_id) {
    for (int i = 0; i < 300; ++i) {
      auto calls = gw_->Calls(GatewayMethod::kSendActionResponse);
      for (const auto& call : calls) {
        api::ActionExecuted e;
        e.ParseFromString(call.Request<gateway::ActionResponse>().actionexecuted());
        if (e.action_id() == action_id) return e;
      }
      gw_->WaitForCalls(GatewayMethod::kSendActionResponse, calls.size() + 1, 50ms);
    }
    return std::nullopt;
  }

  // Publishes a document on "mn/data" and waits until it reaches the gateway as the READ
  // delta of property "data" of thing 1.
  void ExpectRelayed(const std::string& doc) {
    google::protobuf::Struct want;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(doc, &want).ok());
    size_t before = gw_->Calls(GatewayMethod::kSendValueUpdate).size();
    device_->Publish("mn/data", doc);
    ASSERT_TRUE(gw_->WaitForCalls(GatewayMethod::kSendValueUpdate, before + 1, 10s))
        << agent_->Out();
    const auto& update =
        gw_->Calls(GatewayMethod::kSendValueUpdate)[before].Request<gateway::Update>();
    ASSERT_EQ(update.deltas_size(), 1);
    const auto& delta = update.deltas(0);
    EXPECT_EQ(delta.id().thingid(), 1u);
    EXPECT_EQ(delta.id().name(), "data");
    EXPECT_EQ(delta.type(), gateway::Delta::READ);
    api::ValueUpdated v;
    ASSERT_TRUE(v.ParseFromString(delta.value()));
    EXPECT_GT(v.timestamp(), 0);
    EXPECT_TRUE(protocol::Equal(v.value().struct_value(), want)) << Json(v.value());
  }

  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<SimulatedDevice> device_;
  std::unique_ptr<TestGateway> gw_;
  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(AgentEndToEndTest, CommandsEventsActionsAndAStreamRestart) {
  ASSERT_TRUE(gw_->WaitForAcks(1, 20s)) << agent_->Out();  // the opening Ack
  EXPECT_EQ(MetadataValue(gw_->StreamMetadata(1), "type"), "osrik.tarnwell");
  DeclareAndConnect();
  ASSERT_TRUE(WaitForState("online/Connected")) << agent_->Out();
  EXPECT_EQ(States().front(), "offline/Device was received and registered by the agent");

  // The road of one event.
  ExpectRelayed(R"({"machine":"press-1","temperature":21.5,"axes":[1,2]})");

  // Request/response actions answered with the device's document.
  ASSERT_EQ(Send({ActionCmd(1, "allData", "a1")})[0].status(), api::SUCCESS);
  auto all_data = Response("a1");
  ASSERT_TRUE(all_data);
  EXPECT_EQ(all_data->status(), api::SUCCESS);
  EXPECT_EQ(all_data->output().struct_value().fields().at("answered").string_value(), "mn/allData");
  EXPECT_EQ(all_data->output().struct_value().fields().at("id").string_value().size(), 16u);

  ASSERT_EQ(Send({ActionCmd(1, "control", "a2",
                            ValueFromJson(R"({"params":{"0":{"speed":3},"1":{"on":true}}})"))})[0]
                .status(),
            api::SUCCESS);
  auto control = Response("a2");
  ASSERT_TRUE(control);
  google::protobuf::Value params;
  ASSERT_TRUE(
      google::protobuf::util::JsonStringToMessage(R"({"0":{"speed":3},"1":{"on":true}})", &params)
          .ok());
  EXPECT_TRUE(protocol::Equal(control->output().struct_value().fields().at("echo"), params))
      << Json(control->output());

  // The road of one command: a changed configuration reconnects the connected device.
  size_t states_before = States().size();
  auto ack = Send({EndpointCmd(1, broker_->Port(), "2")});
  EXPECT_EQ(ack[0].status(), api::SUCCESS) << ack[0].msg();
  ASSERT_TRUE(WaitForState("online/Configuration applied", states_before)) << agent_->Out();
  EXPECT_TRUE(WaitForState("warning/Applying new configuration", states_before));
  ExpectRelayed(R"({"after":"reconfiguration"})");

  // Failures answer the command with FAILURE and the reason.
  ack = Send({ActionCmd(99, "allData", "a3")});
  EXPECT_EQ(ack[0].status(), api::FAILURE);
  EXPECT_EQ(ack[0].msg(), "error handling action: device with id 99 does not exist in this agent");

  // The gateway restarts the stream: the agent closes, reconnects and is declared again.
  ASSERT_TRUE(gw_->EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway restarting")));
  ASSERT_TRUE(agent_->WaitForLine("\tRestart\t", 15s)) << agent_->Out();
  ASSERT_TRUE(gw_->WaitForStreams(2, 20s)) << agent_->Out();
  ASSERT_TRUE(agent_->WaitForLine("\tConnected to the gateway\t", 15s));
  states_before = States().size();
  DeclareAndConnect();
  ASSERT_TRUE(WaitForState("online/Connected", states_before)) << agent_->Out();
  ExpectRelayed(R"({"stream":2})");

  // A deleted thing is gone for later commands.
  ack = Send({DeleteCmd(1), EndpointCmd(1, broker_->Port())});
  EXPECT_EQ(ack[0].status(), api::SUCCESS) << ack[0].msg();
  EXPECT_EQ(ack[1].status(), api::FAILURE);
  EXPECT_EQ(ack[1].msg(),
            "error handling configuration: device with id 1 does not exist in this agent");

  EXPECT_EQ(agent_->Stop(), 0);
  std::string log = agent_->Out();
  EXPECT_NE(log.find("\tinfo\tExiting"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok\""), std::string::npos);  // the token never reaches the log
}

}  // namespace
}  // namespace tarnwell
