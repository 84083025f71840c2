#include "framework/encoding/updates/deltas.h"

#include <utility>

#include "common.pb.h"
#include "framework/timer/clock.h"

namespace tarnwell::updates {

void FillTimedDelta(gateway::Delta* out, uint64_t id, std::string name, int64_t timestamp,
                    gateway::Delta::DeltaType typ, google::protobuf::Value val) {
  api::ValueUpdated inner;
  inner.set_timestamp(timestamp);
  if (val.kind_case() != google::protobuf::Value::KIND_NOT_SET) inner.mutable_value()->Swap(&val);
  auto* out_id = out->mutable_id();
  out_id->set_thingid(id);
  out_id->set_name(std::move(name));
  out->set_type(typ);
  // Serializing a message we just built cannot fail in a way we could act on; like every
  // builder here, an encoding error is ignored.
  (void)inner.SerializeToString(out->mutable_value());
}

gateway::Delta CreateTimedDelta(uint64_t id, std::string name, int64_t timestamp,
                                gateway::Delta::DeltaType typ, google::protobuf::Value val) {
  gateway::Delta d;
  FillTimedDelta(&d, id, std::move(name), timestamp, typ, std::move(val));
  return d;
}

gateway::Delta CreateDelta(uint64_t id, std::string name, gateway::Delta::DeltaType typ,
                           google::protobuf::Value val) {
  return CreateTimedDelta(id, std::move(name), timer::UnixMilli(), typ, std::move(val));
}

}  // namespace tarnwell::updates
