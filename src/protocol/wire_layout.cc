#include "protocol/wire_layout.h"

#include <algorithm>
#include <typeindex>
#include <unordered_map>

#include <google/protobuf/struct.pb.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::protocol {
namespace layouts {

using WT = google::protobuf::internal::WireFormatLite::WireType;

// Integers, enums and booleans all travel as varints, so one helper serves them. This helper and
// the three below fix packable to false; a repeated number field would need an entry that sets it
// to true.
constexpr WireField Number(uint32_t n, std::string_view name, int oneof = -1) {
  return {n, WT::WIRETYPE_VARINT, false, oneof, nullptr, name};
}
// A double takes eight bytes on the wire, which is why Value.number_value uses this helper and not
// Number.
constexpr WireField Fixed64(uint32_t n, std::string_view name, int oneof = -1) {
  return {n, WT::WIRETYPE_FIXED64, false, oneof, nullptr, name};
}
// Strings and bytes share a wire type with nested messages. The null message pointer is what marks
// the payload as one not to descend into.
constexpr WireField Bytes(uint32_t n, std::string_view name, int oneof = -1) {
  return {n, WT::WIRETYPE_LENGTH_DELIMITED, false, oneof, nullptr, name};
}
// Keeps only the address of m, so m may still be undefined where the table is written, but it must
// have static storage duration.
constexpr WireField Msg(uint32_t n, const WireLayout& m, std::string_view name, int oneof = -1) {
  return {n, WT::WIRETYPE_LENGTH_DELIMITED, false, oneof, &m, name};
}

// Declared first: the layouts refer to each other (a Value holds Structs holding Values).
extern const WireLayout kStruct, kFieldsEntry, kValue, kListValue;
// Without extern, a const object at namespace scope would have to be initialised on the spot, and
// the forward references in the field tables could not compile.
extern const WireLayout kMetadata, kId, kValueUpdated, kActionExecuted, kActionRequested, kAck;
extern const WireLayout kAgentCommand, kThing, kProperty, kDelete, kWrite, kConfig, kWrites,
    kAction, kComState, kUpdate, kDelta, kActionResponse, kTrigger, kCommandRequest;

// google/protobuf/struct.proto
const WireField kStructFields[] = {Msg(1, kFieldsEntry, "google.protobuf.Struct.fields")};
const WireLayout kStruct{"google.protobuf.Struct", kStructFields, 0};
// A protobuf map is sent as repeated entry messages with the key in field 1 and the value in field
// 2: {"a":1} is one entry holding the key "a" and a Value with number_value 1.
const WireField kFieldsEntryFields[] = {
    Bytes(1, "google.protobuf.Struct.FieldsEntry.key"),
    Msg(2, kValue, "google.protobuf.Struct.FieldsEntry.value"),
};
const WireLayout kFieldsEntry{"google.protobuf.Struct.FieldsEntry", kFieldsEntryFields, 0};
// The six kinds share oneof index 0, so setting one displaces another.
const WireField kValueFields[] = {
    Number(1, "google.protobuf.Value.null_value", 0),
    Fixed64(2, "google.protobuf.Value.number_value", 0),
    Bytes(3, "google.protobuf.Value.string_value", 0),
    Number(4, "google.protobuf.Value.bool_value", 0),
    Msg(5, kStruct, "google.protobuf.Value.struct_value", 0),
    Msg(6, kListValue, "google.protobuf.Value.list_value", 0),
};
// The last argument is the number of oneofs; an index used in the field table has to be below it,
// here 0 below 1.
const WireLayout kValue{"google.protobuf.Value", kValueFields, 1};
// Nothing in an entry tells a repeated message from a single one: values looks just like a plain
// message field.
const WireField kListValueFields[] = {Msg(1, kValue, "google.protobuf.ListValue.values")};
const WireLayout kListValue{"google.protobuf.ListValue", kListValueFields, 0};

// common.proto
const WireField kMetadataFields[] = {
    Number(1, "api.Metadata.timestamp"),
    Bytes(2, "api.Metadata.userID"),
    Bytes(3, "api.Metadata.senderID"),
    Number(4, "api.Metadata.agentID"),
};
const WireLayout kMetadata{"api.Metadata", kMetadataFields, 0};
const WireField kIdFields[] = {Number(1, "api.ID.thingId"), Bytes(2, "api.ID.name")};
const WireLayout kId{"api.ID", kIdFields, 0};
const WireField kValueUpdatedFields[] = {
    Number(1, "api.ValueUpdated.timestamp"),
    Msg(2, kValue, "api.ValueUpdated.value"),
};
const WireLayout kValueUpdated{"api.ValueUpdated", kValueUpdatedFields, 0};
const WireField kActionExecutedFields[] = {
    Bytes(1, "api.ActionExecuted.action_id"),
    Number(2, "api.ActionExecuted.timestamp"),
    Number(3, "api.ActionExecuted.status"),
    Msg(4, kValue, "api.ActionExecuted.output"),
};
const WireLayout kActionExecuted{"api.ActionExecuted", kActionExecutedFields, 0};
// Close to ActionExecuted but not interchangeable: field 3 is the input message here and the
// status varint there.
const WireField kActionRequestedFields[] = {
    Bytes(1, "api.ActionRequested.action_id"),
    Number(2, "api.ActionRequested.timestamp"),
    Msg(3, kValue, "api.ActionRequested.input"),
};
const WireLayout kActionRequested{"api.ActionRequested", kActionRequestedFields, 0};
const WireField kAckFields[] = {Number(1, "api.Ack.status"), Bytes(2, "api.Ack.msg")};
const WireLayout kAck{"api.Ack", kAckFields, 0};

// gateway/gateway.proto
const WireField kAgentCommandFields[] = {
    Msg(1, kThing, "gateway.AgentCommand.thing", 0),
    Msg(2, kProperty, "gateway.AgentCommand.property", 0),
    Msg(3, kDelete, "gateway.AgentCommand.delete", 0),
    Msg(4, kWrite, "gateway.AgentCommand.write", 0),
    Msg(5, kWrites, "gateway.AgentCommand.writes", 0),
    Msg(6, kAction, "gateway.AgentCommand.action", 0),
    Msg(7, kConfig, "gateway.AgentCommand.config", 0),
    Msg(8, kComState, "gateway.AgentCommand.communicationStatus", 0),
};
// CommandKindName returns the last part of these field names, so changing their spelling changes
// its result.
const WireLayout kAgentCommand{"gateway.AgentCommand", kAgentCommandFields, 1};
const WireField kThingFields[] = {
    Msg(1, kId, "gateway.Thing.id"),
    Bytes(2, "gateway.Thing.type"),
    Msg(3, kStruct, "gateway.Thing.attributes"),
};
const WireLayout kThing{"gateway.Thing", kThingFields, 0};
const WireField kPropertyFields[] = {
    Msg(1, kId, "gateway.Property.id"),         Number(2, "gateway.Property.type"),
    Msg(3, kValue, "gateway.Property.value"),   Msg(4, kStruct, "gateway.Property.attributes"),
    Msg(5, kValue, "gateway.Property.maximum"), Msg(6, kValue, "gateway.Property.minimum"),
};
const WireLayout kProperty{"gateway.Property", kPropertyFields, 0};
const WireField kDeleteFields[] = {Msg(1, kId, "gateway.Delete.id")};
const WireLayout kDelete{"gateway.Delete", kDeleteFields, 0};
const WireField kWriteFields[] = {
    Msg(1, kId, "gateway.Write.id"),
    Msg(2, kValue, "gateway.Write.value"),
};
const WireLayout kWrite{"gateway.Write", kWriteFields, 0};
const WireField kConfigFields[] = {
    Msg(1, kId, "gateway.Config.id"),
    Msg(2, kStruct, "gateway.Config.value"),
};
const WireLayout kConfig{"gateway.Config", kConfigFields, 0};
const WireField kWritesFields[] = {Msg(1, kWrite, "gateway.Writes.writes")};
const WireLayout kWrites{"gateway.Writes", kWritesFields, 0};
const WireField kActionFields[] = {
    Msg(1, kId, "gateway.Action.id"),
    Msg(2, kActionRequested, "gateway.Action.request"),
};
const WireLayout kAction{"gateway.Action", kActionFields, 0};
const WireField kComStateFields[] = {
    Number(1, "gateway.ComState.status"),
    Bytes(2, "gateway.ComState.msg"),
};
const WireLayout kComState{"gateway.ComState", kComStateFields, 0};
const WireField kUpdateFields[] = {Msg(1, kDelta, "gateway.Update.deltas")};
const WireLayout kUpdate{"gateway.Update", kUpdateFields, 0};
// The value is listed as bytes, so a walk over the layouts stops there, even when the bytes are
// themselves a serialised message. The same holds for ActionResponse.actionExecuted and
// Trigger.value.
const WireField kDeltaFields[] = {
    Msg(1, kId, "gateway.Delta.id"),
    Number(2, "gateway.Delta.type"),
    Bytes(3, "gateway.Delta.value"),
};
const WireLayout kDelta{"gateway.Delta", kDeltaFields, 0};
const WireField kActionResponseFields[] = {
    Msg(1, kId, "gateway.ActionResponse.id"),
    Bytes(2, "gateway.ActionResponse.actionExecuted"),
};
const WireLayout kActionResponse{"gateway.ActionResponse", kActionResponseFields, 0};
const WireField kTriggerFields[] = {
    Msg(1, kId, "gateway.Trigger.id"),
    Bytes(2, "gateway.Trigger.value"),
};
const WireLayout kTrigger{"gateway.Trigger", kTriggerFields, 0};
const WireField kCommandRequestFields[] = {
    Msg(1, kId, "gateway.CommandRequest.id"),
    Number(2, "gateway.CommandRequest.type"),
    Bytes(3, "gateway.CommandRequest.payload"),
};
const WireLayout kCommandRequest{"gateway.CommandRequest", kCommandRequestFields, 0};

}  // namespace layouts

