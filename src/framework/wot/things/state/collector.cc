/*
 * Keeps the last accepted state per thing id in a hash map behind a reader/writer lock.
 * AddOrUpdate holds the exclusive lock from lookup to store, while Get calls can run side by side.
 * States are held as pointers to const, so callers share them instead of copying.
 */
#include "framework/wot/things/state/collector.h"

#include <unordered_map>

#include "framework/kit/mutex.h"

namespace tarnwell::state {
namespace {

class Cache final : public Collector {
 public:
  bool AddOrUpdate(uint64_t thingId, std::shared_ptr<const UpdateState> state) override {
    // Refusing null here keeps it out of the map, so Same can dereference the stored pointer.
    if (!state) return false;
    WriterMutexLock lock(mtx_);
    auto it = states_.find(thingId);
    if (it != states_.end() && !state->override && Same(*it->second, *state)) return false;
    states_.insert_or_assign(thingId, std::move(state));
    return true;
  }

  std::shared_ptr<const UpdateState> Get(uint64_t thingId) const override {
    ReaderMutexLock lock(mtx_);
    // The pointer is copied under the lock, so the caller's state outlives a later Remove or
    // replacement.
    auto it = states_.find(thingId);
    return it == states_.end() ? nullptr : it->second;
  }

  void Remove(uint64_t thingId) override {
    WriterMutexLock lock(mtx_);
    states_.erase(thingId);
  }

 private:
  // Equal when their reported values are equal, that is status and reason.
  static bool Same(const UpdateState& a, const UpdateState& b) {
    return a.status == b.status && a.reason == b.reason;
  }

  mutable SharedMutex mtx_;
  std::unordered_map<uint64_t, std::shared_ptr<const UpdateState>> states_
      TARNWELL_GUARDED_BY(mtx_);
};

}  // namespace

std::shared_ptr<Collector> NewThingStateCache() { return std::make_shared<Cache>(); }

}  // namespace tarnwell::state
