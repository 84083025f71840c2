#include "tools/gateway_sim/scenario_parser.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include "base/utf8.h"
#include "framework/encoding/text/yaml_scalar.h"
#include "tools/common/duration_text.h"

namespace tarnwell::gatewaysim {

namespace {

// Thrown inside the parser only; ParseScenario turns it into an Error.
struct Failure {
  // One-based, as shown to the user. yaml-cpp counts lines from zero, so the code that reads a
  // mark adds 1.
  int line;
  std::string reason;
};

// The position is the gRPC status code: "OK" is 0, "NOT_FOUND" is 5 and "UNAUTHENTICATED" is 16.
// Reordering the entries would change the codes that scenarios produce, and the 0 to 16 range in
// ParseEnd has to match the size.
constexpr std::array<std::string_view, 17> kStatusCodeNames = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

std::string Quote(std::string_view s) { return "'" + std::string(s) + "'"; }

// Words for the "not ..." part of error messages. A missing value and a null one both read as
// "nothing", and a scalar is quoted with its text, as in "must be a map, not the value '5'".
std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "nothing";
    case YAML::NodeType::Scalar:
      return "the value " + Quote(n.Scalar());
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a map";
  }
  return "something else";
}

// yaml-cpp gives an unquoted scalar without a tag the tag "?", while a quoted one gets "!". This
// is how 5 is told from "5" once the quotes are gone.
bool IsPlain(const YAML::Node& n) { return n.Tag() == "?"; }

// Parses a decimal number in the YAML core schema's form; nullopt when it is not one.
std::optional<double> PlainNumber(const std::string& s) {
  // The sign is taken off by hand because std::from_chars does not accept a leading '+'. For "-5",
  // negative becomes true, "5" is parsed and the result is -5.
  if (s.empty()) return std::nullopt;
  std::string_view v = s;
  bool negative = false;
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // With the sign gone, the next character must be a digit or a dot. This refuses a second sign
  // such as "+-5", which from_chars would otherwise read as -5.
  if (v.empty() || !(std::isdigit(static_cast<unsigned char>(v.front())) || v.front() == '.'))
    return std::nullopt;
  // Limiting the characters keeps out forms such as "inf", "nan" and "0x10", which then stay texts
  // when they are written plain.
  for (char c : v) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // The whole text must be used up: for "2024-01-02" from_chars stops after 2024, so the date is
  // no number. A value too large for a double, such as 1e999, is refused here too.
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return negative ? -d : d;
}

// Nesting deeper than this is refused; so is an anchor used inside itself (a cycle).
constexpr int kMaxDepth = 100;
// An alias-free document of n bytes has fewer than n nodes; aliases may add this many on top
// (nested aliases would otherwise expand exponentially).
constexpr size_t kAliasAllowance = 100000;

// Walks the document as the parser will, to bound its depth and its size with aliases
// expanded before the parser recurses into it. On the way it gives every scalar its text as
// the document means it (see ScalarText) and refuses one that is not UTF-8 even then, so the
// parser reads UTF-8 throughout.
void CheckShape(const YAML::Node& n, std::string_view source, int depth, size_t& budget) {
  const int line = n.Mark().line >= 0 ? n.Mark().line + 1 : 1;
  if (depth > kMaxDepth) {
    throw Failure{line, "nested more than " + std::to_string(kMaxDepth) +
                            " levels deep (or an anchor is used inside itself)"};
  }
  if (budget == 0) throw Failure{line, "aliases expand to too many values"};
  --budget;
  if (n.IsScalar()) {
    std::string text = yaml::ScalarText(n, source);
    // Bytes the reader mangles otherwise (a NUL byte comes out as a lone 0xA0).
    if (!utf8::IsValid(text)) throw Failure{line, "invalid UTF-8"};
    if (text != n.Scalar()) {
      YAML::Node same = n;  // a handle on the same node: the document holds the new text
      same = text;
    }
  } else if (n.IsSequence()) {
    for (const auto& e : n) CheckShape(e, source, depth + 1, budget);
  } else if (n.IsMap()) {
    for (const auto& kv : n) {
      CheckShape(kv.first, source, depth + 1, budget);
      CheckShape(kv.second, source, depth + 1, budget);
    }
  }
}

