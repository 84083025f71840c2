/*
 * Stores each log entry under a mutex and wakes waiting tests through a condition variable.
 * Writers append in Write; readers get copies or counts, and WaitFor scans the entries as they
 * come in until enough match.
 */
#include "support/log_capture.h"

namespace tarnwell::logger {

void Capture::Write(std::string_view entry) {
  if (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
  {
    MutexLock lock(mtx_);
    lines_.emplace_back(entry);
  }
  changed_.notify_all();
}

std::vector<std::string> Capture::Lines() const {
  MutexLock lock(mtx_);
  return lines_;
}

bool Capture::WaitFor(std::string_view substring, std::chrono::milliseconds timeout) const {
  return WaitFor({substring}, 1, timeout);
}

bool Capture::Matches(const std::string& line, std::initializer_list<std::string_view> texts) {
  // Plain substring search, in which the order of the texts does not matter; an empty list matches
  // every entry.
  for (std::string_view t : texts) {
    if (line.find(t) == std::string::npos) return false;
  }
  return true;
}

size_t Capture::CountLocked(std::initializer_list<std::string_view> texts) const {
  size_t n = 0;
  for (const auto& line : lines_) n += Matches(line, texts) ? 1 : 0;
  return n;
}

size_t Capture::Count(std::initializer_list<std::string_view> texts) const {
  MutexLock lock(mtx_);
  return CountLocked(texts);
}

bool Capture::WaitFor(std::initializer_list<std::string_view> texts, size_t n,
                      std::chrono::milliseconds timeout) const {
  // A fixed end time, so that wake-ups by entries that do not match never lengthen the wait.
  auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mtx_);
  // Counts only the entries not looked at yet.
  size_t checked = 0, found = 0;
  for (;;) {
    // Resuming at checked is sound because lines_ only ever grows at its end, even while the wait
    // below has released the lock.
    for (; checked < lines_.size(); ++checked) found += Matches(lines_[checked], texts) ? 1 : 0;
    if (found >= n) return true;
    if (changed_.wait_until(lock.Native(), until) == std::cv_status::timeout) {
      // An entry may have been added between the timeout and taking the lock again, so the rest is
      // looked at once more.
      for (; checked < lines_.size(); ++checked) found += Matches(lines_[checked], texts) ? 1 : 0;
      return found >= n;
    }
  }
}

std::shared_ptr<Capture> CaptureForTest(Level level) {
  auto capture = std::make_shared<Capture>();
  InstallSink(capture, level);
  return capture;
}

}  // namespace tarnwell::logger
