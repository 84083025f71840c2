/*
 * Collects log entries in memory behind one mutex: writers append and signal, readers copy the
 * lines or sleep until a matching one arrives.
 */
#include "framework/logger/capture.h"

namespace tarnwell::logger {

void Capture::Write(std::string_view entry) {
  if (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
  {
    std::lock_guard lock(mtx_);
    lines_.emplace_back(entry);
  }
  changed_.notify_all();
}

std::vector<std::string> Capture::Lines() const {
  std::lock_guard lock(mtx_);
  return lines_;
}

bool Capture::WaitFor(std::string_view substring, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mtx_);
  // Lines are only ever appended, so this index stays valid across wakeups and no line is searched
  // twice; entries written before the call count too.
  size_t checked = 0;
  return changed_.wait_for(lock, timeout, [&] {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].find(substring) != std::string::npos) return true;
    }
    return false;
  });
}

std::shared_ptr<Capture> CaptureForTest(Level level) {
  auto capture = std::make_shared<Capture>();
  InstallSink(capture, level);
  return capture;
}

}  // namespace tarnwell::logger