class Parser {
 public:
  Parser(std::string_view source) : source_(source) {}

  Scenario Parse(const YAML::Node& root) {
    if (!root || root.IsNull()) throw Failure{1, "the scenario is empty"};
    if (!root.IsMap())
      throw Failure{LineOf(root, 1),
                    "a scenario must be a map with the keys name, things, steps, end"};
    CheckKeys(root, "the scenario", {"name", "things", "steps", "end"});
    Scenario sc;
    // A key that is absent yields an undefined node, which tests false. A key written without a
    // value yields a null node, which tests true, so each reader has to deal with null itself.
    if (auto n = root["name"]) sc.name = Text(n, "name");
    // Things must be read before the steps, because declare looks them up in things_. The order of
    // the two keys in the document does not matter.
    if (auto n = root["things"]) ParseThings(n);
    auto steps = root["steps"];
    if (!steps) throw Failure{LineOf(root, 1), "missing 'steps' (the list of what to send)"};
    sc.steps = ParseSteps(steps, "steps");
    // Without an "end" key the default Ending stays, which is Hold.
    if (auto n = root["end"]) sc.end = ParseEnd(n);
    return sc;
  }

 private:
  struct ThingDecl {
    gateway::Thing thing;
    // Tells a config that was left out from an empty one. "config:" with nothing after it still
    // makes declare send a config command, with an empty struct.
    bool has_config = false;
    google::protobuf::Struct config;
    std::vector<gateway::Property> properties;
  };

  // yaml-cpp gives no position to a missing value; fall back to the enclosing node's.
  static int LineOf(const YAML::Node& n, int fallback) {
    // This test has to come first: yaml-cpp throws when asked for the mark of a node that a failed
    // lookup returned.
    if (!n) return fallback;
    int line = n.Mark().line;
    return line >= 0 ? line + 1 : fallback;
  }

  // Refuses unknown, repeated and non-scalar keys, so that a misspelt optional key is reported
  // instead of silently ignored. It must run before the lookups, as a lookup returns just one of
  // two equal keys and would hide the other.
  void CheckKeys(const YAML::Node& map, const std::string& what,
                 std::initializer_list<std::string_view> allowed) {
    std::set<std::string> seen;
    for (const auto& kv : map) {
      const YAML::Node& key = kv.first;
      int line = LineOf(key, LineOf(map, 1));
      if (!key.IsScalar()) throw Failure{line, "keys in " + what + " must be plain names"};
      const std::string& k = key.Scalar();
      if (!seen.insert(k).second) throw Failure{line, "duplicate key " + Quote(k) + " in " + what};
      bool ok = false;
      for (auto a : allowed) ok = ok || a == k;
      if (!ok) {
        std::string list;
        for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
        throw Failure{line,
                      "unknown key " + Quote(k) + " in " + what + " (expected: " + list + ")"};
      }
    }
  }

  // Checks only that the key is present. "name:" without a value passes and Text then reads it as
  // an empty text, while ThingId refuses it. A missing key has no position, so the error names the
  // line of the enclosing map.
  YAML::Node Required(const YAML::Node& map, const char* key, const std::string& what) {
    YAML::Node n = map[key];
    if (!n) throw Failure{LineOf(map, 1), what + " needs " + Quote(key)};
    return n;
  }

  // Takes the scalar's text as written, whatever it looks like: a name written 5 becomes "5", and
  // true becomes "true".
  std::string Text(const YAML::Node& n, const std::string& what) {
    if (n.IsNull()) return "";
    if (!n.IsScalar()) throw Failure{LineOf(n, 1), what + " must be a text, not " + KindName(n)};
    return n.Scalar();
  }

