#pragma once
// Capture: an in-memory logger output for tests.
//
// CaptureForTest installs a fresh capture as the process-wide logger (same layout as on
// standard output) at the given level and returns it. Nothing is restored afterwards; each
// test that looks at log lines installs its own capture. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/logger/sink.h"

namespace tarnwell::logger {

class Capture : public Sink {
 public:
  void Write(std::string_view entry) override;

  // Every entry written so far, each without its final line break.
  std::vector<std::string> Lines() const;
  // Waits until an entry containing the text has been written; false after the timeout.
  bool WaitFor(std::string_view substring, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mtx_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mtx_
};

std::shared_ptr<Capture> CaptureForTest(Level level);

}  // namespace tarnwell::logger
