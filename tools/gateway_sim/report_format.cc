#include "tools/gateway_sim/report_format.h"

#include "protocol/protocol.h"
#include "tools/common/json_line_writer.h"

namespace tarnwell::gatewaysim {

namespace {

using sim::StructToJson;
using sim::ValueToJson;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned because a negative char would index before the digit table. The
  // high half comes first: byte 0xaf gives "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Decodes an api::ValueUpdated carried as bytes into `out` ("timestamp", "value"), or
// notes why it could not be decoded.
void PutValueUpdated(const std::string& bytes, Json& out) {
  api::ValueUpdated vu;
  // An Error tests true when it holds a failure. The caller's object then gets "decodeError" and
  // "raw" in place of "timestamp" and "value", so a reader can tell the cases apart by their keys.
  if (Error err = protocol::Decode(bytes, &vu)) {
    out["decodeError"] = err.Text();
    out["raw"] = Hex(bytes);
    return;
  }
  out["timestamp"] = vu.timestamp();
  // A missing value is written as null, so the key is present whenever decoding succeeded.
  out["value"] = vu.has_value() ? ValueToJson(vu.value()) : Json();
}

}  // namespace

Json NewLine(std::string_view kind) {
  Json j = Json::object();
  j["time"] = sim::ClockText();
  j["kind"] = kind;
  return j;
}

// The switch lists its cases without a default, so a compiler can warn when a new kind of command
// is not handled. The return after it covers values outside the enum.
std::string CommandType(const gateway::AgentCommand& c) {
  switch (c.data_case()) {
    case gateway::AgentCommand::kThing:
      return "thing";
    case gateway::AgentCommand::kProperty:
      return "property";
    case gateway::AgentCommand::kDelete:
      return "delete";
    case gateway::AgentCommand::kWrite:
      return "write";
    case gateway::AgentCommand::kWrites:
      return "writes";
    case gateway::AgentCommand::kAction:
      return "action";
    case gateway::AgentCommand::kConfig:
      return "config";
    case gateway::AgentCommand::kCommunicationStatus:
      return "comState";
    case gateway::AgentCommand::DATA_NOT_SET:
      return "none";
  }
  return "none";
}

// Returns 0 for commands without a single thing of their own: a batch of writes, a communication
// status or an unset command.
uint64_t CommandThing(const gateway::AgentCommand& c) {
  switch (c.data_case()) {
    case gateway::AgentCommand::kThing:
      return c.thing().id().thingid();
    case gateway::AgentCommand::kProperty:
      return c.property().id().thingid();
    case gateway::AgentCommand::kDelete:
      return c.delete_().id().thingid();
    case gateway::AgentCommand::kWrite:
      return c.write().id().thingid();
    case gateway::AgentCommand::kAction:
      return c.action().id().thingid();
    case gateway::AgentCommand::kConfig:
      return c.config().id().thingid();
    default:
      return 0;
  }
}

// For a communication status the name is that of the status value itself. Declaring a thing, a
// config and a batch of writes have no name, and give an empty string.
std::string CommandName(const gateway::AgentCommand& c) {
  switch (c.data_case()) {
    case gateway::AgentCommand::kProperty:
      return c.property().id().name();
    case gateway::AgentCommand::kDelete:
      return c.delete_().id().name();
    case gateway::AgentCommand::kWrite:
      return c.write().id().name();
    case gateway::AgentCommand::kAction:
      return c.action().id().name();
    case gateway::AgentCommand::kCommunicationStatus:
      return protocol::EnumName(c.communicationstatus().status());
    default:
      return "";
  }
}

Json FormatCommand(uint64_t seq, const gateway::AgentCommand& c) {
  Json j = NewLine("command");
  j["seq"] = seq;
  j["type"] = CommandType(c);
  // A batch of writes names a thing in each of its entries instead of one for the whole line.
  if (c.data_case() != gateway::AgentCommand::kCommunicationStatus &&
      c.data_case() != gateway::AgentCommand::kWrites &&
      c.data_case() != gateway::AgentCommand::DATA_NOT_SET) {
    j["thing"] = CommandThing(c);
  }
  Json body = Json::object();
  switch (c.data_case()) {
    case gateway::AgentCommand::kThing: {
      Json types = Json::array();
      for (const auto& t : c.thing().type()) types.push_back(t);
      body["type"] = types;
      if (c.thing().has_attributes()) body["attributes"] = StructToJson(c.thing().attributes());
      break;
    }
    case gateway::AgentCommand::kProperty: {
      const auto& p = c.property();
      j["name"] = p.id().name();
      // Optional parts of a property are left out when unset, so the line shows just what the
      // command carried; a type of 0 counts as unset.
      if (p.type() != 0) body["type"] = p.type();
      if (p.has_value()) body["value"] = ValueToJson(p.value());
      if (p.has_attributes()) body["attributes"] = StructToJson(p.attributes());
      if (p.has_minimum()) body["minimum"] = ValueToJson(p.minimum());
      if (p.has_maximum()) body["maximum"] = ValueToJson(p.maximum());
      break;
    }
    case gateway::AgentCommand::kDelete:
      // A delete may come without a name, and the line then identifies only the thing.
      if (!c.delete_().id().name().empty()) j["name"] = c.delete_().id().name();
      break;
    case gateway::AgentCommand::kWrite:
      j["name"] = c.write().id().name();
      // Unlike a property, a write keeps its "value" key when nothing is set and shows null.
      body["value"] = c.write().has_value() ? ValueToJson(c.write().value()) : Json();
      break;
    case gateway::AgentCommand::kWrites: {
      Json list = Json::array();
      for (const auto& w : c.writes().writes()) {
        Json e = Json::object();
        e["thing"] = w.id().thingid();
        e["name"] = w.id().name();
        e["value"] = w.has_value() ? ValueToJson(w.value()) : Json();
        list.push_back(std::move(e));
      }
      body["writes"] = std::move(list);
      break;
    }
    case gateway::AgentCommand::kAction: {
      const auto& a = c.action();
      j["name"] = a.id().name();
      body["actionId"] = a.request().action_id();
      if (a.request().has_input()) body["input"] = ValueToJson(a.request().input());
      break;
    }
    case gateway::AgentCommand::kConfig:
      if (c.config().has_value()) body["value"] = StructToJson(c.config().value());
      break;
    case gateway::AgentCommand::kCommunicationStatus:
      j["name"] = protocol::EnumName(c.communicationstatus().status());
      if (!c.communicationstatus().msg().empty()) body["msg"] = c.communicationstatus().msg();
      break;
    case gateway::AgentCommand::DATA_NOT_SET:
      break;
  }
  // Commands that add no details, such as a config without a value or a status without a message,
  // get no "body" key at all.
  if (!body.empty()) j["body"] = std::move(body);
  return j;
}

Json FormatAck(std::optional<uint64_t> seq, const api::Ack& ack,
               const gateway::AgentCommand* command, std::optional<api::ResponseStatus> expect) {
  Json j = NewLine("ack");
  // An Ack without a sequence number answers no numbered command and is marked as the opening one
  // instead. The command may also be null, and then its type, name and thing are left out.
  if (seq) {
    j["seq"] = *seq;
  } else {
    j["opening"] = true;
  }
  if (command) {
    j["type"] = CommandType(*command);
    std::string name = CommandName(*command);
    if (!name.empty()) j["name"] = name;
    if (command->data_case() != gateway::AgentCommand::kCommunicationStatus)
      j["thing"] = CommandThing(*command);
  }
  j["status"] = protocol::EnumName(ack.status());
  j["msg"] = ack.msg();
  // Both keys appear only when a status was expected, so a missing "asExpected" means that nothing
  // was compared, not that the comparison failed.
  if (expect) {
    j["expected"] = protocol::EnumName(*expect);
    j["asExpected"] = ack.status() == *expect;
  }
  return j;
}

Formatted FormatUpdate(const gateway::Update& u) {
  Formatted f{NewLine("valueUpdate"), {}};
  Json deltas = Json::array();
  for (const auto& d : u.deltas()) {
    Json e = Json::object();
    e["thing"] = d.id().thingid();
    e["property"] = d.id().name();
    e["type"] = protocol::EnumName(d.type());
    PutValueUpdated(d.value(), e);
    deltas.push_back(std::move(e));
    f.observations.push_back({Observation::Kind::kValue, d.id().thingid(), d.id().name()});
  }
  f.line["deltas"] = std::move(deltas);
  return f;
}

Formatted FormatActionResponse(const gateway::ActionResponse& r) {
  Formatted f{NewLine("actionResponse"), {}};
  f.line["thing"] = r.id().thingid();
  f.line["action"] = r.id().name();
  api::ActionExecuted ex;
  if (Error err = protocol::Decode(r.actionexecuted(), &ex)) {
    f.line["decodeError"] = err.Text();
    f.line["raw"] = Hex(r.actionexecuted());
  } else {
    f.line["actionId"] = ex.action_id();
    f.line["status"] = protocol::EnumName(ex.status());
    f.line["timestamp"] = ex.timestamp();
    f.line["output"] = ex.has_output() ? ValueToJson(ex.output()) : Json();
  }
  f.observations.push_back({Observation::Kind::kActionResponse, r.id().thingid(), r.id().name()});
  return f;
}

Formatted FormatTrigger(const gateway::Trigger& t) {
  bool is_state = t.id().name() == "state";
  Formatted f{NewLine(is_state ? "thingState" : "event"), {}};
  f.line["thing"] = t.id().thingid();
  if (!is_state) f.line["event"] = t.id().name();
  Json decoded = Json::object();
  PutValueUpdated(t.value(), decoded);
  std::string status;
  if (is_state && decoded.contains("value") && decoded["value"].is_object()) {
    const Json& v = decoded["value"];
    if (v.contains("status") && v["status"].is_string()) status = v["status"].get<std::string>();
    f.line["status"] = status;
    f.line["reason"] = v.contains("reason") ? v["reason"] : Json("");
    f.line["timestamp"] = decoded["timestamp"];
  } else {
    for (auto& [k, v] : decoded.items()) f.line[k] = v;
  }
  if (is_state) {
    f.observations.push_back({Observation::Kind::kState, t.id().thingid(), status});
  } else {
    f.observations.push_back({Observation::Kind::kEvent, t.id().thingid(), t.id().name()});
  }
  return f;
}

Json FormatCommandRequest(const gateway::CommandRequest& r, bool synchronous) {
  Json j = NewLine("commandRequest");
  // Tells apart the two calls that share this format. The payload is shown as hex without being
  // decoded.
  j["synchronous"] = synchronous;
  j["thing"] = r.id().thingid();
  j["name"] = r.id().name();
  j["type"] = protocol::EnumName(r.type());
  j["payload"] = Hex(r.payload());
  return j;
}

}  // namespace tarnwell::gatewaysim
