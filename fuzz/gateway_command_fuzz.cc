// Gateway commands as they arrive on the command stream: a refused command leaves nothing
// behind; an accepted one re-encodes to bytes that decode to an equal command, its text form
// is valid UTF-8, and equality is reflexive (except where a NaN is inside). Unless the command's
// oneof occurs more than once (then the last occurrence wins whole), an accepted command is what
// the generated parser makes of the bytes with the unknown fields discarded.

#include <cmath>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "fuzz/fuzz_checks.h"
#include "gateway/gateway.pb.h"
#include "protocol/decode.h"
#include "protocol/equality.h"
#include "protocol/text_form.h"

using tarnwell::fuzz::Check;

namespace {

std::string Deterministic(const google::protobuf::Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

// True when the command's oneof (its fields 1 to 8) occurs more than once at the top level, or
// the bytes cannot be walked.
bool RepeatsTheOneof(std::string_view bytes) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  int members = 0;
  while (uint32_t tag = in.ReadTag()) {
    const uint32_t number = google::protobuf::internal::WireFormatLite::GetTagFieldNumber(tag);
    if (number >= 1 && number <= 8 && ++members > 1) return true;
    if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = tarnwell::fuzz::AsText(data, size);
  gateway::AgentCommand cmd;
  cmd.mutable_delete_()->mutable_id()->set_thingid(99);  // must not survive a failure
  tarnwell::Error err = tarnwell::protocol::Decode(bytes, &cmd);
  const std::string text = tarnwell::protocol::String(cmd);
  Check(tarnwell::fuzz::IsValidUtf8(text), "the text form is valid UTF-8", text);
  // Strings appear in the text form as they are (line breaks included); the log encoder
  // escapes them (see log_fields_fuzz.cc).
  if (err) {
    Check(cmd.ByteSizeLong() == 0, "a refused command leaves the message empty", text);
    Check(!err.Text().empty(), "a refusal has a text");
    return 0;
  }
  const std::string wire = Deterministic(cmd);
  if (!RepeatsTheOneof(bytes)) {
    gateway::AgentCommand plain;
    Check(plain.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())),
          "an accepted command parses", text);
    plain.DiscardUnknownFields();
    Check(Deterministic(plain) == wire, "decoded as the generated parser does", text);
  }
  gateway::AgentCommand again;
  tarnwell::Error err2 = tarnwell::protocol::Decode(wire, &again);
  Check(!err2, "a re-encoded command decodes", err2.Text());
  Check(Deterministic(again) == wire, "decode -> encode -> decode is stable", text);
  Check(tarnwell::protocol::String(again) == text, "the text form is stable", text);
  // Equality: NaN is never equal, so only a command without NaN must equal its copy.
  const bool has_nan =
      text.find("nan") != std::string::npos || text.find("NaN") != std::string::npos;
  if (!has_nan)
    Check(tarnwell::protocol::Equal(cmd, again), "a command equals its decoded copy", text);
  Check(tarnwell::protocol::Equal(cmd, again) == tarnwell::protocol::Equal(again, cmd),
        "equality is symmetric");
  return 0;
}
