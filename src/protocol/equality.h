#pragma once
// Equality of gateway messages (proto3 semantics).
//
// Two messages are equal when they are of the same type and, field by field:
//   - message fields are both absent, or both present and equal (an absent message
//     differs from a present empty one);
//   - scalars, enums and strings compare by value, bytes by content (proto3 scalars
//     have no presence, so unset and empty are the same);
//   - repeated fields have the same length and pairwise equal elements, in order;
//   - a oneof has the same member set in both (or none) with equal contents;
//   - map fields (Struct's fields) have the same keys with equal values, in any order;
//   - numbers compare as doubles: NaN never equals anything (not even itself), 0 == -0;
//     a Value holding a number never equals one holding a string.
// Unknown fields take no part.
//
// Pure function; safe from any thread on messages nobody is modifying.

#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>

namespace tarnwell::protocol {

bool Equal(const google::protobuf::Message& a, const google::protobuf::Message& b);

// The same for the struct types, written out: they are compared on the device's paths, and the
// general comparison above first builds protobuf's descriptor pool (about half a megabyte of
// memory the agent otherwise never needs).
bool Equal(const google::protobuf::Value& a, const google::protobuf::Value& b);
bool Equal(const google::protobuf::Struct& a, const google::protobuf::Struct& b);
bool Equal(const google::protobuf::ListValue& a, const google::protobuf::ListValue& b);

// Pointers: two nulls are equal, a null never equals a message.
bool Equal(const google::protobuf::Message* a, const google::protobuf::Message* b);

}  // namespace tarnwell::protocol
