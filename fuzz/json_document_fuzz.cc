// Device documents as they arrive over MQTT: decode -> encode -> decode is stable, the decoder
// agrees with the protobuf JSON mapping, a refused document leaves nothing behind.

#include <cmath>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "device/json_document.h"
#include "fuzz/fuzz_checks.h"
#include "protocol/equality.h"

using google::protobuf::Struct;
using tarnwell::fuzz::Check;

namespace {

// Equal takes 0 and -0 for the same number; the gateway gets the sign too. Called on two
// Structs that are Equal, so both have the same keys and shapes.
bool SameSigns(const google::protobuf::Value& a, const google::protobuf::Value& b);
bool SameSigns(const Struct& a, const Struct& b) {
  for (const auto& [key, value] : a.fields()) {
    if (!SameSigns(value, b.fields().at(key))) return false;
  }
  return true;
}
bool SameSigns(const google::protobuf::Value& a, const google::protobuf::Value& b) {
  switch (a.kind_case()) {
    case google::protobuf::Value::kNumberValue:
      return std::signbit(a.number_value()) == std::signbit(b.number_value());
    case google::protobuf::Value::kStructValue:
      return SameSigns(a.struct_value(), b.struct_value());
    case google::protobuf::Value::kListValue:
      for (int i = 0; i < a.list_value().values_size(); ++i) {
        if (!SameSigns(a.list_value().values(i), b.list_value().values(i))) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload = tarnwell::fuzz::AsText(data, size);
  Struct doc;
  (*doc.mutable_fields())["stale"].set_bool_value(true);
  tarnwell::Error err = tarnwell::device::DecodeJsonObject(payload, &doc);
  if (err) {
    Check(doc.fields_size() == 0, "a refused document leaves the Struct empty");
    Check(!err.Text().empty(), "a refusal has a text");
    if (err.Text().rfind("Message too deep", 0) == 0)
      return 0;  // the reference decoder is slow here
  }

  // Apart from the bare null, decoding is the protobuf JSON mapping.
  Struct reference;
  const bool reference_ok =
      google::protobuf::util::JsonStringToMessage(
          google::protobuf::StringPiece(payload.data(), payload.size()), &reference)
          .ok();
  if (reference_ok) {
    Check(!err, "the reference decoder accepts what we refuse", payload);
    Check(tarnwell::protocol::Equal(doc, reference), "both decoders build the same Struct",
          payload);
    Check(SameSigns(doc, reference), "both decoders give numbers the same sign", payload);
  } else if (!err) {
    Check(doc.fields_size() == 0, "only the bare null is accepted beyond the reference", payload);
  }
  if (err) return 0;

  // Strings that were decoded are valid UTF-8 and numbers finite: the encoder takes everything.
  auto encoded = tarnwell::device::EncodeSortedJson(doc);
  Check(!encoded.err, "a decoded document encodes", encoded.err.Text());
  Check(tarnwell::fuzz::IsValidUtf8(encoded.value), "the encoding is valid UTF-8", encoded.value);
  Struct again;
  tarnwell::Error err2 = tarnwell::device::DecodeJsonObject(encoded.value, &again);
  Check(!err2, "the encoding decodes", encoded.value);
  Check(tarnwell::protocol::Equal(doc, again), "decode -> encode -> decode is stable",
        encoded.value);
  // The reader takes "-0" for 0, so the text settles after one round trip.
  auto encoded2 = tarnwell::device::EncodeSortedJson(again);
  Struct third;
  Check(!tarnwell::device::DecodeJsonObject(encoded2.value, &third), "the second encoding decodes");
  Check(tarnwell::device::EncodeSortedJson(third).value == encoded2.value, "the encoding settles",
        encoded2.value);
  return 0;
}