  uint64_t ThingId(const YAML::Node& n, const std::string& what) {
    int line = LineOf(n, 1);
    if (!n.IsScalar())
      throw Failure{line, what + " must be a thing id (a whole number), not " + KindName(n)};
    const std::string& s = n.Scalar();
    uint64_t id = 0;
    // Parsing into an unsigned type makes from_chars refuse any sign, and 18446744073709551616
    // fails as out of range. The end check refuses trailing characters, as in "12a". Quotes make
    // no difference: "7" and 7 give the same id.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
      throw Failure{
          line, what + " must be a thing id (a whole number from 0 to 18446744073709551615), not " +
                    Quote(s)};
    }
    return id;
  }

  // Both limits are inclusive. Callers that narrow the result to a smaller type pass limits that
  // fit it, so their casts lose nothing. A leading '-' is accepted but a leading '+' is not.
  int64_t Integer(const YAML::Node& n, const std::string& what, int64_t min, int64_t max) {
    int line = LineOf(n, 1);
    if (!n.IsScalar()) throw Failure{line, what + " must be a whole number, not " + KindName(n)};
    const std::string& s = n.Scalar();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < min || v > max) {
      throw Failure{line, what + " must be a whole number from " + std::to_string(min) + " to " +
                              std::to_string(max) + ", not " + Quote(s)};
    }
    return v;
  }

  Duration DurationOf(const YAML::Node& n, const std::string& what) {
    int line = LineOf(n, 1);
    if (!n.IsScalar())
      throw Failure{line, what + " must be a duration such as 2s or 500ms, not " + KindName(n)};
    auto d = sim::ParseDuration(n.Scalar());
    if (!d.ok()) throw Failure{line, what + ": " + d.err.Text()};
    return d.value;
  }

  // Converts any YAML value to a protobuf Value, recursing through lists here and through maps by
  // way of Struct.
  google::protobuf::Value Value(const YAML::Node& n) {
    google::protobuf::Value v;
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        v.set_null_value(google::protobuf::NULL_VALUE);
        return v;
      case YAML::NodeType::Scalar:
        return ScalarValue(n);
      case YAML::NodeType::Sequence: {
        // Calling mutable_list_value before the loop selects the list kind even when there are no
        // elements, so [] becomes an empty list and not an unset value.
        auto* list = v.mutable_list_value();
        for (const auto& e : n) *list->add_values() = Value(e);
        return v;
      }
      case YAML::NodeType::Map:
        *v.mutable_struct_value() = Struct(n, "a map");
        return v;
    }
    return v;
  }

  // Decides the type of a scalar. A plain one is tried as null, boolean and number in turn and is
  // otherwise a text: true gives a boolean, "true" a text, and yes stays a text. Numbers are
  // stored as doubles, so whole numbers beyond 2^53 may be rounded.
  google::protobuf::Value ScalarValue(const YAML::Node& n) {
    google::protobuf::Value v;
    const std::string& s = n.Scalar();
    const std::string& tag = n.Tag();
    auto ends_with = [&](std::string_view suffix) {
      return tag.size() >= suffix.size() &&
             tag.compare(tag.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (IsPlain(n)) {
      if (s == "~" || s == "null" || s == "Null" || s == "NULL") {
        v.set_null_value(google::protobuf::NULL_VALUE);
      } else if (s == "true" || s == "True" || s == "TRUE") {
        v.set_bool_value(true);
      } else if (s == "false" || s == "False" || s == "FALSE") {
        v.set_bool_value(false);
      } else if (auto d = PlainNumber(s)) {
        v.set_number_value(*d);
      } else {
        v.set_string_value(s);
      }
    } else if (ends_with(":int") || ends_with(":float")) {
      auto d = PlainNumber(s);
      if (!d) throw Failure{LineOf(n, 1), Quote(s) + " is tagged as a number but is not one"};
      v.set_number_value(*d);
    } else {
      v.set_string_value(s);  // quoted, or tagged as a string
    }
    return v;
  }

  google::protobuf::Struct Struct(const YAML::Node& n, const std::string& what) {
    // "attributes:" without a value gives an empty struct. The callers still set the field, unlike
    // when the key is left out.
    if (n.IsNull()) return {};
    if (!n.IsMap()) throw Failure{LineOf(n, 1), what + " must be a map, not " + KindName(n)};
    google::protobuf::Struct s;
    for (const auto& kv : n) {
      int line = LineOf(kv.first, LineOf(n, 1));
      if (!kv.first.IsScalar()) throw Failure{line, "keys in " + what + " must be texts"};
      const std::string& k = kv.first.Scalar();
      // Assigning to the map would silently replace the earlier value, so a repeated key is caught
      // first. CheckKeys cannot be used here because these keys are free.
      if (s.fields().contains(k)) throw Failure{line, "duplicate key " + Quote(k) + " in " + what};
      (*s.mutable_fields())[k] = Value(kv.second);
    }
    return s;
  }

  std::vector<std::string> Types(const YAML::Node& n) {
    std::vector<std::string> out;
    if (n.IsNull()) return out;
    if (n.IsScalar()) return {n.Scalar()};
    if (!n.IsSequence())
      throw Failure{LineOf(n, 1), "type must be a text or a list of texts, not " + KindName(n)};
    for (const auto& e : n) out.push_back(Text(e, "each type"));
    return out;
  }

  // An empty name means that the id addresses the thing itself, as in thing and config commands.
  api::ID Id(uint64_t thing, std::string name = {}) {
    api::ID id;
    id.set_thingid(thing);
    id.set_name(std::move(name));
    return id;
  }

  // Shared by the entries under "things" and the thing step. Each caller checks the keys first,
  // since the two allow different ones.
  gateway::Thing ThingMessage(const YAML::Node& n, const std::string& what) {
    gateway::Thing t;
    *t.mutable_id() = Id(ThingId(Required(n, "id", what), "id"));
    if (auto ty = n["type"]) {
      for (auto& s : Types(ty)) t.add_type(s);
    }
    if (auto a = n["attributes"]) *t.mutable_attributes() = Struct(a, "attributes");
    return t;
  }

  // The thing id comes from the caller because a property under "things" takes it from the
  // enclosing thing. Optional keys that are left out leave their fields unset. The bare name form
  // only serves the "things" section; a property step requires a map, as it must name its thing.
  gateway::Property PropertyMessage(const YAML::Node& n, uint64_t thing, const std::string& what) {
    gateway::Property p;
    if (n.IsScalar()) {  // a bare name
      *p.mutable_id() = Id(thing, n.Scalar());
      return p;
    }
    if (!n.IsMap())
      throw Failure{LineOf(n, 1), what + " must be a name or a map, not " + KindName(n)};
    *p.mutable_id() = Id(thing, Text(Required(n, "name", what), "name"));
    if (auto t = n["type"]) {
      p.set_type(static_cast<int32_t>(Integer(t, "type", std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max())));
    }
    if (auto v = n["value"]) *p.mutable_value() = Value(v);
    if (auto a = n["attributes"]) *p.mutable_attributes() = Struct(a, "attributes");
    if (auto v = n["maximum"]) *p.mutable_maximum() = Value(v);
    if (auto v = n["minimum"]) *p.mutable_minimum() = Value(v);
    return p;
  }

  void ParseThings(const YAML::Node& n) {
    if (n.IsNull()) return;
    if (!n.IsSequence()) throw Failure{LineOf(n, 1), "'things' must be a list, not " + KindName(n)};
    for (const auto& t : n) {
      if (!t.IsMap())
        throw Failure{LineOf(t, LineOf(n, 1)), "each thing must be a map, not " + KindName(t)};
      CheckKeys(t, "a thing", {"id", "type", "attributes", "config", "properties"});
      ThingDecl d;
      d.thing = ThingMessage(t, "a thing");
      uint64_t id = d.thing.id().thingid();
      // Ids must be unique because declare finds a thing by its id alone.
      for (const auto& [known, _] : things_) {
        if (known == id)
          throw Failure{LineOf(t, 1), "thing " + std::to_string(id) + " is declared twice"};
      }
      if (auto c = t["config"]) {
        d.has_config = true;
        d.config = Struct(c, "config");
      }
      if (auto ps = t["properties"]) {
        // "properties:" without a value counts as an empty list, and the loop below then runs zero
        // times.
        if (!ps.IsNull() && !ps.IsSequence()) {
          throw Failure{LineOf(ps, LineOf(t, 1)), "properties must be a list, not " + KindName(ps)};
        }
        for (const auto& p : ps) {
          if (p.IsMap())
            CheckKeys(p, "a property",
                      {"name", "type", "value", "attributes", "maximum", "minimum"});
          d.properties.push_back(PropertyMessage(p, id, "a property"));
        }
      }
      things_.emplace_back(id, std::move(d));
    }
  }

  std::vector<Step> ParseSteps(const YAML::Node& n, const std::string& what) {
    if (!n.IsSequence())
      throw Failure{LineOf(n, 1), Quote(what) + " must be a list of steps, not " + KindName(n)};
    std::vector<Step> out;
    // ParseStep appends to the list instead of returning a step, because one declare can become
    // many steps.
    for (const auto& s : n) ParseStep(s, out);
    return out;
  }

  static constexpr std::array<std::string_view, 12> kStepKinds = {
      "comState", "declare", "thing",  "config", "property", "delete",
      "write",    "writes",  "action", "delay",  "waitFor",  "repeat"};

  void ParseStep(const YAML::Node& s, std::vector<Step>& out) {
    int line = LineOf(s, 1);
    if (!s.IsMap())
      throw Failure{line, "each step must be a map such as {delay: 2s}, not " + KindName(s)};
    std::string kind;
    std::optional<api::ResponseStatus> expect;
    YAML::Node body_node;
    for (const auto& kv : s) {
      int kline = LineOf(kv.first, line);
      if (!kv.first.IsScalar()) throw Failure{kline, "step keys must be plain names"};
      const std::string& k = kv.first.Scalar();
      if (k == "expect") {
        if (expect) throw Failure{kline, "duplicate key 'expect' in a step"};
        expect = ExpectStatus(kv.second);
        continue;
      }
      bool known = false;
      for (auto name : kStepKinds) known = known || name == k;
      if (!known) {
        std::string list;
        for (auto name : kStepKinds) list += (list.empty() ? "" : ", ") + std::string(name);
        throw Failure{kline, "unknown step " + Quote(k) + " (expected one of: " + list + ")"};
      }
      if (!kind.empty())
        throw Failure{kline, "a step has one kind, but this one has both " + Quote(kind) + " and " +
                                 Quote(k)};
      kind = k;
      body_node = kv.second;
    }
    const YAML::Node body = body_node;  // const: lookups must never insert keys
    if (kind.empty()) throw Failure{line, "a step needs a kind such as action, delay or comState"};
    bool is_command = kind != "delay" && kind != "waitFor" && kind != "repeat";
    if (expect && !is_command)
      throw Failure{line, "'expect' applies to command steps only, not to " + Quote(kind)};
    int bline = LineOf(body, line);

    auto push = [&](gateway::AgentCommand cmd, bool draw = false) {
      SendStep st;
      st.command = std::move(cmd);
      st.draw_action_id = draw;
      st.expect = expect;
      st.line = line;
      out.push_back(Step{std::move(st)});
    };

    if (kind == "comState") {
      gateway::AgentCommand cmd;
      auto* cs = cmd.mutable_communicationstatus();
      if (body.IsMap()) {
        CheckKeys(body, "comState", {"status", "msg"});
        cs->set_status(ComStatus(Required(body, "status", "comState")));
        if (auto m = body["msg"]) cs->set_msg(Text(m, "msg"));
      } else {
        cs->set_status(ComStatus(body));
      }
      push(std::move(cmd));
    } else if (kind == "declare") {
      for (uint64_t id : DeclareList(body)) {
        const ThingDecl* d = nullptr;
        for (const auto& [known, decl] : things_) {
          if (known == id) d = &decl;
        }
        if (!d)
          throw Failure{bline, "thing " + std::to_string(id) + " is not declared under 'things'"};
        gateway::AgentCommand thing;
        *thing.mutable_thing() = d->thing;
        push(std::move(thing));
        if (d->has_config) {
          gateway::AgentCommand cfg;
          *cfg.mutable_config()->mutable_id() = Id(id);
          *cfg.mutable_config()->mutable_value() = d->config;
          push(std::move(cfg));
        }
        for (const auto& p : d->properties) {
          gateway::AgentCommand prop;
          *prop.mutable_property() = p;
          push(std::move(prop));
        }
      }
    } else if (kind == "thing") {
      MapBody(body, kind, bline);
      CheckKeys(body, "a thing step", {"id", "type", "attributes"});
      gateway::AgentCommand cmd;
      *cmd.mutable_thing() = ThingMessage(body, "a thing step");
      push(std::move(cmd));
    } else if (kind == "config") {
      MapBody(body, kind, bline);
      CheckKeys(body, "a config step", {"thing", "value"});
      gateway::AgentCommand cmd;
      auto* c = cmd.mutable_config();
      *c->mutable_id() = Id(ThingId(Required(body, "thing", "a config step"), "thing"));
      if (auto v = body["value"]) *c->mutable_value() = Struct(v, "value");
      push(std::move(cmd));
    } else if (kind == "property") {
      MapBody(body, kind, bline);
      CheckKeys(body, "a property step",
                {"thing", "name", "type", "value", "attributes", "maximum", "minimum"});
      uint64_t thing = ThingId(Required(body, "thing", "a property step"), "thing");
      gateway::AgentCommand cmd;
      *cmd.mutable_property() = PropertyMessage(body, thing, "a property step");
      push(std::move(cmd));
    } else if (kind == "delete") {
      MapBody(body, kind, bline);
      CheckKeys(body, "a delete step", {"thing", "name"});
      gateway::AgentCommand cmd;
      std::string name;
      if (auto n = body["name"]) name = Text(n, "name");
      *cmd.mutable_delete_()->mutable_id() =
          Id(ThingId(Required(body, "thing", "a delete step"), "thing"), name);
      push(std::move(cmd));
    } else if (kind == "write") {
      gateway::AgentCommand cmd;
      *cmd.mutable_write() = WriteMessage(body, bline);
      push(std::move(cmd));
    } else if (kind == "writes") {
      if (!body.IsSequence())
        throw Failure{bline, "'writes' must be a list of writes, not " + KindName(body)};
      gateway::AgentCommand cmd;
      auto* ws = cmd.mutable_writes();
      for (const auto& w : body) *ws->add_writes() = WriteMessage(w, LineOf(w, bline));
      push(std::move(cmd));
    } else if (kind == "action") {
      MapBody(body, kind, bline);
      CheckKeys(body, "an action step", {"thing", "name", "id", "input"});
      gateway::AgentCommand cmd;
      auto* a = cmd.mutable_action();
      *a->mutable_id() = Id(ThingId(Required(body, "thing", "an action step"), "thing"),
                            Text(Required(body, "name", "an action step"), "name"));
      auto* req = a->mutable_request();
      bool draw = true;
      if (auto i = body["id"]) {
        req->set_action_id(Text(i, "id"));
        draw = false;
      }
      if (auto in = body["input"]) *req->mutable_input() = Value(in);
      push(std::move(cmd), draw);
    } else if (kind == "delay") {
      out.push_back(Step{DelayStep{DurationOf(body, "delay"), line}});
    } else if (kind == "waitFor") {
      MapBody(body, kind, bline);
      CheckKeys(body, "a waitFor step", {"thing", "state", "value", "actionResponse", "timeout"});
      WaitForStep w;
      w.line = line;
      w.thing = ThingId(Required(body, "thing", "a waitFor step"), "thing");
      int kinds = 0;
      if (auto v = body["state"]) {
        w.kind = WaitForStep::Kind::kState;
        w.match = Text(v, "state");
        ++kinds;
      }
      if (auto v = body["value"]) {
        w.kind = WaitForStep::Kind::kValue;
        w.match = Text(v, "value");
        ++kinds;
      }
      if (auto v = body["actionResponse"]) {
        w.kind = WaitForStep::Kind::kActionResponse;
        w.match = Text(v, "actionResponse");
        ++kinds;
      }
      if (kinds != 1) {
        throw Failure{bline,
                      "a waitFor step needs exactly one of 'state', 'value' or 'actionResponse'"};
      }
      if (auto t = body["timeout"]) w.timeout = DurationOf(t, "timeout");
      out.push_back(Step{std::move(w)});
    } else if (kind == "repeat") {
      MapBody(body, kind, bline);
      CheckKeys(body, "a repeat step", {"times", "steps"});
      RepeatStep r;
      r.line = line;
      YAML::Node times = Required(body, "times", "a repeat step");
      if (times.IsScalar() && times.Scalar() == "forever") {
        r.times = 0;
      } else {
        r.times = static_cast<int>(Integer(times, "times (or 'forever')", 1, 1'000'000));
      }
      r.steps = ParseSteps(Required(body, "steps", "a repeat step"), "steps");
      if (r.steps.empty()) throw Failure{bline, "a repeat step needs at least one step"};
      out.push_back(Step{std::move(r)});
    }
  }

  void MapBody(const YAML::Node& body, const std::string& kind, int line) {
    if (!body.IsMap())
      throw Failure{line, "a " + kind + " step needs a map of settings, not " + KindName(body)};
  }

  // The line is passed in because the errors for a write in a list should point at that entry, not
  // at the whole step.
  gateway::Write WriteMessage(const YAML::Node& n, int line) {
    if (!n.IsMap())
      throw Failure{line, "a write needs a map {thing, name, value}, not " + KindName(n)};
    CheckKeys(n, "a write", {"thing", "name", "value"});
    gateway::Write w;
    *w.mutable_id() = Id(ThingId(Required(n, "thing", "a write"), "thing"),
                         Text(Required(n, "name", "a write"), "name"));
    if (auto v = n["value"]) *w.mutable_value() = Value(v);
    return w;
  }

  // Returns the ids in the order to send: declaration order for "all", written order for a list.
  // Except for "all", whether an id is declared is checked by the caller.
  std::vector<uint64_t> DeclareList(const YAML::Node& n) {
    std::vector<uint64_t> ids;
    if (n.IsScalar() && n.Scalar() == "all") {
      if (things_.empty())
        throw Failure{LineOf(n, 1), "'declare: all' needs at least one thing under 'things'"};
      for (const auto& [id, _] : things_) ids.push_back(id);
    } else if (n.IsScalar()) {
      ids.push_back(ThingId(n, "declare"));
    } else if (n.IsSequence()) {
      for (const auto& e : n) ids.push_back(ThingId(e, "each thing to declare"));
    } else {
      throw Failure{LineOf(n, 1),
                    "declare takes 'all', a thing id or a list of thing ids, not " + KindName(n)};
    }
    return ids;
  }

  gateway::ComState::ComStatus ComStatus(const YAML::Node& n) {
    int line = LineOf(n, 1);
    if (!n.IsScalar())
      throw Failure{line, "a communication status must be ERROR, INITIALIZE, READY or TERMINATED"};
    gateway::ComState::ComStatus st;
    // Names are tried first, then numbers from 0 to 2147483647. A number without a name is passed
    // on as it is, which lets a scenario send the agent a status it does not know.
    if (gateway::ComState::ComStatus_Parse(n.Scalar(), &st)) return st;
    int64_t number = 0;
    const std::string& s = n.Scalar();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size() && number >= 0 &&
        number <= std::numeric_limits<int32_t>::max()) {
      return static_cast<gateway::ComState::ComStatus>(number);  // enums are open on the wire
    }
    throw Failure{line, "unknown communication status " + Quote(s) +
                            " (expected ERROR, INITIALIZE, READY, TERMINATED or a number)"};
  }

  // Accepts names only; unlike ComStatus, a number is an error.
  api::ResponseStatus ExpectStatus(const YAML::Node& n) {
    int line = LineOf(n, 1);
    api::ResponseStatus st;
    if (n.IsScalar() && api::ResponseStatus_Parse(n.Scalar(), &st)) return st;
    throw Failure{
        line,
        "expect must be one of SUCCESS, FAILURE, REJECTED, CANCELED, UNKNOWN, not " + KindName(n)};
  }

  Ending ParseEnd(const YAML::Node& n) {
    Ending e;
    int line = LineOf(n, 1);
    if (n.IsScalar()) {
      const std::string& s = n.Scalar();
      if (s == "hold") {
        e.mode = Ending::Mode::kHold;
      } else if (s == "close") {
        e.mode = Ending::Mode::kClose;
      } else if (s == "terminate") {
        e.mode = Ending::Mode::kTerminate;
      } else {
        throw Failure{
            line,
            "end must be hold, close, terminate or {close: <status code>, message: text}, not " +
                Quote(s)};
      }
      return e;
    }
    if (!n.IsMap())
      throw Failure{line,
                    "end must be hold, close, terminate or {close: <status code>, message: text}"};
    CheckKeys(n, "end", {"close", "message"});
    YAML::Node code = Required(n, "close", "end");
    e.mode = Ending::Mode::kClose;
    if (!code.IsScalar())
      throw Failure{LineOf(code, line), "close needs a gRPC status code such as NOT_FOUND"};
    e.code = StatusCodeFromName(code.Scalar());
    if (e.code < 0) {
      e.code = static_cast<int>(Integer(code, "close (a gRPC status code name or number)", 0, 16));
    }
    if (auto m = n["message"]) e.message = Text(m, "message");
    return e;
  }

  std::string_view source_;
  std::vector<std::pair<uint64_t, ThingDecl>> things_;  // in declaration order
};

}  // namespace

