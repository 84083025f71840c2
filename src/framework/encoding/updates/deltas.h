#pragma once
// CreateDelta / CreateTimedDelta: one property value change for a gateway Update.
//
// A Delta carries the thing id and property name in its id; its value bytes hold one encoded
// api.ValueUpdated with the timestamp (milliseconds since the Unix epoch) and the value.
// A Value without a kind stands for "no value": the encoded ValueUpdated then has no value
// field. Values are moved in (pass std::move(v) on hot paths). Stateless; thread-safe.

#include <cstdint>
#include <string>

#include <google/protobuf/struct.pb.h>

#include "gateway/gateway.pb.h"

namespace tarnwell::updates {

// A delta stamped with the current time (timer::UnixMilli).
gateway::Delta CreateDelta(uint64_t id, std::string name, gateway::Delta::DeltaType typ,
                           google::protobuf::Value val = {});

// A delta with the given timestamp. A timestamp of 0 is encoded as it is (proto3 leaves the
// field out); stamping the current time instead is the caller's decision.
gateway::Delta CreateTimedDelta(uint64_t id, std::string name, int64_t timestamp,
                                gateway::Delta::DeltaType typ, google::protobuf::Value val = {});

// The same as CreateTimedDelta, filling a delta in place (e.g. one just added to an Update).
void FillTimedDelta(gateway::Delta* out, uint64_t id, std::string name, int64_t timestamp,
                    gateway::Delta::DeltaType typ, google::protobuf::Value val);

}  // namespace tarnwell::updates
