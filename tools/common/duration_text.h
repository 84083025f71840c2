#pragma once
// Durations written by people: "250ms", "2s", "1.5s", "3m", "1h", or a bare number of
// seconds ("2", "0.5"). Used by the simulators' flags and scenario files.
// Pure functions; safe from any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::sim {

// Parses a non-negative duration, rounded to whole milliseconds. On failure the error
// reads: invalid duration "<text>" (use e.g. 500ms, 2s, 1.5m).
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// The shortest readable form of a duration: "250ms", "2s", "1.5s", "3m".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace tarnwell::sim
