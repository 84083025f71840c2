#pragma once
// LogRecorder: the process-wide log output of a device test, kept in memory.
//
// Install() puts a fresh recorder in place of the logger's output at debug level. Lines are
// kept in order; waits block until enough matching lines were written or the timeout passed.
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/logger/sink.h"

namespace tarnwell::device::testing {

class LogRecorder : public logger::Sink {
 public:
  static std::shared_ptr<LogRecorder> Install();

  void Write(std::string_view entry) override;

  std::vector<std::string> Lines() const;
  // Lines containing every one of the texts.
  size_t Count(std::initializer_list<std::string_view> texts) const;
  // Waits until at least n lines contain every one of the texts.
  bool WaitFor(std::initializer_list<std::string_view> texts, size_t n, std::chrono::milliseconds timeout) const;

 private:
  static bool Matches(const std::string& line, std::initializer_list<std::string_view> texts);
  size_t CountLocked(std::initializer_list<std::string_view> texts) const;

  mutable std::mutex mtx_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mtx_
};

}  // namespace tarnwell::device::testing
