#include "protocol/decode.h"

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

namespace tarnwell::protocol {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownField;
using google::protobuf::internal::WireFormatLite;

struct Span {
  size_t begin;
  size_t end;
  int oneof;  // index of the oneof the field belongs to, -1 for none
};

// Reads the top-level fields of `bytes` and, when some oneof of d has members
// occurring more than once, returns in *out the input without all but the last such
// occurrence per oneof. Returns false when nothing needs to be dropped (or the input
// is malformed: the parser reports that).
bool DropEarlierOneofMembers(std::string_view bytes, const Descriptor* d, std::string* out) {
  if (d->real_oneof_decl_count() == 0) return false;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  std::vector<Span> spans;
  std::vector<int> count(d->real_oneof_decl_count(), 0);
  bool repeated = false;
  while (true) {
    const size_t begin = static_cast<size_t>(in.CurrentPosition());
    const uint32_t tag = in.ReadTag();
    if (tag == 0) {
      if (begin != bytes.size()) return false;  // malformed
      break;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return false;
    const size_t end = static_cast<size_t>(in.CurrentPosition());
    int oneof = -1;
    const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)));
    if (f != nullptr && f->real_containing_oneof() != nullptr) {
      oneof = f->real_containing_oneof()->index();
      if (++count[oneof] > 1) repeated = true;
    }
    spans.push_back(Span{begin, end, oneof});
  }
  if (!repeated) return false;
  out->clear();
  out->reserve(bytes.size());
  for (const Span& s : spans) {
    if (s.oneof >= 0 && --count[s.oneof] > 0) continue;  // a later member of this oneof follows
    out->append(bytes.data() + s.begin, s.end - s.begin);
  }
  return true;
}

// The wire types under which a known field may legitimately arrive.
bool WireTypeFits(const FieldDescriptor* f, UnknownField::Type t) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_ENUM:
      return t == UnknownField::TYPE_VARINT || (f->is_packable() && t == UnknownField::TYPE_LENGTH_DELIMITED);
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return t == UnknownField::TYPE_FIXED64 || (f->is_packable() && t == UnknownField::TYPE_LENGTH_DELIMITED);
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return t == UnknownField::TYPE_FIXED32 || (f->is_packable() && t == UnknownField::TYPE_LENGTH_DELIMITED);
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return t == UnknownField::TYPE_LENGTH_DELIMITED;
    case FieldDescriptor::TYPE_GROUP:
      return t == UnknownField::TYPE_GROUP;
  }
  return false;
}

// Walks m and everything in it. Sets *any_unknown when unknown fields were found;
// returns the first known field that arrived with a wrong wire type, if any.
const FieldDescriptor* FindWireTypeMismatch(const Message& m, bool* any_unknown) {
  const auto* r = m.GetReflection();
  const Descriptor* d = m.GetDescriptor();
  const auto& unknown = r->GetUnknownFields(m);
  if (!unknown.empty()) {
    *any_unknown = true;
    for (int i = 0; i < unknown.field_count(); ++i) {
      const UnknownField& u = unknown.field(i);
      const FieldDescriptor* f = d->FindFieldByNumber(u.number());
      // A closed enum's unrecognised number is also kept here, under the right wire type.
      if (f != nullptr && !WireTypeFits(f, u.type())) return f;
    }
  }
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
        if (const auto* bad = FindWireTypeMismatch(r->GetRepeatedMessage(m, f, i), any_unknown)) return bad;
      }
    } else if (const auto* bad = FindWireTypeMismatch(r->GetMessage(m, f), any_unknown)) {
      return bad;
    }
  }
  return nullptr;
}

}  // namespace

Error Decode(std::string_view bytes, Message* m) {
  if (m == nullptr) return Error("decode: no message to decode into");
  const std::string& type = m->GetDescriptor()->full_name();
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    m->Clear();
    return Error("decode " + type + ": message too large");
  }
  std::string trimmed;
  if (DropEarlierOneofMembers(bytes, m->GetDescriptor(), &trimmed)) bytes = trimmed;
  if (!m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    m->Clear();
    return Error("decode " + type + ": invalid wire-format data");
  }
  bool any_unknown = false;
  if (const FieldDescriptor* bad = FindWireTypeMismatch(*m, &any_unknown)) {
    std::string text = "decode " + type + ": wrong wire type for field " + bad->full_name();
    m->Clear();
    return Error(std::move(text));
  }
  if (any_unknown) m->DiscardUnknownFields();
  return Error();
}

}  // namespace tarnwell::protocol
