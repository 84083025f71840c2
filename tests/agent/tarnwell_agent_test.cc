#include "agent/tarnwell_agent.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "support/fake_broker.h"
#include "framework/wot/properties/errors.h"
#include "support/recording_service.h"

namespace tarnwell::agent {
namespace {

using testing::RecordingService;

gateway::Thing MakeThing(uint64_t id) {
  gateway::Thing t;
  t.mutable_id()->set_thingid(id);
  return t;
}

// JSON that does not parse marks the test as failed, but the message is still returned, because
// EXPECT does not leave the function.
gateway::Config MakeConfig(uint64_t id, const std::string& json) {
  gateway::Config c;
  c.mutable_id()->set_thingid(id);
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, c.mutable_value()).ok());
  return c;
}

gateway::Action MakeAction(uint64_t id, const std::string& name, const std::string& action_id,
                           const std::string& input_json = "") {
  gateway::Action a;
  a.mutable_id()->set_thingid(id);
  a.mutable_id()->set_name(name);
  a.mutable_request()->set_action_id(action_id);
  if (!input_json.empty()) {
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(input_json,
                                                            a.mutable_request()->mutable_input())
                    .ok());
  }
  return a;
}

class TarnwellAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ctx_ = Context::WithCancel(Context::Background());
    ASSERT_FALSE(agent_->Initialize(run_ctx_, service_));
  }
  void TearDown() override {
    EXPECT_FALSE(agent_->Close());
    run_ctx_.Cancel();
  }

  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>();
  std::shared_ptr<TarnwellAgent> agent_ = New("00000000-0000-0000-0000-000000000000");
  Context run_ctx_;
};

TEST_F(TarnwellAgentTest, NewThingIsRegisteredOfflineOnceAndThenOnlyUpdated) {
  ASSERT_FALSE(agent_->HandleThing(MakeThing(5)));
  // Same id with a new attribute: a change to a known thing, which must not be reported as a
  // second registration.
  gateway::Thing again = MakeThing(5);
  (*again.mutable_attributes()->mutable_fields())["site"].set_string_value("hall 2");
  ASSERT_FALSE(agent_->HandleThing(again));

  auto states = service_->States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].thing_id, 5u);
  EXPECT_EQ(states[0].status, "offline");
  EXPECT_EQ(states[0].reason, "Device was received and registered by the agent");
}

TEST_F(TarnwellAgentTest, CommandsForUnknownThingNameTheThing) {
  gateway::Property prop;
  prop.mutable_id()->set_thingid(42);
  prop.mutable_id()->set_name("data");
  gateway::Delete del;
  del.mutable_id()->set_thingid(42);

  // The handlers run while this array is built and the loop only compares texts, for example
  // "error handling delete: device with id 42 does not exist in this agent".
  struct Case {
    const char* what;
    Error err;
  } cases[] = {
      {"configuration",
       agent_->HandleConfiguration(MakeConfig(42, R"({"endpoint":{"address":"h","port":1}})"))},
      {"property", agent_->HandleProperty(prop)},
      {"delete", agent_->HandleDelete(del)},
      {"action", agent_->HandleAction(MakeAction(42, "connect", "a1"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), std::string("error handling ") + c.what +
                                ": device with id 42 does not exist in this agent");
  }
  // Even the "connect" action sends no response when its device is unknown; the error is only
  // returned to the caller.
  EXPECT_TRUE(service_->Actions().empty());
  EXPECT_TRUE(service_->States().empty());
}

TEST_F(TarnwellAgentTest, WritesAreNotSupported) {
  // The thing is registered first, so the refusal below is due to the kind of message and not to
  // an unknown id.
  ASSERT_FALSE(agent_->HandleThing(MakeThing(1)));
  gateway::Write w;
  w.mutable_id()->set_thingid(1);
  w.mutable_id()->set_name("data");
  EXPECT_EQ(agent_->HandleWrite(w).Text(), "this method is not supported for this agent");
}

TEST_F(TarnwellAgentTest, PropertyDeletionRefusedThingDeletionRemovesDevice) {
  ASSERT_FALSE(agent_->HandleThing(MakeThing(3)));
  gateway::Property prop;
  prop.mutable_id()->set_thingid(3);
  prop.mutable_id()->set_name("data");
  ASSERT_FALSE(agent_->HandleProperty(prop));
  ASSERT_FALSE(agent_->HandleProperty(prop));  // an equal property again is a success

  gateway::Delete del_prop;
  del_prop.mutable_id()->set_thingid(3);
  del_prop.mutable_id()->set_name("data");
  EXPECT_TRUE(agent_->HandleDelete(del_prop).Is(properties::ErrPropDeletionNotAllowed));

  gateway::Delete del_thing;
  del_thing.mutable_id()->set_thingid(3);
  EXPECT_FALSE(agent_->HandleDelete(del_thing));
  EXPECT_EQ(
      agent_->HandleConfiguration(MakeConfig(3, R"({"endpoint":{"address":"h","port":1}})")).Text(),
      "error handling configuration: device with id 3 does not exist in this agent");
}

TEST_F(TarnwellAgentTest, ConfigurationErrorsPassThroughAndChangesWithoutConnectReportNothing) {
  ASSERT_FALSE(agent_->HandleThing(MakeThing(9)));
  // The device exists, so the error is about the content and arrives without the "error handling
  // configuration" prefix used for unknown devices.
  EXPECT_EQ(agent_->HandleConfiguration(MakeConfig(9, R"({"sdkVersion":"1"})")).Text(),
            "invalid configuration: 'endpoint' is missing");

  gateway::ComState ready;
  ready.set_status(gateway::ComState::READY);
  ASSERT_FALSE(agent_->HandleComState(ready));
  // Never connected by an action: stored without reconnecting, no state report.
  EXPECT_FALSE(agent_->HandleConfiguration(
      MakeConfig(9, R"({"endpoint":{"address":"127.0.0.1","port":1}})")));
  // Only the port differs, 2 instead of 1, so this is a real change and not a repeat of an equal
  // configuration.
  EXPECT_FALSE(agent_->HandleConfiguration(
      MakeConfig(9, R"({"endpoint":{"address":"127.0.0.1","port":2}})")));
  EXPECT_EQ(service_->States().size(), 1u);  // only the registration
}

TEST_F(TarnwellAgentTest, ActionsOnADisconnectedDevice) {
  ASSERT_FALSE(agent_->HandleThing(MakeThing(7)));

  // Unknown names (letter case counts) send no response.
  EXPECT_EQ(agent_->HandleAction(MakeAction(7, "CONNECT", "a0")).Text(),
            "action CONNECT is not supported");
  EXPECT_TRUE(service_->Actions().empty());

  // A request action needs a connected device.
  EXPECT_EQ(agent_->HandleAction(MakeAction(7, "allData", "a1")).Text(), "device not connected");

  // Disconnecting a never-connected device succeeds and echoes the input.
  EXPECT_FALSE(agent_->HandleAction(MakeAction(7, "disconnect", "a2", R"({"why":"test"})")));
  // Without input the output stays absent.
  EXPECT_FALSE(agent_->HandleAction(MakeAction(7, "disconnect", "a3")));

  // "connect" without a configuration fails, reports "error" and still sets the reconnect flag.
  EXPECT_EQ(agent_->HandleAction(MakeAction(7, "connect", "a4")).Text(), "configuration not found");

  // Entries follow the order of the calls. The refused a0 left none, so a1 is at index 0, followed
  // by a2, a3 and a4.
  auto actions = service_->Actions();
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[0].action, "allData");
  EXPECT_EQ(actions[0].executed.action_id(), "a1");
  EXPECT_EQ(actions[0].executed.status(), api::FAILURE);
  // For a failed action the output carries the same text that the handler returned.
  EXPECT_EQ(actions[0].executed.output().string_value(), "device not connected");

  EXPECT_EQ(actions[1].executed.status(), api::SUCCESS);
  EXPECT_EQ(actions[1].executed.output().struct_value().fields().at("why").string_value(), "test");

  EXPECT_EQ(actions[2].executed.status(), api::SUCCESS);
  EXPECT_FALSE(actions[2].executed.has_output());

  EXPECT_EQ(actions[3].executed.status(), api::FAILURE);
  EXPECT_EQ(actions[3].executed.output().string_value(), "configuration not found");

  auto states = service_->States();
  // The failed "allData" adds no state. The four are one from HandleThing, one from each of the
  // two disconnects and one from the failed connect.
  ASSERT_EQ(states.size(), 4u);  // registered, offline, offline, error
  EXPECT_EQ(states[1].status, "offline");
  EXPECT_EQ(states[1].reason, "Disconnected");
  EXPECT_EQ(states[3].status, "error");
  EXPECT_EQ(states[3].reason, "configuration not found");
}

