#pragma once
// Checks and conversions shared by the settings file parsers that read raw bytes.
// Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::settings::formats {

// Fails with "line N: invalid UTF-8" for the first byte that does not start a well-formed
// UTF-8 sequence (overlong forms, surrogates and code points past U+10FFFF count as invalid).
Error CheckUtf8(std::string_view text);

// Appends code point cp (a Unicode scalar value, not a surrogate) as UTF-8.
void AppendUtf8(std::string& out, uint32_t cp);

// Reads a decimal number in the JSON/YAML notation that has already been checked for shape.
// nullopt when it does not fit a double (1e999, 1e-400 or 400 nines).
std::optional<double> ParseFiniteDouble(std::string_view text);

// Reads four hexadecimal digits; nullopt when text does not start with them.
std::optional<uint32_t> ParseHex4(std::string_view text);

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHighSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
inline bool IsLowSurrogate(uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

}  // namespace tarnwell::settings::formats
