/*
 * Appends an empty delta to the Update, then fills it in place, so no finished delta is copied in.
 */
#include "framework/encoding/updates/update_builder.h"

#include <utility>

#include "framework/encoding/updates/deltas.h"
#include "framework/timer/clock.h"

namespace tarnwell::updates {

void UpdateBuilder::AddDelta(const api::ID& id, gateway::Delta::DeltaType typ,
                             google::protobuf::Value val) {
  // The clock is read per call, so deltas in one Update can differ in time.
  FillTimedDelta(update_.add_deltas(), id.thingid(), id.name(), timer::UnixMilli(), typ,
                 std::move(val));
}

void UpdateBuilder::AddTimedDelta(const api::ID& id, int64_t timestamp,
                                  gateway::Delta::DeltaType typ, google::protobuf::Value val) {
  // A timestamp of 0 is passed on as 0, not replaced by the current time.
  FillTimedDelta(update_.add_deltas(), id.thingid(), id.name(), timestamp, typ, std::move(val));
}

}  // namespace tarnwell::updates
