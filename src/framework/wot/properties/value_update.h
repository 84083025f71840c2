#pragma once
// ValueUpdate: one named value a device or the agent reports for a property.

#include <cstdint>
#include <string>

#include <google/protobuf/struct.pb.h>

namespace tarnwell::properties {

struct ValueUpdate {
  // Property name within the thing; an entry with an empty name is skipped.
  std::string name;
  // The value, already converted with ToValue (moved in, never copied on the way up).
  google::protobuf::Value value;
  // Milliseconds since the Unix epoch; 0 or less stands for "now".
  int64_t timestamp = 0;
};

}  // namespace tarnwell::properties
