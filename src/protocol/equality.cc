/*
 * Compares messages in two ways: arbitrary ones through protobuf's reflection-based differencer,
 * and Value, Struct and ListValue through typed functions that call each other down the tree. The
 * static type of the arguments picks the overload, so a Struct passed as a Message reference takes
 * the general way.
 */
#include "protocol/equality.h"

#include <memory>

#include <google/protobuf/util/message_differencer.h>

namespace tarnwell::protocol {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// True when m or any message inside it carries unknown fields.
bool HasUnknownFields(const Message& m) {
  const auto* r = m.GetReflection();
  if (!r->GetUnknownFields(m).empty()) return true;
  std::vector<const FieldDescriptor*> fields;
  // Lists only the fields that are set, so the recursion does not enter absent messages.
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // Reflection presents a map as repeated entry messages, so map values are searched here as
    // well.
    if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
        if (HasUnknownFields(r->GetRepeatedMessage(m, f, i))) return true;
      }
    } else if (HasUnknownFields(r->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool Equal(const Message& a, const Message& b) {
  // The differencer expects both sides to share one descriptor, so different types are settled
  // before it is called.
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  // The differencer also compares unknown fields; messages that carry some (only
  // ones not produced by Decode) are compared on copies without them.
  if (HasUnknownFields(a) || HasUnknownFields(b)) {
    // New() gives each copy the concrete type of its argument, as CopyFrom needs.
    std::unique_ptr<Message> ca(a.New()), cb(b.New());
    ca->CopyFrom(a);
    cb->CopyFrom(b);
    ca->DiscardUnknownFields();
    cb->DiscardUnknownFields();
    return google::protobuf::util::MessageDifferencer::Equals(*ca, *cb);
  }
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

bool Equal(const google::protobuf::Value& a, const google::protobuf::Value& b) {
  using google::protobuf::Value;
  // From here on both sides hold the same kind, so the switch can look at a alone.
  if (a.kind_case() != b.kind_case()) return false;
  switch (a.kind_case()) {
    case Value::kNullValue:
      return a.null_value() == b.null_value();
    case Value::kNumberValue:
      return a.number_value() == b.number_value();  // NaN never equal, 0 == -0
    case Value::kStringValue:
      return a.string_value() == b.string_value();
    case Value::kBoolValue:
      return a.bool_value() == b.bool_value();
    case Value::kStructValue:
      return Equal(a.struct_value(), b.struct_value());
    case Value::kListValue:
      return Equal(a.list_value(), b.list_value());
    case Value::KIND_NOT_SET:
      return true;
  }
  return false;
}

bool Equal(const google::protobuf::Struct& a, const google::protobuf::Struct& b) {
  // Keys are unique, so equal sizes and every key of a found in b mean the same key set: {x, y}
  // against {x, z} passes this test and fails at y.
  if (a.fields_size() != b.fields_size()) return false;
  for (const auto& [key, value] : a.fields()) {
    auto it = b.fields().find(key);
    if (it == b.fields().end() || !Equal(value, it->second)) return false;
  }
  return true;
}

bool Equal(const google::protobuf::ListValue& a, const google::protobuf::ListValue& b) {
  if (a.values_size() != b.values_size()) return false;
  for (int i = 0; i < a.values_size(); ++i) {
    if (!Equal(a.values(i), b.values(i))) return false;
  }
  return true;
}

bool Equal(const Message* a, const Message* b) {
  // With at least one null, comparing the addresses gives true just when both are null.
  if (a == nullptr || b == nullptr) return a == b;
  return Equal(*a, *b);
}

}  // namespace tarnwell::protocol
