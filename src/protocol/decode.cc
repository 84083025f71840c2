#include "protocol/decode.h"

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "protocol/wire_layout.h"

namespace tarnwell::protocol {
namespace {

using google::protobuf::Message;
using google::protobuf::internal::WireFormatLite;

// Deeper nesting than this fails in the parser (its recursion limit is 100); below it the
// bytes are only skipped.
constexpr int kMaxDecodeDepth = 101;

// True when a nested message of `length` bytes ends inside the one it is in (and inside the
// data). PushLimit would silently cut it to its parent's end.
bool LengthFits(google::protobuf::io::CodedInputStream& in, uint32_t length) {
  const int until = in.BytesUntilLimit();  // -1 at the top level
  return length <= static_cast<uint32_t>(in.BytesUntilTotalBytesLimit()) &&
         (until < 0 || length <= static_cast<uint32_t>(until));
}

struct Span {
  size_t begin;
  size_t end;
  int oneof;  // index of the oneof the field belongs to, -1 for none
};

// Reads the top-level fields of `bytes` and, when some oneof of d has members
// occurring more than once, returns in *out the input without all but the last such
// occurrence per oneof. Returns false when nothing needs to be dropped (or the input
// is malformed: the parser reports that).
bool DropEarlierOneofMembers(std::string_view bytes, const WireLayout& d, std::string* out) {
  if (d.oneof_count == 0) return false;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  std::vector<Span> spans;
  std::vector<int> count(d.oneof_count, 0);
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
    const WireField* f = d.Find(WireFormatLite::GetTagFieldNumber(tag));
    if (f != nullptr && f->oneof >= 0) {
      oneof = f->oneof;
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
bool WireTypeFits(const WireField& f, WireFormatLite::WireType t) {
  return t == f.wire || (f.packable && t == WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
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
  void Check(const WireLayout& d) { Walk(d, 0); }
  // True when the bytes are not well-formed (the parser would fail as well).
  bool IsMalformed() const { return malformed_; }
  // The first known field that arrives with a wrong wire type, if any.
  const WireField* Mismatch() const { return mismatch_; }
  // True when some field number, at any depth, is unknown.
  bool AnyUnknown() const { return any_unknown_; }

 private:
  // Returns false when the data is malformed (and stops there).
  bool Walk(const WireLayout& d, int depth) {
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
      const WireField* f = d.Find(WireFormatLite::GetTagFieldNumber(tag));
      if (f == nullptr) {
        any_unknown_ = true;
      } else if (!WireTypeFits(*f, wire)) {
        if (mismatch_ == nullptr) mismatch_ = f;
      } else if (f->message != nullptr && depth < kMaxDecodeDepth) {
        uint32_t length = 0;
        if (!in_.ReadVarint32(&length) || !LengthFits(in_, length)) {
          return Malformed();
        }
        const auto limit = in_.PushLimit(static_cast<int>(length));
        if (!Walk(*f->message, depth + 1)) return false;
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
  const WireField* mismatch_ = nullptr;
  bool any_unknown_ = false;
};

// Writes to *out the fields of `bytes` (a message with layout d) whose numbers d knows, and
// the same of every message inside them, with their lengths adjusted. Deeper than the
// parser's recursion limit the bytes are copied as they are: the parser fails there anyway.
// Returns false on malformed data.
bool AppendKnownFields(std::string_view all, google::protobuf::io::CodedInputStream* in,
                       const WireLayout& d, int depth, std::string* out) {
  std::string inner;
  while (true) {
    const int begin = in->CurrentPosition();
    const uint32_t tag = in->ReadTag();
    if (tag == 0) return in->ConsumedEntireMessage();
    const WireField* f = d.Find(WireFormatLite::GetTagFieldNumber(tag));
    if (f != nullptr && f->message != nullptr && depth < kMaxDecodeDepth &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t length = 0;
      if (!in->ReadVarint32(&length) || !LengthFits(*in, length)) {
        return false;
      }
      const auto limit = in->PushLimit(static_cast<int>(length));
      inner.clear();
      if (!AppendKnownFields(all, in, *f->message, depth + 1, &inner)) return false;
      if (in->BytesUntilLimit() != 0) return false;
      in->PopLimit(limit);
      char head[10];  // two varints of at most five bytes
      uint8_t* p = reinterpret_cast<uint8_t*>(head);
      p = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(tag, p);
      p = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
          static_cast<uint32_t>(inner.size()), p);
      out->append(head, reinterpret_cast<char*>(p) - head);
      out->append(inner);
      continue;
    }
    if (!WireFormatLite::SkipField(in, tag)) return false;
    if (f != nullptr) out->append(all.substr(begin, in->CurrentPosition() - begin));
  }
}

bool DropUnknownFields(std::string_view bytes, const WireLayout& d, std::string* out) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  out->clear();
  out->reserve(bytes.size());
  return AppendKnownFields(bytes, &in, d, 0, out);
}

}  // namespace

Error Decode(std::string_view bytes, Message* m) {
  if (m == nullptr) return Error("decode: no message to decode into");
  const WireLayout* layout = LayoutOf(*m);
  if (layout == nullptr) {
    m->Clear();
    return Error("decode " + m->GetTypeName() + ": not a gateway message");
  }
  const std::string_view type = layout->full_name;
  auto fail = [&](std::string_view why) {
    m->Clear();
    std::string text = "decode ";
    text.append(type).append(": ").append(why);
    return Error(std::move(text));
  };
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return fail("message too large");
  // Every byte is checked, also those the parser below will not keep.
  WireTypeCheck check(bytes);
  check.Check(*layout);
  if (check.IsMalformed()) return fail("invalid wire-format data");
  if (const WireField* bad = check.Mismatch()) {
    std::string why = "wrong wire type for field ";
    return fail(why.append(bad->full_name));
  }
  std::string trimmed;
  if (DropEarlierOneofMembers(bytes, *layout, &trimmed)) bytes = trimmed;
  if (!m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return fail("invalid wire-format data");
  if (check.AnyUnknown()) {
    // Parsed once as they came, so that what the parser refuses (a tag written in more than
    // five bytes, say, which the walk above reads) stays refused; then again without them.
    std::string known;
    if (!DropUnknownFields(bytes, *layout, &known) ||
        !m->ParseFromArray(known.data(), static_cast<int>(known.size()))) {
      return fail("invalid wire-format data");
    }
  }
  return Error();
}

}  // namespace tarnwell::protocol
