#include "framework/wot/actions/replay_pool.h"

#include <atomic>
#include <exception>
#include <utility>

#include "framework/kit/chan.h"

namespace tarnwell::actions {

namespace {

// What the workers share: the things' queues, how many are taken and how many actions are done.
struct ReplayWork {
  std::vector<std::shared_ptr<ActionsQueue>> queues;
  std::atomic<std::size_t> taken{0};
  std::atomic<std::uint64_t> handled{0};
};

// Replays the next thing not yet taken, each thing's actions in order, until none is left or
// ctx ends.
void ReplayWorker(const ReplayPool::Handler& handle, ReplayWork& work, const Context& ctx) {
  for (std::size_t i = work.taken.fetch_add(1); i < work.queues.size() && !ctx.Done();
       i = work.taken.fetch_add(1)) {
    ActionsQueue& queue = *work.queues[i];
    while (!ctx.Done()) {
      auto action = queue.Shift();
      if (!action) break;
      try {
        handle(*action);
      } catch (const std::exception&) {
        // The thing's remaining actions still run.
      }
      work.handled.fetch_add(1);
    }
  }
}

}  // namespace

void ReplayPool::Hold(const gateway::Action& action) {
  auto& queue = queues_[action.id().thingid()];
  if (!queue) queue = NewActionsQueue();
  queue->Append(std::make_shared<gateway::Action>(action));
}

bool ReplayPool::Replay(const Handler& handle, const Context& ctx) {
  auto work = std::make_shared<ReplayWork>();
  work->queues.reserve(queues_.size());
  for (auto& [thingId, queue] : queues_) work->queues.push_back(queue);
  std::vector<std::thread> tasks;
  Chan<bool> finished(kReplayWorkers);
  auto start_worker = [&] {
    tasks.emplace_back([handle, work, ctx, finished] {
      ReplayWorker(handle, *work, ctx);
      (void)finished.TrySend(true);
    });
  };
  start_worker();
  std::size_t done = 0;
  std::uint64_t seen = 0;
  while (done < tasks.size()) {
    if (finished.Recv(Context::WithTimeout(ctx, stall_))) {
      ++done;
      continue;
    }
    if (ctx.Done()) {
      for (auto& t : tasks) left_running_.push_back(std::move(t));
      return false;
    }
    const std::uint64_t handled = work->handled.load();
    const bool stalled = handled == seen;
    seen = handled;
    if (stalled && tasks.size() < kReplayWorkers && work->taken.load() < work->queues.size()) {
      start_worker();
    }
  }
  for (auto& t : tasks) t.join();
  // What the actions used only meanwhile is freed here, before the caller goes on.
  tasks.clear();
  work.reset();
  queues_.clear();
  return true;
}

void ReplayPool::Join() {
  for (auto& t : left_running_) t.join();
  left_running_.clear();
}

}  // namespace tarnwell::actions
