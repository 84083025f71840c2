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
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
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
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  // The differencer also compares unknown fields; messages that carry some (only
  // ones not produced by Decode) are compared on copies without them.
  if (HasUnknownFields(a) || HasUnknownFields(b)) {
    std::unique_ptr<Message> ca(a.New()), cb(b.New());
    ca->CopyFrom(a);
    cb->CopyFrom(b);
    ca->DiscardUnknownFields();
    cb->DiscardUnknownFields();
    return google::protobuf::util::MessageDifferencer::Equals(*ca, *cb);
  }
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

bool Equal(const Message* a, const Message* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return Equal(*a, *b);
}

}  // namespace tarnwell::protocol
