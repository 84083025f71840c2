#pragma once
// LinkLoop: the one thread that drives the sockets of every device link of the process.
//
// One epoll set holds the sockets; a wake-up handles only the sockets that are ready, so the
// work per received packet does not depend on how many links there are. The loop also runs
// timers (millisecond resolution, for reconnection pauses and connect time-outs) and a tick
// about once a second for every registered ticker (keep-alive, ping and subscription checks).
//
// Threads. Post may be called from any thread: the task runs on the loop thread, tasks in the
// order they were posted. Everything else (Watch, Unwatch, After, Cancel, AddTicker,
// RemoveTicker) is called on the loop thread only. Handlers, timers and ticks run on the loop
// thread and must never block: no waiting for the gateway, for I/O or for a lock held across
// either.
//
// Lifetime. The loop is created on first use and lives as long as the process (a link may be
// released while the process exits).

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "framework/kit/mutex.h"

namespace tarnwell::device {

class LinkLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  // Told about readiness of its socket, and ticked.
  class Handler {
   public:
    virtual ~Handler() = default;
    // `events`: the epoll events of the socket (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP).
    virtual void OnReady(int fd, uint32_t events) = 0;
    // About once a second while registered with AddTicker.
    virtual void OnTick(Clock::time_point now) = 0;

   private:
    friend class LinkLoop;
    size_t ticker_index_ = SIZE_MAX;  // place in the loop's tickers; loop thread only
  };

  static LinkLoop& Instance();

  // Any thread: runs the task on the loop thread.
  void Post(Task task);
  // True on the loop thread.
  bool InLoop() const { return std::this_thread::get_id() == thread_id_; }

  // Loop thread only. Watches the socket for `events` (replacing an earlier interest of the same
  // socket); `events` 0 keeps the socket registered for errors only.
  bool Watch(int fd, uint32_t events, Handler* handler);
  // Stops watching the socket if `handler` is the one watching it (a socket number that was
  // closed and reused by another link is left alone).
  void Unwatch(int fd, Handler* handler);

  // Loop thread only. Runs the task once after `delay`; Cancel removes it before it runs.
  TimerId After(std::chrono::milliseconds delay, Task task);
  void Cancel(TimerId id);

  // Loop thread only.
  void AddTicker(Handler* handler);
  void RemoveTicker(Handler* handler);

  LinkLoop(const LinkLoop&) = delete;
  LinkLoop& operator=(const LinkLoop&) = delete;

 private:
  LinkLoop();
  ~LinkLoop() = delete;  // lives as long as the process
  void Run();
  void RunPosted();
  void RunTimers(Clock::time_point now);
  int WaitMillis(Clock::time_point now) const;

  // Constant after construction.
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: Post's wake-up
  std::thread::id thread_id_;

  Mutex mtx_;
  std::vector<Task> posted_ TARNWELL_GUARDED_BY(mtx_);
  bool wake_pending_ TARNWELL_GUARDED_BY(mtx_) = false;  // the eventfd was written, not read

  // Loop thread only.
  std::vector<Handler*> watchers_;  // by socket number
  std::map<std::pair<Clock::time_point, TimerId>, Task> timers_;
  std::map<TimerId, Clock::time_point> timer_due_;
  TimerId last_timer_ = 0;
  std::vector<Handler*> tickers_;
  Clock::time_point next_tick_;
};

}  // namespace tarnwell::device
