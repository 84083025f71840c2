#pragma once
// Messages to the service manager (systemd's notification protocol, sd_notify).
//
// With NOTIFY_SOCKET unset (a run by hand, a unit of Type=simple) every message is dropped and
// WatchdogTimeout() is zero: the agent behaves as if none of this existed.
// The supervisor sends
//   READY=1      once start-up has handed over to it,
//   STATUS=...   a short text for `systemctl status` on every change of the connection,
//   STOPPING=1   when it begins to stop,
//   WATCHDOG=1   every half watchdog period while Liveness (liveness.h) finds no overrun step.
// Thread-safe.

#include <chrono>
#include <string_view>

namespace tarnwell::client {

// Sends one message (one or more "KEY=value" lines); errors are ignored.
void NotifyServiceManager(std::string_view state);

// The watchdog period the service manager asks for (WATCHDOG_USEC, when WATCHDOG_PID is unset
// or this process); zero when there is no watchdog.
std::chrono::microseconds WatchdogTimeout();

}  // namespace tarnwell::client
