#include "protocol/text_form.h"

#include "base/escape.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>

namespace tarnwell::protocol {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// "action_id" -> "ActionId", "thingId" -> "ThingId", "data" -> "Data".
void AppendGoName(std::string_view name, std::string& out) {
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Any character other than an underscore uses up the flag, a digit too: "a_1b" becomes "A1b".
    upper = false;
    out.push_back(c);
  }
}

// The type's name without its package; nested types read Outer_Inner.
void AppendTypeName(const Descriptor* d, std::string& out) {
  const std::string& full = d->full_name();
  const std::string& pkg = d->file()->package();
  std::string_view rel(full);
  // The test for the dot makes sure that a whole package name is cut off. With package "gateway",
  // "gateway.Outer.Inner" loses eight characters and ends as "Outer_Inner".
  if (!pkg.empty() && rel.size() > pkg.size() && rel.substr(0, pkg.size()) == pkg &&
      rel[pkg.size()] == '.') {
    rel.remove_prefix(pkg.size() + 1);
  }
  for (char c : rel) out.push_back(c == '.' ? '_' : c);
}

void AppendDouble(double v, std::string& out) {
  // NaN and the infinities are handled first, because std::to_chars would spell them "nan" and
  // "inf".
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Large enough for both forms, so the result needs no error check: the longest fixed text is a
  // sign, "0.", five zeros and 17 digits, 25 characters in all.
  char buf[64];
  const double a = std::fabs(v);
  // Plain decimals in the usual range, exponent form for very large or small values.
  const auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                       : std::chars_format::fixed;
  // Without a precision, to_chars writes the fewest digits that read back as the same double: 2.5
  // gives "2.5", 1e21 gives "1e+21" and 5e-7 gives "5e-07". Zero is kept out of the exponent form
  // and gives "0".
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, res.ptr);
}

template <class Int>
void AppendInt(Int v, std::string& out) {
  // The longest 64-bit integers, signed or unsigned, take 20 characters.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// JSON strings; bytes from 0x80 on are copied as they are.
constexpr text::EscapeForm kJsonString = text::JsonEscapes(text::InvalidUtf8::kCopy);

void AppendJsonString(std::string_view s, std::string& out) {
  out.push_back('"');
  text::AppendEscaped(s, kJsonString, out);
  out.push_back('"');
}

// Declared ahead because a Value can hold a struct or a list, whose elements are Values again.
void AppendJsonStruct(const google::protobuf::Struct& s, std::string& out);
void AppendJsonList(const google::protobuf::ListValue& l, std::string& out);

// Set while a device configuration (gateway.Config) is written: the value of every "password"
// member in it is written as "***", so that the credentials of a device's broker never reach a
// log line.
thread_local int config_depth = 0;
constexpr std::string_view kSecretKey = "password";

void AppendJsonValue(const google::protobuf::Value& v, std::string& out) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kNullValue:
      out += "null";
      break;
    case google::protobuf::Value::kNumberValue:
      AppendDouble(v.number_value(), out);
      break;
    case google::protobuf::Value::kStringValue:
      AppendJsonString(v.string_value(), out);
      break;
    case google::protobuf::Value::kBoolValue:
      out += v.bool_value() ? "true" : "false";
      break;
    case google::protobuf::Value::kStructValue:
      AppendJsonStruct(v.struct_value(), out);
      break;
    case google::protobuf::Value::kListValue:
      AppendJsonList(v.list_value(), out);
      break;
    case google::protobuf::Value::KIND_NOT_SET:
      // JSON has no form for a Value without a kind, so text that contains one is not valid JSON.
      out += "&Value{}";
      break;
  }
}