TEST_F(TarnwellAgentTest, CloseDropsTheStoreAndInitializeStartsEmpty) {
  ASSERT_FALSE(agent_->HandleThing(MakeThing(11)));
  ASSERT_FALSE(agent_->HandleThing(MakeThing(12)));
  EXPECT_FALSE(agent_->Close());  // never-connected devices disconnect cleanly
  // Close must leave the caller's context running; ending it is up to its owner.
  EXPECT_TRUE(run_ctx_.Done() == false);

  Context next = Context::WithCancel(Context::Background());
  // A closed agent can be started again with a new context. Thing 11 belongs to the earlier run,
  // so it has to be unknown now.
  ASSERT_FALSE(agent_->Initialize(next, service_));
  EXPECT_EQ(agent_->HandleConfiguration(MakeConfig(11, R"({"endpoint":{"address":"h","port":1}})"))
                .Text(),
            "error handling configuration: device with id 11 does not exist in this agent");
  // TearDown cancels only run_ctx_, so this context has to be ended here.
  next.Cancel();
}

// The end of the run while a "connect" waits for a broker that accepts TCP and never answers:
// the connect gives up at once instead of sitting out its 30 s, and Close does not wait for it.
// (The bound below only shows the hang; it is far under the connect time-out.)
TEST_F(TarnwellAgentTest, EndOfRunCancelsAHangingDeviceConnect) {
  using namespace std::chrono_literals;
  testing::FakeBroker broker(testing::FakeBroker::Mode::kSilent);
  ASSERT_FALSE(agent_->HandleThing(MakeThing(8)));
  ASSERT_FALSE(agent_->HandleConfiguration(MakeConfig(
      8, R"({"endpoint":{"address":"127.0.0.1","port":)" + std::to_string(broker.Port()) + "}}")));
  auto action = std::async(std::launch::async,
                           [&] { return agent_->HandleAction(MakeAction(8, "connect", "a1")); });
  ASSERT_TRUE(broker.WaitForConnects(1, 15s));  // the CONNECT is out and will never be answered

  run_ctx_.Cancel();  // the supervisor's order: the run context first, then Close
  EXPECT_FALSE(agent_->Close());
  ASSERT_EQ(action.wait_for(15s), std::future_status::ready)
      << "connect still waiting after the run ended";
  Error err = action.get();
  EXPECT_EQ(err.Text(), "connection canceled");
  auto actions = service_->Actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].executed.status(), api::FAILURE);
}

}  // namespace
}  // namespace tarnwell::agent
