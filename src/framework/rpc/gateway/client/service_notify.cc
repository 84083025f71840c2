#include "framework/rpc/gateway/client/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace tarnwell::client {

void NotifyServiceManager(std::string_view state) {
  const std::string text(state);
  (void)sd_notify(0, text.c_str());
}

std::chrono::microseconds WatchdogTimeout() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds{0};
  return std::chrono::microseconds{usec};
}

}  // namespace tarnwell::client