// Tries the slot number - 1 first: 3 in kDelta hits fields[2] at once. The test for number >= 1
// keeps 0 from wrapping around in the subtraction; 0 then falls through to the search and yields
// null.
const WireField* WireLayout::Find(uint32_t number) const {
  // Field numbers of these messages run from 1 without gaps; the search still holds if not.
  if (number >= 1 && number <= fields.size() && fields[number - 1].number == number)
    return &fields[number - 1];
  // The binary search relies on the ascending order of the table. It gives the first entry not
  // below number, which may be a larger one or the end, hence the check that follows.
  auto it = std::lower_bound(fields.begin(), fields.end(), number,
                             [](const WireField& f, uint32_t n) { return f.number < n; });
  return it != fields.end() && it->number == number ? &*it : nullptr;
}

const WireLayout* LayoutOf(const google::protobuf::Message& m) {
  using namespace layouts;  // NOLINT(google-build-using-namespace): the table below
  static const auto* const kByType = new std::unordered_map<std::type_index, const WireLayout*>{
      {typeid(google::protobuf::Struct), &kStruct},
      {typeid(google::protobuf::Struct_FieldsEntry_DoNotUse), &kFieldsEntry},
      {typeid(google::protobuf::Value), &kValue},
      {typeid(google::protobuf::ListValue), &kListValue},
      {typeid(api::Metadata), &kMetadata},
      {typeid(api::ID), &kId},
      {typeid(api::ValueUpdated), &kValueUpdated},
      {typeid(api::ActionExecuted), &kActionExecuted},
      {typeid(api::ActionRequested), &kActionRequested},
      {typeid(api::Ack), &kAck},
      {typeid(gateway::AgentCommand), &kAgentCommand},
      {typeid(gateway::Thing), &kThing},
      {typeid(gateway::Property), &kProperty},
      {typeid(gateway::Delete), &kDelete},
      {typeid(gateway::Write), &kWrite},
      {typeid(gateway::Config), &kConfig},
      {typeid(gateway::Writes), &kWrites},
      {typeid(gateway::Action), &kAction},
      {typeid(gateway::ComState), &kComState},
      {typeid(gateway::Update), &kUpdate},
      {typeid(gateway::Delta), &kDelta},
      {typeid(gateway::ActionResponse), &kActionResponse},
      {typeid(gateway::Trigger), &kTrigger},
      {typeid(gateway::CommandRequest), &kCommandRequest},
  };
  auto it = kByType->find(std::type_index(typeid(m)));
  return it == kByType->end() ? nullptr : it->second;
}

// A oneof's case value equals the field number of the member that is set, so it can go straight to
// Find. For a thing the case is 1, the entry reads "gateway.AgentCommand.thing", and the part
// after the last dot is returned. A case absent from the table comes back as its decimal number.
std::string CommandKindName(const gateway::AgentCommand& c) {
  if (c.data_case() == gateway::AgentCommand::DATA_NOT_SET) return "none";
  const WireField* f = layouts::kAgentCommand.Find(static_cast<uint32_t>(c.data_case()));
  if (f == nullptr) return std::to_string(static_cast<int>(c.data_case()));
  return std::string(f->full_name.substr(f->full_name.rfind('.') + 1));
}

}  // namespace tarnwell::protocol
