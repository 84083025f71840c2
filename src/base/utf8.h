#pragma once
// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. One definition for
// every reader of outside text (settings files, scenarios, device documents, log fields).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwell::utf8 {

// The length of a well-formed sequence that starts with byte c: 1 for ASCII, 2 to 4 for a lead
// byte, 0 for a byte that starts none (a continuation byte, C0, C1, F5 to FF).
constexpr size_t LeadLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Length of the well-formed sequence that starts at s[i] (1 for ASCII), or 0 when none does.
inline size_t SequenceLength(std::string_view s, size_t i = 0) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  const size_t n = LeadLength(c);
  if (n <= 1) return n;
  uint32_t cp = c & (0x7F >> n);  // the payload bits of the lead byte
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// The first line (counted from 1) holding a byte that does not start a well-formed sequence, or 0
// when all of s is well-formed.
inline int FirstInvalidLine(std::string_view s) {
  int line = 1;
  for (size_t i = 0; i < s.size();) {
    const size_t n = SequenceLength(s, i);
    if (n == 0) return line;
    if (s[i] == '\n') ++line;
    i += n;
  }
  return 0;
}

inline bool IsValid(std::string_view s) { return FirstInvalidLine(s) == 0; }

}  // namespace tarnwell::utf8
