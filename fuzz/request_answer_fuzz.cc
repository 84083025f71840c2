// The request/response answer path: a device's answer is decoded, matched by its request id,
// turned into the Value of the action's response and encoded for the gateway. Whatever the
// device sends, the answer either is ignored or travels as wire data that decodes to the same
// Value.

#include <string>

#include <google/protobuf/struct.pb.h>

#include "common.pb.h"
#include "device/json_document.h"
#include "framework/encoding/proto/to_value.h"
#include "fuzz/fuzz_checks.h"
#include "protocol/decode.h"
#include "protocol/equality.h"
#include "protocol/text_form.h"

using google::protobuf::Struct;
using google::protobuf::Value;
using tarnwell::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload = tarnwell::fuzz::AsText(data, size);
  Struct doc;
  if (tarnwell::device::DecodeJsonObject(payload, &doc)) return 0;
  auto id = doc.fields().find("requestId");
  // Any id that is a string is taken as the one the exchange waits for.
  if (id == doc.fields().end() || id->second.kind_case() != Value::kStringValue) return 0;

  api::ActionExecuted executed;
  executed.set_action_id("a1");
  *executed.mutable_output() = tarnwell::proto::ToValue(std::move(doc));
  std::string wire;
  Check(executed.SerializeToString(&wire), "the answer serializes");
  api::ActionExecuted back;
  tarnwell::Error err = tarnwell::protocol::Decode(wire, &back);
  Check(!err, "the gateway can decode the answer", err.Text());
  Check(tarnwell::protocol::Equal(executed, back), "the answer arrives unchanged");
  const std::string text = tarnwell::protocol::String(back);
  Check(tarnwell::fuzz::IsValidUtf8(text), "the answer's text form is valid UTF-8", text);
  return 0;
}
