#pragma once
// Checks for the network endpoints that configuration records carry, for Config::Validate.
// Each error reads "invalid configuration: '<key>' ..." naming the key and what is wrong.
// Pure functions; thread-safe.

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tarnwell::things {

// A TCP port: 1 to 65535.
Error CheckPort(int64_t port, std::string_view key);

// A host name or IP address: not empty, at most kMaxHostLength bytes, without blanks or
// control characters.
inline constexpr size_t kMaxHostLength = 255;
Error CheckHost(std::string_view host, std::string_view key);

}  // namespace tarnwell::things
