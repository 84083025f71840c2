#pragma once
// UpdateBuilder: collects deltas into one gateway Update, in the order they are added.
//
//   auto b = updates::UpdateBuilder();
//   b.AddDelta(id, gateway::Delta::READ, std::move(value));
//   gateway::Update u = std::move(b.Get());
//
// Not thread-safe: one builder is filled by one thread.

#include <cstdint>

#include <google/protobuf/struct.pb.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::updates {

class UpdateBuilder {
 public:
  // Appends the delta CreateDelta makes from id.thingId, id.name, the type and the value.
  void AddDelta(const api::ID& id, gateway::Delta::DeltaType typ, google::protobuf::Value val = {});
  // Appends the delta CreateTimedDelta makes with the given timestamp.
  void AddTimedDelta(const api::ID& id, int64_t timestamp, gateway::Delta::DeltaType typ,
                     google::protobuf::Value val = {});
  // The Update being built (the builder's own object; move out of it to take it).
  gateway::Update& Get() { return update_; }

 private:
  gateway::Update update_;
};

// A new builder with an empty list of deltas.
inline UpdateBuilder UpdateBuilder() { return UpdateBuilder(); }

}  // namespace tarnwell::updates
