#include "framework/wot/things/state/collector.h"

#include <unordered_map>

#include "framework/kit/mutex.h"

namespace tarnwell::state {
namespace {

class Cache final : public Collector {
 public:
  bool AddOrUpdate(uint64_t thing_id, std::shared_ptr<const UpdateState> state) override {
    if (!state) return false;
    WriterMutexLock lock(mtx_);
    auto it = states_.find(thing_id);
    if (it != states_.end() && !state->override && Same(*it->second, *state)) return false;
    states_.insert_or_assign(thing_id, std::move(state));
    return true;
  }

  std::shared_ptr<const UpdateState> Get(uint64_t thing_id) const override {
    ReaderMutexLock lock(mtx_);
    auto it = states_.find(thing_id);
    return it == states_.end() ? nullptr : it->second;
  }

  void Remove(uint64_t thing_id) override {
    WriterMutexLock lock(mtx_);
    states_.erase(thing_id);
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
