#pragma once
// The agent's command-line flags.

#include <string_view>

#include "framework/agent/arguments/flag_set.h"

namespace tarnwell::arguments {

inline constexpr std::string_view kConfigFileFlag = "config-file";
inline constexpr std::string_view kIdFlag = "id";
inline constexpr std::string_view kTokenFlag = "token";
inline constexpr std::string_view kGatewayFlag = "gateway";
inline constexpr std::string_view kDebugFlag = "debug";
inline constexpr std::string_view kVersionFlag = "version";
inline constexpr std::string_view kUserDocsFlag = "user-docs";
inline constexpr std::string_view kMetricsAddressFlag = "metrics-address";

// Declares the flags (all long, defaults empty or false): the seven of the agent's identity and
// run, then those of TLS.
void RequiredArguments(FlagSet& flags);

}  // namespace tarnwell::arguments
