#include "framework/kit/timer_service.h"

namespace tarnwell {

TimerService& TimerService::Instance() {
  static TimerService* service =
      new TimerService();  // never destroyed: timers may fire during exit
  return *service;
}

TimerService::TimerService() : thread_([this](std::stop_token st) { Loop(st); }) {}

TimerService::~TimerService() {
  thread_.request_stop();  // the loop's stop callback wakes it; the jthread joins it
}

TimerService::Id TimerService::At(Clock::time_point when, std::function<void()> f) {
  MutexLock lk(mu_);
  Id id = ++next_id_;
  bool first = timers_.empty() || when < timers_.begin()->first.first;
  timers_.emplace(std::make_pair(when, id), std::move(f));
  due_.emplace(id, when);
  if (first) cv_.notify_all();
  return id;
}

bool TimerService::Cancel(Id id) {
  MutexLock lk(mu_);
  auto it = due_.find(id);
  if (it == due_.end()) return false;
  timers_.erase(std::make_pair(it->second, id));
  due_.erase(it);
  return true;
}

void TimerService::Loop(std::stop_token st) {
  // Notifying under the lock: the loop is either waiting or has not yet looked at the token.
  std::stop_callback wake(st, [this] {
    MutexLock lk(mu_);
    cv_.notify_all();
  });
  while (auto f = NextDue(st)) (*f)();
}

std::optional<std::function<void()>> TimerService::NextDue(const std::stop_token& st) {
  MutexLock lk(mu_);
  while (!st.stop_requested()) {
    if (timers_.empty()) {
      cv_.wait(lk.Native());
      continue;
    }
    auto when = timers_.begin()->first.first;
    if (Clock::now() < when) {
      cv_.wait_until(lk.Native(), when);
      continue;
    }
    auto node = timers_.extract(timers_.begin());
    due_.erase(node.key().second);
    return std::move(node.mapped());
  }
  return std::nullopt;
}

}  // namespace tarnwell
