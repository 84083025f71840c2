#pragma once
// ReplayPool: actions held back per thing, replayed later by a small, growing set of threads.
//
// Each thing's actions are replayed in the order they were held, by workers that each take the
// next thing not yet taken. The replay starts with one worker, which keeps the memory the
// actions leave behind compact, and adds one more (up to kReplayWorkers) whenever the stall
// interval passes without an action finished: a thing whose action takes long (a connect to a
// broker that does not answer) holds one worker meanwhile.
//
// Not thread-safe: Hold, Empty and Replay on one thread; Join (or the destructor) after that
// thread is done with the pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "framework/kit/context.h"
#include "framework/wot/actions/actions_queue.h"
#include "gateway/gateway.pb.h"

namespace tarnwell::actions {

// Threads that replay at once, at most.
inline constexpr std::size_t kReplayWorkers = 32;
// How long the replay may go without an action finished before it starts one more worker.
inline constexpr std::chrono::milliseconds kReplayStall{500};

class ReplayPool {
 public:
  // Handles one replayed action; must not throw (an exception is caught and dropped).
  using Handler = std::function<void(const gateway::Action&)>;

  explicit ReplayPool(std::chrono::nanoseconds stall = kReplayStall) : stall_(stall) {}
  ~ReplayPool() { Join(); }
  ReplayPool(const ReplayPool&) = delete;
  ReplayPool& operator=(const ReplayPool&) = delete;

  // Holds the action back at the end of its thing's queue.
  void Hold(const gateway::Action& action);
  bool Empty() const { return queues_.empty(); }

  // Hands every held action to handle and returns once all are handled (true), the pool then
  // empty; or once ctx ends (false): workers stop between two actions, those still running are
  // left for Join, and what is not yet replayed never is.
  bool Replay(const Handler& handle, const Context& ctx);

  // Waits for the workers an interrupted replay left running.
  void Join();

 private:
  const std::chrono::nanoseconds stall_;
  std::map<uint64_t, std::shared_ptr<ActionsQueue>> queues_;  // by thing id
  std::vector<std::thread> left_running_;
};

}  // namespace tarnwell::actions
