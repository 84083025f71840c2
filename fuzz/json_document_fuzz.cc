// Device documents as they arrive over MQTT: decode -> encode -> decode is stable, the decoder
// agrees with the protobuf JSON mapping, a refused document leaves nothing behind.

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "device/json_document.h"
#include "fuzz/fuzz_checks.h"
#include "protocol/equality.h"

using google::protobuf::Struct;
using tarnwell::fuzz::Check;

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
