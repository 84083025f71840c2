#pragma once
// Capture: the process-wide log output of a test, kept in memory.
//
// CaptureForTest installs a fresh capture as the process-wide logger (same layout as on
// standard output) at the given level and returns it. Nothing is restored afterwards; each
// test that looks at log lines installs its own capture. Entries are kept in order, each
// without its final line break. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/kit/mutex.h"
#include "framework/logger/sink.h"

namespace tarnwell::logger {

class Capture : public Sink {
 public:
  void Write(std::string_view entry) override;

  // Every entry written so far.
  std::vector<std::string> Lines() const;
  // Waits until an entry containing the text has been written; false after the timeout.
  bool WaitFor(std::string_view substring, std::chrono::milliseconds timeout) const;
  // The number of entries containing every one of the texts.
  size_t Count(std::initializer_list<std::string_view> texts) const;
  // Waits until at least n entries contain every one of the texts; false after the timeout.
  bool WaitFor(std::initializer_list<std::string_view> texts, size_t n,
               std::chrono::milliseconds timeout) const;

 private:
  static bool Matches(const std::string& line, std::initializer_list<std::string_view> texts);
  size_t CountLocked(std::initializer_list<std::string_view> texts) const TARNWELL_REQUIRES(mtx_);

  mutable Mutex mtx_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_ TARNWELL_GUARDED_BY(mtx_);
};

std::shared_ptr<Capture> CaptureForTest(Level level);

}  // namespace tarnwell::logger
