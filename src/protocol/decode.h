#pragma once
// Decoding of gateway messages from the proto3 binary form.
//
// Decode parses `bytes` into *m (replacing its content) and then:
//   - fails on malformed input: truncated data, a length running past the end, a
//     varint longer than ten bytes, field number 0, a stray end-group marker, or a
//     known field arriving with a wire type that does not match its type anywhere in the
//     bytes, also inside map entries and in members that a later one replaces (the
//     generated parser alone would keep such a field as an unknown one or drop it);
//   - discards fields with unknown numbers at every depth, so a decoded and
//     re-encoded message has lost them;
//   - keeps enum numbers without a name (enums are open);
//   - when members of a oneof of the decoded message occur several times, keeps the
//     last occurrence whole (a repeated message member is not merged with the
//     earlier one).
// On failure *m is left empty and the error's text says what was wrong. *m must be one of the
// messages of common.proto, gateway/gateway.proto or google/protobuf/struct.proto (the ones
// protocol/wire_layout.h knows); any other type fails with "not a gateway message".
// Safe from any thread for distinct messages.

#include <string_view>

#include <google/protobuf/message.h>

#include "base/error.h"

namespace tarnwell::protocol {

Error Decode(std::string_view bytes, google::protobuf::Message* m);

}  // namespace tarnwell::protocol
