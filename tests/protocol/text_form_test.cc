// The one-line text form of gateway messages.

#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"
#include "protocol/text_form.h"
#include "protocol/message_cases.h"

namespace tarnwell::protocol {
namespace {

using google::protobuf::Message;
using google::protobuf::Value;
using test_cases::kNan;
using test_cases::Make;

// One row of a table. make builds the message only when the loop reaches the row, want is the
// whole expected text, compared exactly, and name merely labels a failure.
struct TextCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  const char* want;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// Fills an ID in place. Callers pass mutable_id(), which also creates the submessage, so even
// thing 0 with an empty name prints as &ID{...}, while an id never touched prints as nil.
void SetId(api::ID* id, uint64_t thing, const char* name) {
  id->set_thingid(thing);
  id->set_name(name);
}

TEST(TextFormTest, WritesEachKindOfField) {
  // The expected texts share one shape: an ampersand and the type name, then each field as
  // Name:value followed by a comma, the last field included. Unset scalars are written out with
  // their defaults, so an empty ID still gives ThingId:0 and an empty Name.
  const TextCase cases[] = {
      {"id", Make<api::ID>([](auto& id) { SetId(&id, 5, "temperature"); }),
       "&ID{ThingId:5,Name:temperature,}"},
      {"defaults", Make<api::ID>([](auto&) {}), "&ID{ThingId:0,Name:,}"},
      {"strings as they are", Make<api::Ack>([](auto& a) {
         a.set_status(api::FAILURE);
         a.set_msg("property 'x' not found, {really}");
       }),
       "&Ack{Status:FAILURE,Msg:property 'x' not found, {really},}"},
      {"bytes as decimal values",
       Make<gateway::Trigger>([](auto& t) { t.set_value(std::string("\x0a\x02\x08\x01", 4)); }),
       "&Trigger{Id:nil,Value:[10 2 8 1],}"},
      {"high bytes unsigned", Make<gateway::ActionResponse>([](auto& r) {
         // The length is passed because the literal holds a zero byte: built from the pointer
         // alone, the string would stop there and the 0 after 255 would be lost. A signed char
         // would turn the first byte into -1.
         r.set_actionexecuted(std::string("\xff\x00", 2));
       }),
       "&ActionResponse{Id:nil,ActionExecuted:[255 0],}"},
      {"enum without a name by number", Make<gateway::ComState>([](auto& s) {
         // A number without a name in the enum falls back to its digits, Status:7, where the
         // FAILURE row above prints a name.
         s.set_status(static_cast<gateway::ComState::ComStatus>(7));
       }),
       "&ComState{Status:7,Msg:,}"},
      {"underscores removed", Make<api::ActionExecuted>([](auto& a) {
         // The underscore goes and the letter after it becomes a capital: action_id is written
         // ActionId.
         a.set_action_id("a-1");
         a.set_timestamp(-3);
         a.set_status(api::SUCCESS);
       }),
       "&ActionExecuted{ActionId:a-1,Timestamp:-3,Status:SUCCESS,Output:nil,}"},
      {"capitals kept", Make<api::Metadata>([](auto& m) {
         m.set_userid("u");
         // This is 2^64 - 1, the largest uint64; a detour through a signed type would print -1.
         // The generated setters are all lower case, but the text must keep the inner capitals of
         // UserID and AgentID.
         m.set_agentid(18446744073709551615u);
       }),
       "&Metadata{Timestamp:0,UserID:u,SenderID:,AgentID:18446744073709551615,}"},
      {"repeated strings", Make<gateway::Thing>([](auto& t) {
         SetId(t.mutable_id(), 1, "");
         // Repeated strings stand in brackets with one blank between them and no quotes, so "a"
         // and "b" give [a b]; with none added the field is [], not nil.
         t.add_type("a");
         t.add_type("b");
       }),
       "&Thing{Id:&ID{ThingId:1,Name:,},Type:[a b],Attributes:nil,}"},
      {"repeated messages", Make<gateway::Writes>([](auto& w) {
         auto* a = w.add_writes();
         SetId(a->mutable_id(), 1, "p");
         a->mutable_value()->set_number_value(21.5);
         // An element left empty keeps its place in the list and prints with both of its
         // submessages as nil.
         w.add_writes();
       }),
       "&Writes{Writes:[]*Write{&Write{Id:&ID{ThingId:1,Name:p,},Value:21.5,},&Write{Id:nil,Value:"
       "nil,},},}"},
      {"no repeated messages", Make<gateway::Update>([](auto&) {}), "&Update{Deltas:[]*Delta{},}"},
      {"oneof member",
       Make<gateway::AgentCommand>([](auto& c) { SetId(c.mutable_thing()->mutable_id(), 5, ""); }),
       "&AgentCommand{Data:&AgentCommand_Thing{Thing:&Thing{Id:&ID{ThingId:5,Name:,},Type:[],"
       "Attributes:nil,},},}"},
      {"oneof member with a multi-word name", Make<gateway::AgentCommand>([](auto& c) {
         // The wrapper's name joins the message and the member, AgentCommand_CommunicationStatus,
         // and the field inside it repeats the member's name with a capital first letter.
         c.mutable_communicationstatus()->set_status(gateway::ComState::READY);
       }),
       "&AgentCommand{Data:&AgentCommand_CommunicationStatus{CommunicationStatus:&ComState{Status:"
       "READY,Msg:,},},}"},
      {"no oneof member", Make<gateway::AgentCommand>([](auto&) {}), "&AgentCommand{Data:nil,}"},
      {"nested enum by name",
       Make<gateway::Delta>([](auto& d) { d.set_type(gateway::Delta::WROTE); }),
       "&Delta{Id:nil,Type:WROTE,Value:[],}"},
      {"action with its request", Make<gateway::Action>([](auto& a) {
         SetId(a.mutable_id(), 2, "allData");
         a.mutable_request()->set_action_id("x");
         // Input is quoted because it is a Value, written as JSON; ActionId, a plain string field,
         // is not.
         a.mutable_request()->mutable_input()->set_string_value("go");
       }),
       "&Action{Id:&ID{ThingId:2,Name:allData,},Request:&ActionRequested{ActionId:x,Timestamp:0,"
       "Input:\"go\",},}"},
  };
  for (const auto& c : cases) {
    // The message from make() is a temporary that lives until the end of this statement, long
    // enough for String to read it by reference.
    EXPECT_EQ(String(*c.make()), c.want) << c.name;
  }
}

TEST(TextFormTest, WritesStructAndValueAsCompactJsonWithSortedKeys) {
  const TextCase cases[] = {
      {"struct", Make<gateway::Config>([](auto& c) {
         // The keys go in as z, a, m, l and must come out as a, l, m, z: a protobuf map has no
         // order of its own, so without sorting the text could change between runs.
         auto& f = *c.mutable_value()->mutable_fields();
         f["z"].set_bool_value(true);
         f["a"].set_number_value(1);
         f["m"].set_null_value({});
         auto* l = f["l"].mutable_list_value();
         l->add_values()->set_string_value("x");
         // Asking for the struct is enough to select that kind, so the element prints as {}. A
         // Value with no kind selected prints as &Value{} instead.
         l->add_values()->mutable_struct_value();
       }),
       "&Config{Id:nil,Value:{\"a\":1,\"l\":[\"x\",{}],\"m\":null,\"z\":true},}"},
      {"empty struct", Make<gateway::Config>([](auto& c) { c.mutable_value(); }),
       "&Config{Id:nil,Value:{},}"},
      {"string escaped",
       Make<gateway::Write>([](auto& w) { w.mutable_value()->set_string_value("a\"b\\c\nd\x01"); }),
       "&Write{Id:nil,Value:\"a\\\"b\\\\c\\nd\\u0001\",}"},
      {"value with no kind", Make<gateway::Write>([](auto& w) { w.mutable_value(); }),
       "&Write{Id:nil,Value:&Value{},}"},
      {"numbers", Make<gateway::Property>([](auto& p) {
         // The three numbers cover the forms a double can take: 0.1 in its shortest digits, 1e21
         // with an exponent, and -1000000 still in plain digits.
         p.mutable_value()->set_number_value(0.1);
         p.mutable_maximum()->set_number_value(1e21);
         p.mutable_minimum()->set_number_value(-1000000);
       }),
       "&Property{Id:nil,Type:0,Value:0.1,Attributes:nil,Maximum:1e+21,Minimum:-1000000,}"},
      {"non-finite numbers", Make<gateway::Property>([](auto& p) {
         // JSON has no spelling for these, so the text uses the bare words NaN, +Inf and -Inf, the
         // plus sign included.
         p.mutable_value()->set_number_value(kNan);
         p.mutable_maximum()->set_number_value(kInf);
         p.mutable_minimum()->set_number_value(-kInf);
       }),
       "&Property{Id:nil,Type:0,Value:NaN,Attributes:nil,Maximum:+Inf,Minimum:-Inf,}"},
      {"a value on its own", Make<Value>([](auto& v) { v.set_number_value(2.5e-7); }), "2.5e-07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(*c.make()), c.want) << c.name;
  }
}

// A device's broker password must never reach a log line through a Config (or a command that
// carries one); other messages keep their "password" members as they are.
TEST(TextFormTest, HidesThePasswordOfADeviceConfiguration) {
  auto config = [](gateway::Config& c) {
    auto& endpoint = *(*c.mutable_value()->mutable_fields())["endpoint"]
                          .mutable_struct_value()
                          ->mutable_fields();
    endpoint["username"].set_string_value("dev");
    endpoint["password"].set_string_value("s3cret");
  };
  const TextCase cases[] = {
      {"config", Make<gateway::Config>(config),
       "&Config{Id:nil,Value:{\"endpoint\":{\"password\":\"***\",\"username\":\"dev\"}},}"},
      {"config inside a command",
       Make<gateway::AgentCommand>([&](auto& cmd) { config(*cmd.mutable_config()); }), nullptr},
      {"other messages unchanged", Make<gateway::Write>([](auto& w) {
         (*w.mutable_value()->mutable_struct_value()->mutable_fields())["password"]
             .set_string_value("shown");
       }),
       "&Write{Id:nil,Value:{\"password\":\"shown\"},}"},
  };
  for (const auto& c : cases) {
    const std::string text = String(*c.make());
    if (c.want != nullptr) {
      EXPECT_EQ(text, c.want) << c.name;
    }
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << c.name << ": " << text;
  }
  // The masking ends with the Config: a Write written afterwards shows its member again.
  EXPECT_NE(String(*cases[2].make()).find("shown"), std::string::npos);
}

TEST(TextFormTest, NullMessageIsNil) {
  // The cast gives the null pointer a message type, so that this call takes a pointer just as the
  // one with &id does.
  EXPECT_EQ(String(static_cast<const Message*>(nullptr)), "nil");
  api::ID id;
  id.set_thingid(1);
  EXPECT_EQ(String(&id), "&ID{ThingId:1,Name:,}");
}

}  // namespace
}  // namespace tarnwell::protocol
