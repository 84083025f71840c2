#pragma once
// Collector: remembers the last state reported for each thing, so that the same state is not
// reported twice.
//
// AddOrUpdate accepts a state as a change (and stores that very object) when the thing has no
// state yet, when the state's Override is set, or when its status or reason differ from the
// stored one; an equal state is refused and the stored one, with its older timestamp, stays.
// Thread-safe: each lookup, store and removal is atomic. AddOrUpdate is one atomic step here, so
// two racing equal reports for one thing are never both accepted.

#include <cstdint>
#include <memory>

#include "framework/wot/things/state/update_state.h"

namespace tarnwell::state {

class Collector {
 public:
  virtual ~Collector() = default;
  // True when `state` was accepted as a change and stored; false for no state or an equal one.
  virtual bool AddOrUpdate(uint64_t thing_id, std::shared_ptr<const UpdateState> state) = 0;
  // The stored state, or null.
  virtual std::shared_ptr<const UpdateState> Get(uint64_t thing_id) const = 0;
  // Forgets the thing's state; nothing happens when there is none.
  virtual void Remove(uint64_t thing_id) = 0;
};

// A new, empty collector.
std::shared_ptr<Collector> NewThingStateCache();

}  // namespace tarnwell::state
