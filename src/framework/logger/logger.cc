#include "framework/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>

#include "framework/kit/mutex.h"
#include "framework/logger/fatal.h"
#include "framework/logger/sink.h"

namespace tarnwell::logger {
namespace {

// Writes each entry with one write(2) call on standard output, so entries appear at once
// even when standard output is a pipe, and are never split between buffers.
class StdoutSink : public Sink {
 public:
  void Write(std::string_view entry) override {
    while (!entry.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, entry.data(), entry.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // write errors are not reported to the writer of the entry
      }
      entry.remove_prefix(static_cast<size_t>(n));
    }
  }
};

struct Output {
  Mutex mtx;
  std::shared_ptr<Sink> sink TARNWELL_GUARDED_BY(mtx);
};

Output& TheOutput() {
  static Output* out = new Output;  // never destroyed: threads may log during exit
  return *out;
}

constexpr std::string_view kLevelNames[] = {"debug", "info", "warn", "error"};

// Appends "dd.mm.yyyy hh:mm:ss.mmm" in local time. The text up to the seconds is computed
// once per second and thread.
void AppendTime(std::string& b) {
  thread_local std::time_t cached_second = -1;
  thread_local char cached_text[24];
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t second = static_cast<std::time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    second -= 1;
  }
  if (second != cached_second) {
    std::tm tm{};
    localtime_r(&second, &tm);
    std::strftime(cached_text, sizeof cached_text, "%d.%m.%Y %H:%M:%S", &tm);
    cached_second = second;
  }
  b += cached_text;
  b += '.';
  b += static_cast<char>('0' + milli / 100);
  b += static_cast<char>('0' + milli / 10 % 10);
  b += static_cast<char>('0' + milli % 10);
}

thread_local std::string thread_buffer;
thread_local bool thread_buffer_in_use = false;

}  // namespace

void InstallSink(std::shared_ptr<Sink> sink, Level level) {
  Output& out = TheOutput();
  std::shared_ptr<Sink> old;
  {
    MutexLock lock(out.mtx);
    old = std::move(out.sink);
    out.sink = std::move(sink);
    internal::min_level.store(static_cast<int>(level), std::memory_order_relaxed);
  }
}

namespace internal {

EntryBuffer::EntryBuffer(Level level, std::string_view msg) {
  borrowed_ = !thread_buffer_in_use;
  if (borrowed_) {
    thread_buffer_in_use = true;
    buf_ = &thread_buffer;
  } else {
    buf_ = &own_;
  }
  std::string& b = *buf_;
  b.clear();
  AppendTime(b);
  b += '\t';
  b += kLevelNames[static_cast<int>(level)];
  b += '\t';
  AppendEscapedText(b, msg);
}

EntryBuffer::~EntryBuffer() {
  if (borrowed_) {
    // Keep the capacity for the next entry unless one entry made it huge.
    if (thread_buffer.capacity() > 64 * 1024) std::string().swap(thread_buffer);
    thread_buffer_in_use = false;
  }
}

void EntryBuffer::Write() {
  buf_->push_back('\n');
  Output& out = TheOutput();
  MutexLock lock(out.mtx);
  if (out.sink) out.sink->Write(*buf_);
}

}  // namespace internal

void CreateLogger(const StartSettings& settings) {
  if (!settings.has_token || settings.gateway.empty()) Fatal("no agent configuration applied");
  InstallSink(std::make_shared<StdoutSink>(), settings.debug ? Level::kDebug : Level::kInfo);
  Info("Starting", "address", settings.gateway);
  Debug("Debug mode");
}

void Flush() {
  Output& out = TheOutput();
  MutexLock lock(out.mtx);
  if (out.sink) out.sink->Flush();
}

}  // namespace tarnwell::logger
