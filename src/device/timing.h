#pragma once
// Time limits of the device link.
//
// The constants are the program's fixed values. Timings bundles them so that a device can be
// built with shorter limits (tests and tools); New always uses DefaultTimings().

#include <chrono>

namespace tarnwell::device {

// Longest wait of Connect for the first connection.
inline constexpr std::chrono::seconds ConnectTimeout{30};
// The MQTT client's connect time-out of one attempt, and the longest pause between
// reconnection attempts.
inline constexpr std::chrono::seconds ReconnectTimeout{10};
// Longest duration of one request/response exchange.
inline constexpr std::chrono::seconds RequestTimeout{10};
// Time the MQTT client is given to finish its work when disconnecting, in milliseconds.
inline constexpr std::chrono::milliseconds CloseTimeout{10000};
// Pause after the first failed reconnection attempt; it doubles after every further failure
// up to ReconnectTimeout.
inline constexpr std::chrono::seconds kFirstReconnectPause{1};

struct Timings {
  std::chrono::milliseconds connect_timeout = ConnectTimeout;
  std::chrono::milliseconds reconnect_timeout =
      ReconnectTimeout;  // connect time-out of one attempt
  std::chrono::milliseconds max_reconnect_pause = ReconnectTimeout;
  std::chrono::milliseconds first_reconnect_pause = kFirstReconnectPause;
  std::chrono::milliseconds request_timeout = RequestTimeout;
  std::chrono::milliseconds close_timeout = CloseTimeout;
};

inline Timings DefaultTimings() { return Timings{}; }

// The pause after failed attempt number `failures` (1 for the first failure): first, 2*first,
// 4*first ... never more than max. 1, 2, 4, 8, 10, 10 ... seconds with the default timings.
std::chrono::milliseconds ReconnectPause(int failures, std::chrono::milliseconds first,
                                         std::chrono::milliseconds max);

}  // namespace tarnwell::device