void AppendJsonStruct(const google::protobuf::Struct& s, std::string& out) {
  std::vector<const google::protobuf::Map<std::string, google::protobuf::Value>::value_type*>
      entries;
  entries.reserve(s.fields().size());
  for (const auto& e : s.fields()) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out.push_back('{');
  bool first = true;
  for (const auto* e : entries) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(e->first, out);
    out.push_back(':');
    if (config_depth > 0 && e->first == kSecretKey &&
        e->second.kind_case() != google::protobuf::Value::kNullValue) {
      out += "\"***\"";
    } else {
      AppendJsonValue(e->second, out);
    }
  }
  out.push_back('}');
}

void AppendJsonList(const google::protobuf::ListValue& l, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& v : l.values()) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonValue(v, out);
  }
  out.push_back(']');
}

// Struct, Value and ListValue (generated or dynamic) are written as JSON.
bool AppendWellKnown(const Message& m, std::string& out) {
  // Nothing has been appended when this returns false; AppendMessage relies on that to start its
  // own form on the same string.
  const Descriptor* d = m.GetDescriptor();
  if (d->file()->name() != "google/protobuf/struct.proto") return false;
  // The casts below need the generated classes, so the descriptors are compared by address: a type
  // with the same name from another pool has a different descriptor.
  if (d == google::protobuf::Value::descriptor()) {
    AppendJsonValue(static_cast<const google::protobuf::Value&>(m), out);
  } else if (d == google::protobuf::Struct::descriptor()) {
    AppendJsonStruct(static_cast<const google::protobuf::Struct&>(m), out);
  } else if (d == google::protobuf::ListValue::descriptor()) {
    AppendJsonList(static_cast<const google::protobuf::ListValue&>(m), out);
  } else {
    return false;  // a dynamic copy of the schema: fall back to the generic form
  }
  return true;
}

void AppendMessage(const Message& m, std::string& out);

void AppendBytes(std::string_view b, std::string& out) {
  out.push_back('[');
  bool first = true;
  // Reading the bytes as unsigned keeps those from 0x80 on positive: the bytes 0x01 0xff give "[1
  // 255]".
  for (unsigned char c : b) {
    if (!first) out.push_back(' ');
    first = false;
    AppendInt(static_cast<unsigned>(c), out);
  }
  out.push_back(']');
}

void AppendEnum(const FieldDescriptor* f, int number, std::string& out) {
  const EnumValueDescriptor* v = f->enum_type()->FindValueByNumber(number);
  if (v != nullptr) {
    out += v->name();
  } else {
    AppendInt(number, out);
  }
}

// One value of a singular field, or element `index` of a repeated one (index < 0: singular).
void AppendFieldValue(const Message& m, const FieldDescriptor* f, int index, std::string& out) {
  const Reflection* r = m.GetReflection();
  // Reflection has separate getters for singular and repeated fields and treats the wrong one as a
  // fatal error. The sign of index must therefore match the field, and an index from 0 on must be
  // below FieldSize.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      AppendInt(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f), out);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      AppendInt(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f), out);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      AppendInt(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f), out);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      AppendInt(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f), out);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      AppendDouble(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), out);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Widened to double, so the digits are those of the double: a float 0.1 reads
      // 0.10000000149011612.
      AppendDouble(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), out);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      AppendEnum(f, rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f), out);
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The getters may build the string in here and return a reference to it, so it has to live
      // as long as s.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        AppendBytes(s, out);
      } else {
        // Written without quotes or escapes, unlike strings inside the JSON forms, so a value
        // holding "," or "}" cannot be told from the structure around it.
        out += s;
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // GetMessage returns a default instance for an absent field, so HasField is asked first;
      // without it, absent and empty would read the same.
      if (rep) {
        AppendMessage(r->GetRepeatedMessage(m, f, index), out);
      } else if (r->HasField(m, f)) {
        AppendMessage(r->GetMessage(m, f), out);
      } else {
        out += "nil";
      }
      break;
  }
}

