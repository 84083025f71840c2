// Encoding and decoding of the gateway messages in their binary form.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"
#include "protocol/decode.h"
#include "protocol/equality.h"
#include "protocol/text_form.h"
#include "protocol/wire_bytes.h"

namespace tarnwell::protocol {
namespace {

using testing::FromHex;
using testing::ToHex;

api::ID Id(uint64_t thing, const std::string& name) {
  api::ID id;
  id.set_thingid(thing);
  id.set_name(name);
  return id;
}

struct EncodeCase {
  const char* name;
  std::function<std::string()> encode;
  // Compared as text with ToHex output, so the spacing and lower case matter too.
  const char* hex;
};

TEST(CodecTest, EncodesInFieldOrderOmittingDefaultsAndKeepingPresentEmptyMessages) {
  // A tag byte is the field number times eight plus the wire type: 0a is field 1 with a length, 10
  // is field 2 as a varint, 1a is field 3 with a length. The cases spell out full encodings, so a
  // change to a field number or type in the schema shows up here as different bytes.
  const EncodeCase cases[] = {
      {"update without deltas is empty", [] { return gateway::Update().SerializeAsString(); }, ""},
      {"delta UNCHANGED with empty value is its id alone",
       [] {
         // Type and value hold their defaults and vanish from the output. What remains is 0a 05,
         // the id's tag and length, then 08 05 for the thing id and 12 01 74 for the one-letter
         // name.
         gateway::Delta d;
         *d.mutable_id() = Id(5, "t");
         d.set_type(gateway::Delta::UNCHANGED);
         d.set_value("");
         return d.SerializeAsString();
       },
       "0a 05 08 05 12 01 74"},
      {"id: thing id then name", [] { return Id(5, "temperature").SerializeAsString(); },
       "08 05 12 0b 74 65 6d 70 65 72 61 74 75 72 65"},
      {"fields written in number order whatever the order they were set in",
       [] {
         // Set in the order value, type, id, yet written as 0a, 10, 1a. The name was never set, so
         // the id shrinks to the two bytes 08 01.
         gateway::Delta d;
         d.set_value(std::string("\x01", 1));
         d.set_type(gateway::Delta::WROTE);
         d.mutable_id()->set_thingid(1);
         return d.SerializeAsString();
       },
       "0a 02 08 01 10 02 1a 01 01"},
      {"oneof member written even when empty",
       [] {
         gateway::AgentCommand c;
         // Touching the mutable accessor is enough to select the oneof member. Its presence
         // carries meaning, so it is written with length 0 where a default scalar would be left
         // out.
         c.mutable_thing();
         return c.SerializeAsString();
       },
       "0a 00"},
      {"present empty Value written, absent one not",
       [] {
         gateway::Property p;
         p.mutable_value();
         return p.SerializeAsString();
       },
       "1a 00"},
      {"repeated strings one entry per element",
       [] {
         gateway::Thing t;
         t.add_type("a");
         t.add_type("b");
         return t.SerializeAsString();
       },
       "12 01 61 12 01 62"},
      {"negative timestamp as a ten-byte varint",
       [] {
         api::ValueUpdated v;
         // A negative number is sign-extended to 64 bits and sent seven bits at a time: nine ff
         // bytes carry 63 bits and the final 01 carries the last one.
         v.set_timestamp(-1);
         return v.SerializeAsString();
       },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"unknown enum number kept",
       [] {
         gateway::ComState s;
         s.set_status(static_cast<gateway::ComState::ComStatus>(7));
         return s.SerializeAsString();
       },
       "08 07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(c.encode()), c.hex) << c.name;
  }
}

struct BadInput {
  const char* name;
  const char* hex;
  const char* why;  // part of the error text
};

constexpr const char* kInvalid = "invalid wire-format data";
// Just the start of the message; a case using it alone does not pin the field name, while the
// others spell the name out.
constexpr const char* kWireType = "wrong wire type for field ";

// Decode must reject input that the generated parser would accept by skipping or overwriting the
// bad part. Hence the cases where a faulty map entry or oneof member is followed by a valid one:
// the end result would look fine, but the bytes of the replaced part still have to be checked.
TEST(CodecTest, MalformedInputFailsAndLeavesNoMessage) {
  // In "0a 05 0a 01" the length promises five bytes and two follow. In the case with a replaced
  // member, 12 04 opens a four-byte member whose inner 32 05 asks for five bytes with two left;
  // the outer input has enough bytes, so the check must use the parent's end. The repeated map key
  // fails on 18 01, field 3 of Value sent as a varint, although the second entry for "a" is well
  // formed. A tag may take at most five bytes, which 88 88 88 ff fe 60 exceeds.
  const BadInput cases[] = {
      {"tag without its varint", "08", kInvalid},
      {"varint cut short", "08 ff", kInvalid},
      {"length past the end", "0a 05 0a 01", kInvalid},
      {"length past the end, nested", "0a 05 0a 03 08", kInvalid},
      {"length past its parent's end in a member a later one replaces",
       "12 04 32 05 32 00 32 00 1a 00", kInvalid},
      {"varint longer than ten bytes", "3a 00 48 ff ff ff ff ff ff ff ff ff ff 01", kInvalid},
      {"field number 0, varint", "00 01", kInvalid},
      {"tag of an unknown field in six bytes", "88 88 88 ff fe 60 12", kInvalid},
      {"the same inside a message", "0a 07 88 88 88 ff fe 60 12", kInvalid},
      {"field number 0, length-delimited", "02 00", kInvalid},
      {"end-group marker of a known field", "0c", kInvalid},
      {"end-group marker of an unknown field", "7c", kInvalid},
      {"length-delimited field truncated inside a Struct", "3a 05 12 04 0a 02 0a", kInvalid},
      {"message field sent as a varint", "08 01",
       "wrong wire type for field gateway.AgentCommand.thing"},
      {"message field sent as fixed32", "0d 01 00 00 00",
       "wrong wire type for field gateway.AgentCommand.thing"},
      {"wrong wire type deep inside (ID.thingId as bytes)", "0a 04 0a 02 0a 00",
       "wrong wire type for field api.ID.thingId"},
      {"wrong wire type for a string (ID.name as varint)", "12 04 0a 02 10 01",
       "wrong wire type for field api.ID.name"},
      {"wrong wire type for an enum (ComState.status as bytes)", "42 03 0a 01 00", kWireType},
      // The parser drops these silently; the bytes themselves are checked.
      {"map entry value as fixed64", "3a 10 12 0e 0a 0c 0a 01 61 11 00 00 00 00 00 00 00 00",
       "wrong wire type for field google.protobuf.Struct.FieldsEntry.value"},
      {"map entry key as varint", "3a 0a 12 08 0a 06 08 05 12 02 08 00",
       "wrong wire type for field google.protobuf.Struct.FieldsEntry.key"},
      {"map entry replaced by a later one with the same key",
       "3a 14 12 12 0a 07 0a 01 61 12 02 18 01 0a 07 0a 01 61 12 02 20 01",
       "wrong wire type for field google.protobuf.Value.string_value"},
      {"replaced member of a nested oneof", "22 0f 12 0d 2a 09 0a 07 0a 01 61 12 02 12 00 20 01",
       "wrong wire type for field google.protobuf.Value.number_value"},
      {"replaced top-level oneof member", "0a 02 08 00 12 00",
       "wrong wire type for field gateway.Thing.id"},
  };
  for (const auto& c : cases) {
    gateway::AgentCommand cmd;
    cmd.mutable_delete_()->mutable_id()->set_thingid(99);  // must not survive a failure
    Error err = Decode(FromHex(c.hex), &cmd);
    // An Error converts to true when something went wrong, so success is tested with ASSERT_FALSE
    // elsewhere.
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find(c.why), std::string::npos) << c.name << ": " << err.Text();
    EXPECT_EQ(cmd.data_case(), gateway::AgentCommand::DATA_NOT_SET)
        << c.name << ": " << String(cmd);
    // The size also counts unknown fields, so zero shows that not even those were left behind.
    EXPECT_EQ(cmd.ByteSizeLong(), 0u) << c.name;
  }
}

TEST(CodecTest, EmptyInputIsACommandWithoutData) {
  gateway::AgentCommand cmd;
  // Gives Decode something to remove: empty input is valid and must still reset the message.
  cmd.mutable_thing();
  ASSERT_FALSE(Decode("", &cmd));
  EXPECT_EQ(cmd.data_case(), gateway::AgentCommand::DATA_NOT_SET);
  EXPECT_TRUE(Equal(cmd, gateway::AgentCommand()));
  gateway::AgentCommand with_thing;
  with_thing.mutable_thing();
  // An empty thing is not the same as no thing, so the Equal check above would notice a leftover
  // member.
  EXPECT_FALSE(Equal(cmd, with_thing));
}

TEST(CodecTest, UnknownFieldsAreSkippedAndNotKept) {
  // AgentCommand{thing{id{thingId:5, <9: varint 1>}, <15: "xy">}, <20: fixed64>, <21: group{1:
  // varint}>}
  const std::string input = FromHex(
      "0a 0a"                          // thing, 10 bytes
      "0a 04 08 05 48 01"              //   id{thingId:5, field 9 = 1}
      "7a 02 78 79"                    //   field 15 = "xy"
      "a1 01 01 02 03 04 05 06 07 08"  // field 20, fixed64
      "ab 01 08 01 ac 01");            // field 21, group holding field 1
  gateway::AgentCommand cmd;
  ASSERT_FALSE(Decode(input, &cmd));
  ASSERT_TRUE(cmd.has_thing());
  EXPECT_EQ(cmd.thing().id().thingid(), 5u);
  // Unknown fields are stored per message, so the command, the thing and the id each need their
  // own check; the input plants at least one at each level.
  EXPECT_TRUE(cmd.GetReflection()->GetUnknownFields(cmd).empty());
  EXPECT_TRUE(cmd.thing().GetReflection()->GetUnknownFields(cmd.thing()).empty());
  EXPECT_TRUE(cmd.thing().id().GetReflection()->GetUnknownFields(cmd.thing().id()).empty());
  // The lengths are recomputed once the extra fields are gone: the thing shrinks from 0a (ten) to
  // 04 bytes, and the id from 04 to 02.
  EXPECT_EQ(ToHex(cmd.SerializeAsString()), "0a 04 0a 02 08 05");

  // The plain generated parser would have kept them.
  gateway::AgentCommand plain;
  // Shows that the input really contains fields the generated parser keeps; without this the
  // checks above could pass on input that has none.
  ASSERT_TRUE(plain.ParseFromString(input));
  EXPECT_NE(plain.SerializeAsString(), cmd.SerializeAsString());
}

TEST(CodecTest, UnknownFieldsInsideStructValuesAreDropped) {
  // Config{value: Struct{fields{"a": Value{number 1, <9: varint 1>}}}}
  const std::string input = FromHex("12 12 0a 10 0a 01 61 12 0b 11 00 00 00 00 00 00 f0 3f 48 01");
  gateway::Config cfg;
  ASSERT_FALSE(Decode(input, &cfg));
  EXPECT_EQ(cfg.value().fields().at("a").number_value(), 1.0);
  // Dropping the two bytes 48 01 shortens each enclosing length by two: the Struct goes from 12 to
  // 10, the map entry from 10 to 0e and the Value from 0b to 09, all in hex.
  EXPECT_EQ(ToHex(cfg.SerializeAsString()),
            "12 10 0a 0e 0a 01 61 12 09 11 00 00 00 00 00 00 f0 3f");
}

TEST(CodecTest, OpenEnumKeepsNumbersWithoutName) {
  gateway::ComState s;
  ASSERT_FALSE(Decode(FromHex("08 07 12 01 78"), &s));
  EXPECT_EQ(static_cast<int>(s.status()), 7);
  EXPECT_EQ(ToHex(s.SerializeAsString()), "08 07 12 01 78");
  // With no name for 7, the text form prints the number itself.
  EXPECT_EQ(String(s), "&ComState{Status:7,Msg:x,}");
}

struct OneofCase {
  const char* name;
  const char* hex;
  const char* want;  // text form of the decoded command
};

// Standard protobuf parsing merges a message member of a oneof that occurs twice in a row. Decode
// instead lets the last occurrence stand alone, so anything set by an earlier one must be gone
// from the text form.
TEST(CodecTest, LastOneofOccurrenceWinsWhole) {
  // In the first case a merge would keep thingId 1 beside type x; the expected Id:nil rules that
  // out. In the last case the second thing is the empty 0a 00, and it still wipes the id set
  // before it, with unknown fields 9 and 10 lying around it.
  const OneofCase cases[] = {
      {"same member twice: the second replaces the first, no merging",
       "0a 04 0a 02 08 01"  // thing{id{thingId:1}}
       "0a 03 12 01 78",    // thing{type:["x"]}
       "&AgentCommand{Data:&AgentCommand_Thing{Thing:&Thing{Id:nil,Type:[x],Attributes:nil,},},}"},
      {"another member replaces the first",
       "0a 04 0a 02 08 01"   // thing{id{thingId:1}}
       "1a 04 0a 02 08 02",  // delete{id{thingId:2}}
       "&AgentCommand{Data:&AgentCommand_Delete{Delete:&Delete{Id:&ID{ThingId:2,Name:,},},},}"},
      {"back to the first member: only its last occurrence counts",
       "0a 04 0a 02 08 01"  // thing{id{thingId:1}}
       "1a 00"              // delete{}
       "0a 03 12 01 79",    // thing{type:["y"]}
       "&AgentCommand{Data:&AgentCommand_Thing{Thing:&Thing{Id:nil,Type:[y],Attributes:nil,},},}"},
      {"unknown fields around the members do not matter", "0a 04 0a 02 08 01 48 01 0a 00 50 02",
       "&AgentCommand{Data:&AgentCommand_Thing{Thing:&Thing{Id:nil,Type:[],Attributes:nil,},},}"},
  };
  for (const auto& c : cases) {
    gateway::AgentCommand cmd;
    ASSERT_FALSE(Decode(FromHex(c.hex), &cmd)) << c.name;
    EXPECT_EQ(String(cmd), c.want) << c.name;
  }
}

TEST(CodecTest, RepeatedOrdinaryMessageFieldStillMerges) {
  // Outside a oneof, a message field occurring twice merges as usual: Thing{id{thingId:1},
  // id{name:"a"}}.
  gateway::Thing t;
  ASSERT_FALSE(Decode(FromHex("0a 02 08 01 0a 03 12 01 61"), &t));
  // Both halves survive here, so the replacement rule must stay limited to oneof members.
  EXPECT_EQ(String(t.id()), "&ID{ThingId:1,Name:a,}");
}

TEST(CodecTest, RoundTripsEveryCommandKind) {
  // Each element selects a different member of the command's oneof. A new member needs its own
  // element and a larger array, as nothing here walks the schema.
  gateway::AgentCommand cmds[8];
  *cmds[0].mutable_thing()->mutable_id() = Id(1, "");
  cmds[0].mutable_thing()->add_type("mn");
  (*cmds[0].mutable_thing()->mutable_attributes()->mutable_fields())["ip"].set_string_value(
      "10.0.0.1");
  *cmds[1].mutable_property()->mutable_id() = Id(1, "data");
  cmds[1].mutable_property()->set_type(3);
  cmds[1].mutable_property()->mutable_maximum()->set_number_value(100);
  *cmds[2].mutable_delete_()->mutable_id() = Id(1, "data");
  cmds[3].mutable_write()->mutable_value()->set_bool_value(true);
  // Null is a kind of its own in Value: the empty braces give the enum's zero value, and setting
  // it still makes the kind present.
  cmds[4].mutable_writes()->add_writes()->mutable_value()->set_null_value({});
  cmds[5].mutable_action()->mutable_request()->set_action_id("a-1");
  cmds[5]
      .mutable_action()
      ->mutable_request()
      ->mutable_input()
      ->mutable_list_value()
      ->add_values()
      ->set_number_value(2);
  (*cmds[6].mutable_config()->mutable_value()->mutable_fields())["endpoint"].set_string_value(
      "tcp://h:1883");
  cmds[7].mutable_communicationstatus()->set_status(gateway::ComState::TERMINATED);
  for (const auto& c : cmds) {
    gateway::AgentCommand back;
    ASSERT_FALSE(Decode(c.SerializeAsString(), &back)) << String(c);
    EXPECT_TRUE(Equal(c, back)) << String(c) << " vs " << String(back);
    // Equal ignores unknown fields, so the size is compared as well to catch stray bytes in the
    // decoded copy.
    EXPECT_EQ(back.ByteSizeLong(), c.ByteSizeLong());
  }
}

TEST(CodecTest, DecodeReplacesEarlierContent) {
  api::Ack ack;
  ack.set_msg("old");
  // The input holds the status alone. Merging would leave "old" in place; decoding has to clear
  // the message first.
  ASSERT_FALSE(Decode(FromHex("08 01"), &ack));
  EXPECT_EQ(ack.status(), api::SUCCESS);
  EXPECT_EQ(ack.msg(), "");
  // A null target is reported as an error and must not be dereferenced.
  EXPECT_TRUE(Decode("x", nullptr));
}

}  // namespace
}  // namespace tarnwell::protocol
