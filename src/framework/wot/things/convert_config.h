#pragma once
// ConvertConfig: fills a typed configuration record from the gateway's Config message.
//
// Steps, stopping at the first failure:
//  1. `from` absent or without a value -> "source cannot be nil or empty" (an empty Struct passes);
//  2. `to` absent -> "target cannot be nil";
//  3. every key of to->RequiredFields() must be a top-level key of the Struct, letter case
//     counting -> "invalid configuration: '<key>' is missing" for the first one that is not;
//  4. a number that is not finite fails (JSON cannot carry it); the Struct becomes the JSON the
//     protobuf JSON mapping would write for it, read back (integral numbers written without an
//     exponent are integers, the rest floating point);
//  5. the JSON object is decoded into the record (json_field.h: keys match without regard to
//     letter case, integers must be integral and in range, null leaves a field);
//  6. the record checks its values (Config::Validate).
// After a failure in step 5 or 6 the record may be partly filled; discard it.
// Thread-safe as long as `to` is not shared.

#include "base/error.h"
#include "framework/wot/things/config.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::things {

Error ConvertConfig(const gateway::Config* from, Config* to);

}  // namespace tarnwell::things