void AppendMap(const Message& m, const FieldDescriptor* f, std::string& out) {
  const Reflection* r = m.GetReflection();
  const int n = r->FieldSize(m, f);
  // Keys and values are turned into text before sorting, so the order is that of the text: integer
  // keys 2 and 10 come out as "map[10:a 2:b]".
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(n);
  for (int i = 0; i < n; ++i) {
    const Message& entry = r->GetRepeatedMessage(m, f, i);
    const Descriptor* ed = entry.GetDescriptor();
    std::string k, v;
    // Inside an entry, key and value are singular fields, hence the index -1.
    AppendFieldValue(entry, ed->map_key(), -1, k);
    AppendFieldValue(entry, ed->map_value(), -1, v);
    entries.emplace_back(std::move(k), std::move(v));
  }
  std::sort(entries.begin(), entries.end());
  out += "map[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    out += entries[i].first;
    out.push_back(':');
    out += entries[i].second;
  }
  out.push_back(']');
}

void AppendRepeated(const Message& m, const FieldDescriptor* f, std::string& out) {
  if (f->is_map()) {
    AppendMap(m, f, out);
    return;
  }
  const int n = m.GetReflection()->FieldSize(m, f);
  // Messages are each followed by a comma, the last one too, as in "[]*ID{&ID{...},&ID{...},}";
  // other elements are separated by blanks, as in "[1 2]". An empty field gives "[]*ID{}" or "[]".
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    out += "[]*";
    AppendTypeName(f->message_type(), out);
    out.push_back('{');
    for (int i = 0; i < n; ++i) {
      AppendFieldValue(m, f, i, out);
      out.push_back(',');
    }
    out.push_back('}');
    return;
  }
  out.push_back('[');
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    AppendFieldValue(m, f, i, out);
  }
  out.push_back(']');
}

void AppendOneof(const Message& m, const google::protobuf::OneofDescriptor* o, std::string& out) {
  AppendGoName(o->name(), out);
  out.push_back(':');
  // Tells which member is set even when it holds zero or an empty string. For a message M whose
  // oneof "kind" has the string member "text_value" set to "hi", the whole text is
  // "Kind:&M_TextValue{TextValue:hi,},".
  const FieldDescriptor* set = m.GetReflection()->GetOneofFieldDescriptor(m, o);
  if (set == nullptr) {
    out += "nil";
  } else {
    out.push_back('&');
    AppendTypeName(m.GetDescriptor(), out);
    out.push_back('_');
    AppendGoName(set->name(), out);
    out.push_back('{');
    AppendGoName(set->name(), out);
    out.push_back(':');
    AppendFieldValue(m, set, -1, out);
    out += ",}";
  }
  out.push_back(',');
}

void AppendMessage(const Message& m, std::string& out) {
  if (AppendWellKnown(m, out)) return;
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  const bool config = d->full_name() == "gateway.Config";
  if (config) ++config_depth;
  struct Leave {
    bool config;
    ~Leave() {
      if (config) --config_depth;
    }
  } leave{config};
  out.push_back('&');
  AppendTypeName(d, out);
  out.push_back('{');
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (const auto* o = f->real_containing_oneof(); o != nullptr) {
      // The oneof is written once, in the place of its first member.
      if (o->field(0) == f) AppendOneof(m, o, out);
      continue;
    }
    AppendGoName(f->name(), out);
    out.push_back(':');
    if (f->is_repeated()) {
      AppendRepeated(m, f, out);
    } else if (f->has_presence() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE &&
               !r->HasField(m, f)) {
      out += "nil";  // an unset optional scalar
    } else {
      AppendFieldValue(m, f, -1, out);
    }
    out.push_back(',');
  }
  out.push_back('}');
}

}  // namespace

// Keeps what out already holds and adds after it, while the String overloads start from an empty
// string.
void AppendString(const Message& m, std::string& out) { AppendMessage(m, out); }

std::string String(const Message& m) {
  std::string out;
  AppendMessage(m, out);
  return out;
}

std::string String(const Message* m) { return m == nullptr ? std::string("nil") : String(*m); }

}  // namespace tarnwell::protocol
