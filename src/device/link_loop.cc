#include "device/link_loop.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace tarnwell::device {

namespace {

constexpr auto kTickInterval = std::chrono::seconds(1);
constexpr int kMaxEvents = 256;

}  // namespace

LinkLoop& LinkLoop::Instance() {
  static LinkLoop* loop = new LinkLoop();
  return *loop;
}

LinkLoop::LinkLoop() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    std::perror("device link loop");
    std::abort();  // without its loop no device can ever be reached
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = -1;  // the wake-up
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  next_tick_ = Clock::now() + kTickInterval;
  std::thread t([this] {
    ::pthread_setname_np(::pthread_self(), "device-links");
    Run();
  });
  thread_id_ = t.get_id();
  t.detach();
}

void LinkLoop::Post(Task task) {
  bool wake = false;
  {
    MutexLock lk(mtx_);
    posted_.push_back(std::move(task));
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

bool LinkLoop::Watch(int fd, uint32_t events, Handler* handler) {
  if (fd < 0) return false;
  if (static_cast<size_t>(fd) >= watchers_.size()) watchers_.resize(static_cast<size_t>(fd) + 64);
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  const bool known = watchers_[static_cast<size_t>(fd)] != nullptr;
  int rc = ::epoll_ctl(epoll_fd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  // The socket number was closed and reused since (the kernel dropped the old registration), or
  // is still registered under a link that has not noticed its close yet.
  if (rc != 0 && errno == ENOENT) rc = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
  if (rc != 0) return false;
  watchers_[static_cast<size_t>(fd)] = handler;
  return true;
}

void LinkLoop::Unwatch(int fd, Handler* handler) {
  if (fd < 0 || static_cast<size_t>(fd) >= watchers_.size()) return;
  if (watchers_[static_cast<size_t>(fd)] != handler) return;
  watchers_[static_cast<size_t>(fd)] = nullptr;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);  // fails harmlessly when already closed
}

LinkLoop::TimerId LinkLoop::After(std::chrono::milliseconds delay, Task task) {
  const TimerId id = ++last_timer_;
  const Clock::time_point due = Clock::now() + delay;
  timers_.emplace(std::make_pair(due, id), std::move(task));
  timer_due_.emplace(id, due);
  return id;
}

void LinkLoop::Cancel(TimerId id) {
  auto it = timer_due_.find(id);
  if (it == timer_due_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timer_due_.erase(it);
}

void LinkLoop::AddTicker(Handler* handler) {
  if (handler->ticker_index_ != SIZE_MAX) return;
  handler->ticker_index_ = tickers_.size();
  tickers_.push_back(handler);
}

void LinkLoop::RemoveTicker(Handler* handler) {
  const size_t at = handler->ticker_index_;
  if (at == SIZE_MAX) return;
  tickers_[at] = tickers_.back();
  tickers_[at]->ticker_index_ = at;
  tickers_.pop_back();
  handler->ticker_index_ = SIZE_MAX;
}

int LinkLoop::WaitMillis(Clock::time_point now) const {
  Clock::time_point next = next_tick_;
  if (!timers_.empty() && timers_.begin()->first.first < next) next = timers_.begin()->first.first;
  if (next <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void LinkLoop::RunPosted() {
  std::vector<Task> tasks;
  {
    MutexLock lk(mtx_);
    tasks.swap(posted_);
    if (wake_pending_) {
      uint64_t count;
      (void)!::read(wake_fd_, &count, sizeof count);
      wake_pending_ = false;
    }
  }
  for (Task& t : tasks) t();
}

void LinkLoop::RunTimers(Clock::time_point now) {
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    timer_due_.erase(node.key().second);
    node.mapped()();
  }
  if (now >= next_tick_) {
    next_tick_ = now + kTickInterval;
    // A ticker may remove itself (or another) while ticked: walk by index from the end.
    for (size_t i = tickers_.size(); i-- > 0;) {
      if (i < tickers_.size()) tickers_[i]->OnTick(now);
    }
  }
}

void LinkLoop::Run() {
  epoll_event events[kMaxEvents];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, WaitMillis(Clock::now()));
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd < 0) continue;  // the wake-up: posted tasks run below
      // A socket closed by an earlier handler of this round may already serve another link:
      // that link finds nothing to read and carries on.
      Handler* h =
          static_cast<size_t>(fd) < watchers_.size() ? watchers_[static_cast<size_t>(fd)] : nullptr;
      if (h != nullptr) h->OnReady(fd, events[i].events);
    }
    RunPosted();
    RunTimers(Clock::now());
  }
}

}  // namespace tarnwell::device
