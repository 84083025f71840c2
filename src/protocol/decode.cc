#include "protocol/decode.h"

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace tarnwell::protocol {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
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
    const FieldDescriptor* f =
        d->FindFieldByNumber(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)));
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
bool WireTypeFits(const FieldDescriptor* f, WireFormatLite::WireType t) {
  const bool packed = f->is_packable() && t == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_ENUM:
      return t == WireFormatLite::WIRETYPE_VARINT || packed;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return t == WireFormatLite::WIRETYPE_FIXED64 || packed;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return t == WireFormatLite::WIRETYPE_FIXED32 || packed;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return t == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    case FieldDescriptor::TYPE_GROUP:
      return t == WireFormatLite::WIRETYPE_START_GROUP;
  }
  return false;
}

// Walks the encoded fields of a message of type d, and of every message inside it, before
// the generated parser sees them. The parser drops what it cannot place without a trace: a map
// entry's key or value under a wrong wire type, a map entry that a later one with the same key
// replaces, a oneof member that a later member replaces. Checking the bytes catches these too.
class WireTypeCheck {
 public:
  explicit WireTypeCheck(std::string_view bytes)
      : in_(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size())) {}

  // Walks everything (malformed data counts before a wrong wire type, as in the parser).
  void Check(const Descriptor* d) { Walk(d, 0); }
  // True when the bytes are not well-formed (the parser would fail as well).
  bool malformed() const { return malformed_; }
  // The first known field that arrives with a wrong wire type, if any.
  const FieldDescriptor* mismatch() const { return mismatch_; }
  // True when some field number, at any depth, is unknown.
  bool any_unknown() const { return any_unknown_; }

 private:
  // Deeper nesting than this fails in the parser (its recursion limit is 100); below it the
  // bytes are only skipped.
  static constexpr int kMaxDepth = 101;

  // Returns false when the data is malformed (and stops there).
  bool Walk(const Descriptor* d, int depth) {
    while (true) {
      const uint32_t tag = in_.ReadTag();
      if (tag == 0) {
        // The end of the data or of a nested message, else a field number 0.
        if (!in_.ConsumedEntireMessage()) return Malformed();
        return true;
      }
      const auto wire = WireFormatLite::GetTagWireType(tag);
      if (wire == WireFormatLite::WIRETYPE_END_GROUP || static_cast<int>(wire) > 5) {
        return Malformed();  // a stray end-group marker or a wire type that does not exist
      }
      const FieldDescriptor* f =
          d->FindFieldByNumber(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)));
      if (f == nullptr) {
        any_unknown_ = true;
      } else if (!WireTypeFits(f, wire)) {
        if (mismatch_ == nullptr) mismatch_ = f;
      } else if (f->type() == FieldDescriptor::TYPE_MESSAGE && depth < kMaxDepth) {
        uint32_t length = 0;
        if (!in_.ReadVarint32(&length) ||
            length > static_cast<uint32_t>(in_.BytesUntilTotalBytesLimit())) {
          return Malformed();
        }
        const auto limit = in_.PushLimit(static_cast<int>(length));
        if (!Walk(f->message_type(), depth + 1)) return false;
        if (in_.BytesUntilLimit() != 0) return Malformed();
        in_.PopLimit(limit);
        continue;
      }
      if (!WireFormatLite::SkipField(&in_, tag)) return Malformed();
    }
  }

  bool Malformed() {
    malformed_ = true;
    return false;
  }

  google::protobuf::io::CodedInputStream in_;
  bool malformed_ = false;
  const FieldDescriptor* mismatch_ = nullptr;
  bool any_unknown_ = false;
};

}  // namespace

Error Decode(std::string_view bytes, Message* m) {
  if (m == nullptr) return Error("decode: no message to decode into");
  const std::string& type = m->GetDescriptor()->full_name();
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    m->Clear();
    return Error("decode " + type + ": message too large");
  }
  // Every byte is checked, also those the parser below will not keep.
  WireTypeCheck check(bytes);
  check.Check(m->GetDescriptor());
  if (const FieldDescriptor* bad = check.malformed() ? nullptr : check.mismatch()) {
    m->Clear();
    return Error("decode " + type + ": wrong wire type for field " + bad->full_name());
  }
  std::string trimmed;
  if (!check.malformed() && DropEarlierOneofMembers(bytes, m->GetDescriptor(), &trimmed))
    bytes = trimmed;
  if (check.malformed() || !m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    m->Clear();
    return Error("decode " + type + ": invalid wire-format data");
  }
  if (check.any_unknown()) m->DiscardUnknownFields();
  return Error();
}

}  // namespace tarnwell::protocol
