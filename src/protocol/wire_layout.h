#pragma once
// The wire layout of every message the agent, its tools and its tests decode: per field its
// number, the wire type it arrives under, whether it may come packed, its oneof and, for a
// message field, the layout of that message.
//
// Decoding only needs this much, and the generated code does not offer it without protobuf's
// descriptor pool, which costs about half a megabyte of resident memory to build: a process that
// reads commands, acks and structs through these tables never builds it. The tables are written
// out by hand; a test compares them, field by field, with the descriptors of every message in
// common.proto, gateway/gateway.proto and google/protobuf/struct.proto, so a change to the schema
// that is not made here too fails it.
//
// Immutable static data; safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include "gateway/gateway.pb.h"

namespace tarnwell::protocol {

struct WireLayout;

struct WireField {
  uint32_t number;
  google::protobuf::internal::WireFormatLite::WireType wire;
  bool packable;              // a repeated number field: may also arrive length-delimited
  int oneof;                  // index of the oneof it belongs to, -1 for none
  const WireLayout* message;  // a message field's layout, else null
  std::string_view full_name;
};

struct WireLayout {
  std::string_view full_name;
  std::span<const WireField> fields;  // in ascending order of number
  int oneof_count;

  // The field with this number, or null.
  const WireField* Find(uint32_t number) const;
};

// The layout of m's type, or null when m is of none of the types above.
const WireLayout* LayoutOf(const google::protobuf::Message& m);

// The name a command's kind of data has in the schema ("thing", "communicationStatus"), "none"
// for a command without data.
std::string CommandKindName(const gateway::AgentCommand& c);

}  // namespace tarnwell::protocol
