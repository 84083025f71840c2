#pragma once
// The text pager_demo shows: fifty lines "line 001" .. "line 050"; line 030 is 150
// characters long. On an 80 x 25 console (23 lines of 79 characters per page) it gives
// three pages: lines 1-23; lines 24-45 with line 030 wrapped onto two rows (rows 7-8);
// lines 46-50.

#include <cstdio>
#include <string>

namespace tarnwell::pager::testing {

inline std::string LineLabel(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "line %03d", n);
  return buf;
}

inline constexpr int kDemoLines = 50;
inline constexpr int kDemoLongLine = 30;
inline constexpr int kDemoLongLineLength = 150;

inline std::string DemoText() {
  std::string text;
  for (int n = 1; n <= kDemoLines; ++n) {
    std::string line = LineLabel(n);
    if (n == kDemoLongLine) {
      line += ' ';
      for (char c = 'a'; line.size() < static_cast<std::size_t>(kDemoLongLineLength);
           c = c == 'z' ? 'a' : static_cast<char>(c + 1)) {
        line += c;
      }
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace tarnwell::pager::testing
