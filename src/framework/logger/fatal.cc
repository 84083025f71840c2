/*
 * Stops the process with a stamped last line; pending standard output is flushed first, so text
 * already buffered there goes out before the error.
 */
#include "framework/logger/fatal.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tarnwell::logger {

std::string FatalLine(std::string_view message) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix);
  line += message;
  // The prefix ends in a blank, so back() has a character even for an empty message.
  if (line.back() != '\n') line += '\n';
  return line;
}

void Fatal(std::string_view message) {
  std::fflush(stdout);
  std::string line = FatalLine(message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace tarnwell::logger
