/*
 * Turns a JSON document into text before taking the lock, so that threads wait for each other only
 * while writing and flushing, and formats the local time.
 */
#include "tools/common/json_line_writer.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tarnwell::sim {

void JsonLineWriter::Write(const Json& line) {
  // Invalid UTF-8 (a device may send anything) is replaced rather than thrown about.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  MutexLock lock(mu_);
  out_ << text << '\n';
  out_.flush();
}

std::string ClockText() {
  // Seconds and milliseconds come from one clock reading, so they belong to the same instant.
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  return buf;
}

}  // namespace tarnwell::sim
