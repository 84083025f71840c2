#include "tools/gateway_sim/report_format.h"

#include <gtest/gtest.h>

namespace tarnwell::gatewaysim {
namespace {

google::protobuf::Value Number(double d) {
  google::protobuf::Value v;
  v.set_number_value(d);
  return v;
}

// Makes the bytes that a delta or a trigger carries as its value: a ValueUpdated, serialized
// inside the outer message.
std::string EncodedValueUpdated(int64_t ts, const google::protobuf::Value& v) {
  api::ValueUpdated vu;
  vu.set_timestamp(ts);
  *vu.mutable_value() = v;
  return vu.SerializeAsString();
}

TEST(ReportFormatTest, ValueUpdateDecodesEachDelta) {
  gateway::Update u;
  google::protobuf::Value doc;
  auto& fields = *doc.mutable_struct_value()->mutable_fields();
  fields["spindleSpeed"] = Number(1480.5);
  fields["partsProduced"] = Number(12);
  auto* d = u.add_deltas();
  d->mutable_id()->set_thingid(3);
  d->mutable_id()->set_name("data");
  d->set_type(gateway::Delta::READ);
  d->set_value(EncodedValueUpdated(1700000000123, doc));
  auto* bad = u.add_deltas();
  bad->mutable_id()->set_thingid(3);
  bad->mutable_id()->set_name("alarm");
  bad->set_value("\x0a\xff");  // a length running past the end

  Formatted f = FormatUpdate(u);
  EXPECT_EQ(f.line["kind"], "valueUpdate");
  ASSERT_EQ(f.line["deltas"].size(), 2u);
  const Json& first = f.line["deltas"][0];
  EXPECT_EQ(first["thing"], 3);
  EXPECT_EQ(first["property"], "data");
  EXPECT_EQ(first["type"], "READ");
  EXPECT_EQ(first["timestamp"], 1700000000123);
  EXPECT_EQ(first["value"]["spindleSpeed"], 1480.5);
  EXPECT_EQ(first["value"]["partsProduced"].dump(), "12");  // whole numbers print without ".0"
  const Json& second = f.line["deltas"][1];
  EXPECT_TRUE(second.contains("decodeError"));
  EXPECT_EQ(second["raw"], "0aff");
  ASSERT_EQ(f.observations.size(), 2u);
  EXPECT_EQ(f.observations[0].kind, Observation::Kind::kValue);
  EXPECT_EQ(f.observations[0].thing, 3u);
  EXPECT_EQ(f.observations[0].name, "data");
}

TEST(ReportFormatTest, ActionResponseDecodesActionExecuted) {
  gateway::ActionResponse r;
  r.mutable_id()->set_thingid(1);
  r.mutable_id()->set_name("allData");
  api::ActionExecuted ex;
  ex.set_action_id("act-7");
  ex.set_timestamp(42);
  ex.set_status(api::FAILURE);
  ex.mutable_output()->set_string_value("response not received");
  r.set_actionexecuted(ex.SerializeAsString());

  Formatted f = FormatActionResponse(r);
  EXPECT_EQ(f.line["kind"], "actionResponse");
  EXPECT_EQ(f.line["thing"], 1);
  EXPECT_EQ(f.line["action"], "allData");
  EXPECT_EQ(f.line["actionId"], "act-7");
  EXPECT_EQ(f.line["status"], "FAILURE");
  EXPECT_EQ(f.line["output"], "response not received");
  ASSERT_EQ(f.observations.size(), 1u);
  EXPECT_EQ(f.observations[0].kind, Observation::Kind::kActionResponse);
  EXPECT_EQ(f.observations[0].name, "allData");
}

TEST(ReportFormatTest, StateTriggerBecomesThingStateOtherTriggersEvents) {
  google::protobuf::Value state;
  auto& f = *state.mutable_struct_value()->mutable_fields();
  f["status"].set_string_value("online");
  f["reason"].set_string_value("MQTT connection established");
  gateway::Trigger t;
  t.mutable_id()->set_thingid(9);
  t.mutable_id()->set_name("state");
  t.set_value(EncodedValueUpdated(77, state));

  Formatted s = FormatTrigger(t);
  EXPECT_EQ(s.line["kind"], "thingState");
  EXPECT_EQ(s.line["thing"], 9);
  EXPECT_EQ(s.line["status"], "online");
  EXPECT_EQ(s.line["reason"], "MQTT connection established");
  EXPECT_EQ(s.line["timestamp"], 77);
  ASSERT_EQ(s.observations.size(), 1u);
  EXPECT_EQ(s.observations[0].kind, Observation::Kind::kState);
  EXPECT_EQ(s.observations[0].name, "online");

  t.mutable_id()->set_name("overheated");
  t.set_value(EncodedValueUpdated(78, Number(91)));
  Formatted e = FormatTrigger(t);
  EXPECT_EQ(e.line["kind"], "event");
  EXPECT_EQ(e.line["event"], "overheated");
  EXPECT_EQ(e.line["value"], 91);
  EXPECT_EQ(e.observations[0].kind, Observation::Kind::kEvent);
}

TEST(ReportFormatTest, CommandsAndAcksShowWhatTheyAddress) {
  gateway::AgentCommand c;
  c.mutable_action()->mutable_id()->set_thingid(2);
  c.mutable_action()->mutable_id()->set_name("control");
  c.mutable_action()->mutable_request()->set_action_id("act-1");
  (*c.mutable_action()
        ->mutable_request()
        ->mutable_input()
        ->mutable_struct_value()
        ->mutable_fields())["params"] = Number(1);
  Json cmd = FormatCommand(5, c);
  EXPECT_EQ(cmd["kind"], "command");
  EXPECT_EQ(cmd["seq"], 5);
  EXPECT_EQ(cmd["type"], "action");
  EXPECT_EQ(cmd["thing"], 2);
  EXPECT_EQ(cmd["name"], "control");
  EXPECT_EQ(cmd["body"]["actionId"], "act-1");
  EXPECT_EQ(cmd["body"]["input"]["params"], 1);

  api::Ack ack;
  ack.set_status(api::FAILURE);
  ack.set_msg("missing request params");
  // The command passed along supplies type and name, which the Ack itself does not hold. With an
  // expected status given, the line also says whether it was met: FAILURE against SUCCESS gives
  // false.
  Json a = FormatAck(5, ack, &c, api::SUCCESS);
  EXPECT_EQ(a["seq"], 5);
  EXPECT_EQ(a["type"], "action");
  EXPECT_EQ(a["name"], "control");
  EXPECT_EQ(a["status"], "FAILURE");
  EXPECT_EQ(a["msg"], "missing request params");
  EXPECT_EQ(a["expected"], "SUCCESS");
  EXPECT_EQ(a["asExpected"], false);

  // An opening Ack has no sequence number, no command and no expectation. An Ack with nothing set
  // reads as UNKNOWN, the enum's zero value.
  Json opening = FormatAck(std::nullopt, api::Ack(), nullptr, std::nullopt);
  EXPECT_EQ(opening["opening"], true);
  EXPECT_EQ(opening["status"], "UNKNOWN");
  // Left out and not false, so a reader can tell "nothing was expected" from "not as expected".
  EXPECT_FALSE(opening.contains("asExpected"));
}

}  // namespace
}  // namespace tarnwell::gatewaysim
