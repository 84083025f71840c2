#pragma once
// Messages to the service manager (systemd's notification protocol).
//
// With NOTIFY_SOCKET unset (a run by hand, a unit of Type=simple) every message is dropped and
// WatchdogTimeout() is zero: the agent behaves as if none of this existed.
// The supervisor sends
//   READY=1      once start-up has handed over to it,
//   STATUS=...   a short text for `systemctl status` on every change of the connection,
//   STOPPING=1   when it begins to stop,
//   WATCHDOG=1   every half watchdog period while Liveness (liveness.h) finds no overrun step.
//
// Sending never blocks: the supervisor and the heartbeat send from threads that must go on
// whatever the service manager does. A manager that stops reading fills its socket's queue; from
// then on messages are dropped (the first drop is logged at debug level) until it reads again.
// Thread-safe.

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace tarnwell::client {

// Sends datagrams to one notification socket.
class NotifySender {
 public:
  enum class Outcome {
    kSent,
    kDropped,   // the socket's queue is full: the message is lost, the sender did not wait
    kFailed,    // no one listens at the address (or another error of the send)
    kNoSocket,  // no usable address: nothing was sent
  };

  // address: NOTIFY_SOCKET's value, an absolute file system path ("/run/systemd/notify") or an
  // abstract socket name written with a leading '@'. Empty or anything else: every Send
  // returns kNoSocket.
  explicit NotifySender(std::string_view address);
  ~NotifySender();
  NotifySender(const NotifySender&) = delete;
  NotifySender& operator=(const NotifySender&) = delete;

  // Sends one message (one or more "KEY=value" lines) as one datagram, without waiting.
  Outcome Send(std::string_view message);

  // Messages dropped on a full queue so far.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  int fd_ = -1;  // a non-blocking datagram socket; -1 without a usable address
  sockaddr_un addr_{};
  socklen_t addr_len_ = 0;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> drop_logged_{false};
  std::atomic<bool> failure_logged_{false};
};

// Sends one message to the process's service manager (NOTIFY_SOCKET, read at the first call);
// never blocks, errors are ignored.
void NotifyServiceManager(std::string_view state);

// The watchdog period the service manager asks for (WATCHDOG_USEC, when WATCHDOG_PID is unset
// or this process); zero when there is no watchdog.
std::chrono::microseconds WatchdogTimeout();

// The same from the two variables' values (nullptr: unset) for the process `self`: the period
// when `usec` is a decimal number of microseconds above zero and below 2^64 - 1 (leading blanks
// allowed, nothing after it) and `pid` is unset or the decimal `self`; zero otherwise.
std::chrono::microseconds WatchdogTimeoutOf(const char* usec, const char* pid, long self);

}  // namespace tarnwell::client
