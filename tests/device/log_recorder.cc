#include "device/log_recorder.h"

namespace tarnwell::device::testing {

std::shared_ptr<LogRecorder> LogRecorder::Install() {
  auto recorder = std::make_shared<LogRecorder>();
  logger::InstallSink(recorder, logger::Level::Debug);
  return recorder;
}

void LogRecorder::Write(std::string_view entry) {
  if (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
  {
    std::lock_guard lk(mtx_);
    lines_.emplace_back(entry);
  }
  changed_.notify_all();
}

std::vector<std::string> LogRecorder::Lines() const {
  std::lock_guard lk(mtx_);
  return lines_;
}

bool LogRecorder::Matches(const std::string& line, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (line.find(t) == std::string::npos) return false;
  }
  return true;
}

size_t LogRecorder::CountLocked(std::initializer_list<std::string_view> texts) const {
  size_t n = 0;
  for (const auto& line : lines_) n += Matches(line, texts) ? 1 : 0;
  return n;
}

size_t LogRecorder::Count(std::initializer_list<std::string_view> texts) const {
  std::lock_guard lk(mtx_);
  return CountLocked(texts);
}

bool LogRecorder::WaitFor(std::initializer_list<std::string_view> texts, size_t n,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mtx_);
  return changed_.wait_for(lk, timeout, [&] { return CountLocked(texts) >= n; });
}

}  // namespace tarnwell::device::testing
