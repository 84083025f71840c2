/*
 * Converts between duration texts and whole milliseconds. ParseDuration splits the text into a
 * number and a unit and scales one by the other; FormatDuration picks a unit from the size and
 * divisibility of the count. It never writes hours, so "1h" is read as 3600000 ms and printed as
 * "60m".
 */
#include "tools/common/duration_text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarnwell::sim {

namespace {

Error Invalid(std::string_view text) {
  return Error("invalid duration \"" + std::string(text) + "\" (use e.g. 500ms, 2s, 1.5m)");
}

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // Walks back over the trailing letters, so "1.5m" splits into 1.5 and m, giving 90000 ms. A text
  // of letters only, such as "inf", leaves no number and is refused.
  size_t unit_pos = s.size();
  while (unit_pos > 0 && std::isalpha(static_cast<unsigned char>(s[unit_pos - 1]))) --unit_pos;
  std::string_view number = s.substr(0, unit_pos);
  std::string_view unit = s.substr(unit_pos);
  // from_chars would accept a minus sign, so signs are refused beforehand.
  if (number.empty() || number.front() == '-' || number.front() == '+') return {{}, Invalid(text)};

  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
    return {{}, Invalid(text)};
  }
  double ms_per_unit = 0;
  if (unit.empty() || unit == "s") {
    ms_per_unit = 1000;
  } else if (unit == "ms") {
    ms_per_unit = 1;
  } else if (unit == "m") {
    ms_per_unit = 60'000;
  } else if (unit == "h") {
    ms_per_unit = 3'600'000;
  } else {
    return {{}, Invalid(text)};
  }
  double ms = std::round(value * ms_per_unit);
  // Checked before the cast, because converting a double outside the range of int64_t is
  // undefined.
  if (ms > 1e15) return {{}, Invalid(text)};
  return {std::chrono::milliseconds(static_cast<int64_t>(ms)), {}};
}

std::string FormatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  char buf[64];
  // 90000 is no whole number of minutes and becomes "90s". The lower bound sends zero on to the
  // next branch, which prints "0s".
  if (ms % 60'000 == 0 && ms >= 60'000) {
    std::snprintf(buf, sizeof buf, "%lldm", static_cast<long long>(ms / 60'000));
  } else if (ms % 1000 == 0) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(ms / 1000));
  } else if (ms > 1000) {
    std::snprintf(buf, sizeof buf, "%gs", static_cast<double>(ms) / 1000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(ms));
  }
  return buf;
}

}  // namespace tarnwell::sim
