#pragma once
// The agent's command-line flags.

#include <string_view>

#include "framework/agent/arguments/flag_set.h"

namespace tarnwell::arguments {

inline constexpr std::string_view ConfigFileFlag = "config-file";
inline constexpr std::string_view IdFlag = "id";
inline constexpr std::string_view TokenFlag = "token";
inline constexpr std::string_view GatewayFlag = "gateway";
inline constexpr std::string_view DebugFlag = "debug";
inline constexpr std::string_view VersionFlag = "version";
inline constexpr std::string_view UserDocsFlag = "user-docs";
inline constexpr std::string_view MetricsAddressFlag = "metrics-address";

// Declares the flags (all long, defaults empty or false): the seven of the agent's identity and
// run, then those of TLS.
void RequiredArguments(FlagSet& flags);

}  // namespace tarnwell::arguments
