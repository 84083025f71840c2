#pragma once
// things::Config: a typed configuration record of a device technology, filled from the
// free-form configuration the gateway sends for a thing (see ConvertConfig).
//
// A record names the top-level keys every configuration must contain (RequiredFields, compared
// exactly) and lists its data fields by JSON name (JsonFields, see json_field.h; matched without
// regard to letter case). Not thread-safe: a record is filled by one thread before it is shared.

#include <string>
#include <vector>

#include "base/error.h"
#include "framework/wot/things/json_field.h"

namespace tarnwell::things {

class Config {
 public:
  virtual ~Config() = default;
  // Top-level keys that every configuration of this record must contain.
  virtual std::vector<std::string> RequiredFields() const = 0;
  // The record's data fields, bound to this object's members.
  virtual std::vector<JsonField> JsonFields() = 0;
  // Checks the values once the record is filled (ports in range, addresses usable, ...);
  // the error says which key is wrong and why. The default accepts everything.
  virtual Error Validate() const { return {}; }
};

}  // namespace tarnwell::things