// The match is exact and case-sensitive; -1 means that the name is unknown.
int StatusCodeFromName(std::string_view name) {
  for (size_t i = 0; i < kStatusCodeNames.size(); ++i) {
    if (kStatusCodeNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Replaces ${NAME} in the raw text before YAML sees it, so a value takes part in the parsing:
// outside quotes, a value of 5 is read as a number. Inserted text is not scanned again, so a "${"
// inside a value stays as it is. The first undefined or unterminated reference ends the call with
// an error.
Result<std::string> SubstituteVariables(std::string_view text, std::string_view source,
                                        const Variables& vars) {
  std::string out;
  out.reserve(text.size());
  int line = 1;
  bool in_comment = false;  // comments are copied as they are
  char quote = 0;           // the quote character of the scalar being read on this line
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      in_comment = false;
      quote = 0;
      out += c;
      continue;
    }
    if (!in_comment) {
      // As in YAML, '#' starts a comment only at the start of a line or after a blank, and not
      // inside quotes. In "a#${X}" the variable is still replaced, while one in a commented-out
      // line need not be defined.
      if (quote == 0 && c == '#' &&
          (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n')) {
        in_comment = true;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      }
    }
    if (in_comment || c != '$' || i + 1 >= text.size() || text[i + 1] != '{') {
      out += c;
      continue;
    }
    size_t close = text.find('}', i + 2);
    size_t newline = text.find('\n', i + 2);
    // The closing brace must be on the same line; otherwise a forgotten one would pair with a
    // brace further down.
    if (close == std::string_view::npos || (newline != std::string_view::npos && newline < close)) {
      return {{},
              Error(std::string(source) + ":" + std::to_string(line) +
                    ": unterminated '${' (write ${NAME})")};
    }
    // The name is used exactly as written, blanks included. In "id: ${T}" the '$' is at 4 and the
    // brace closes at 7, so the name is the one character at 6.
    std::string name(text.substr(i + 2, close - i - 2));
    auto it = vars.find(name);
    if (it == vars.end()) {
      return {{},
              Error(std::string(source) + ":" + std::to_string(line) + ": undefined variable " +
                    Quote(name) + " (set it with --set " + name + "=VALUE)")};
    }
    out += it->second;
    // Moves to the closing brace; the loop's ++i then steps past it.
    i = close;
  }
  return {std::move(out), {}};
}

Result<Scenario> ParseScenario(std::string_view text, std::string_view source,
                               const Variables& vars) {
  auto substituted = SubstituteVariables(text, source, vars);
  if (!substituted.ok()) return {{}, substituted.err};
  auto fail = [&](int line, const std::string& reason) -> Result<Scenario> {
    return {{}, Error(std::string(source) + ":" + std::to_string(line) + ": " + reason)};
  };
  if (int line = utf8::FirstInvalidLine(substituted.value)) return fail(line, "invalid UTF-8");
  try {
    YAML::Node root = YAML::Load(substituted.value);
    size_t budget = substituted.value.size() + kAliasAllowance;
    CheckShape(root, substituted.value, 0, budget);
    return {Parser(source).Parse(root), {}};
  } catch (const Failure& f) {
    return fail(f.line, f.reason);
  } catch (const YAML::Exception& e) {
    return fail(e.mark.line >= 0 ? e.mark.line + 1 : 1, "invalid YAML: " + e.msg);
  } catch (const std::exception& e) {
    return fail(1, std::string("cannot read the scenario: ") + e.what());
  }
}

Result<Scenario> LoadScenarioFile(const std::string& path, const Variables& vars) {
  // Binary mode hands the bytes on unchanged. The path also serves as the source name in front of
  // error messages.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, Error(path + ": cannot open the scenario file")};
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is no read error: it marks the text stream as failed, not the file, and
  // ParseScenario then reports that the scenario is empty.
  if (in.bad()) return {{}, Error(path + ": cannot read the scenario file")};
  return ParseScenario(text.str(), path, vars);
}

}  // namespace tarnwell::gatewaysim
