#include "framework/kit/timer_service.h"

namespace tarnwell {

TimerService& TimerService::Instance() {
  static TimerService* service = new TimerService();  // never destroyed: timers may fire during exit
  return *service;
}

TimerService::TimerService() : thread_([this](std::stop_token st) { Loop(st); }) {}

TimerService::~TimerService() {
  thread_.request_stop();
  cv_.notify_all();
}

TimerService::Id TimerService::At(Clock::time_point when, std::function<void()> f) {
  std::lock_guard lk(mu_);
  Id id = ++nextId_;
  bool first = timers_.empty() || when < timers_.begin()->first.first;
  timers_.emplace(std::make_pair(when, id), std::move(f));
  due_.emplace(id, when);
  if (first) cv_.notify_all();
  return id;
}

bool TimerService::Cancel(Id id) {
  std::lock_guard lk(mu_);
  auto it = due_.find(id);
  if (it == due_.end()) return false;
  timers_.erase(std::make_pair(it->second, id));
  due_.erase(it);
  return true;
}

void TimerService::Loop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (timers_.empty()) {
      cv_.wait(lk, st, [&] { return !timers_.empty(); });
      continue;
    }
    auto when = timers_.begin()->first.first;
    if (Clock::now() < when) {
      cv_.wait_until(lk, st, when, [&] { return timers_.empty() || timers_.begin()->first.first < when; });
      continue;
    }
    auto node = timers_.extract(timers_.begin());
    due_.erase(node.key().second);
    lk.unlock();
    node.mapped()();
    lk.lock();
  }
}

}  // namespace tarnwell
