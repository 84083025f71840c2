#pragma once
// The process-wide structured logger.
//
// One logger serves the whole process. CreateLogger installs it (writing to standard output);
// until then every entry is dropped. Each entry is one line:
//
//   <dd.mm.yyyy hh:mm:ss.mmm>\t<level>\t<message>[\t{"key": value, "key": value}]\n
//
// in local time, the level in lower case ("debug", "info", "warn", "error"), the message as
// given (control characters escaped so that an entry never spans lines) and, only when the
// entry has fields, the fields as one JSON object in the order given.
//
// Writing: Debug/Info/Warn/Error(message, key, value, key, value, ...). Keys are texts;
// values may be texts, integers, floating point numbers, booleans, std::chrono durations
// (written as seconds: 2, 0.5), tarnwell::Error (its text; null for no error), protocol
// messages (their one-line text form) and any other value with a String() member or an
// operator<< (its text, as a JSON string).
//
// Cost: an entry below the level costs one relaxed atomic load; nothing is encoded.
// Thread safety: every function may be called from any thread. An entry is encoded on the
// caller's thread and handed to the output whole, under one lock, so entries of concurrent
// threads never mix; entries of one thread keep their order.
// Write errors on the output are ignored: logging never fails an operation.

#include <atomic>
#include <string>
#include <string_view>

#include "framework/logger/field_encoder.h"

namespace tarnwell::logger {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

namespace internal {
// Lowest level written; above Error when no logger is installed.
inline constexpr int kOffLevel = 4;
inline std::atomic<int> min_level{kOffLevel};

// Borrows the calling thread's entry buffer with the time, level and message written.
class EntryBuffer {
 public:
  EntryBuffer(Level level, std::string_view msg);
  ~EntryBuffer();
  EntryBuffer(const EntryBuffer&) = delete;
  EntryBuffer& operator=(const EntryBuffer&) = delete;
  std::string& Text() { return *buf_; }
  // Ends the line and writes the entry to the installed output.
  void Write();

 private:
  std::string* buf_;
  bool borrowed_;  // false when the thread's buffer was already in use (nested logging)
  std::string own_;
};

template <class... KV>
void Log(Level level, std::string_view msg, const KV&... key_values) {
  static_assert(sizeof...(KV) % 2 == 0, "log fields come as alternating keys and values");
  EntryBuffer entry(level, msg);
  if constexpr (sizeof...(KV) > 0) {
    std::string& b = entry.Text();
    b += "\t{";
    AppendFields(b, key_values...);
    b += '}';
  }
  entry.Write();
}
}  // namespace internal

// What the logger takes from the agent's settings (never the token itself).
struct StartSettings {
  std::string gateway;     // the gateway address, written with "Starting"
  bool has_token = false;  // whether the settings carry a token
  bool debug = false;      // log at debug level
};

// Installs the process-wide logger on standard output (level debug when settings.debug, else
// info) and writes "Starting" (with the gateway address) and "Debug mode" (at debug). Settings
// without a token or a gateway end the program with "no agent configuration applied" on
// standard error (exit status 1). Called once, by the gateway connection supervisor, before
// anything logs.
void CreateLogger(const StartSettings& settings);

// True when entries of this level are written.
inline bool Enabled(Level l) {
  return static_cast<int>(l) >= internal::min_level.load(std::memory_order_relaxed);
}

template <class... KV>
inline void Debug(std::string_view msg, const KV&... key_values) {
  if (Enabled(Level::kDebug)) internal::Log(Level::kDebug, msg, key_values...);
}
template <class... KV>
inline void Info(std::string_view msg, const KV&... key_values) {
  if (Enabled(Level::kInfo)) internal::Log(Level::kInfo, msg, key_values...);
}
template <class... KV>
inline void Warn(std::string_view msg, const KV&... key_values) {
  if (Enabled(Level::kWarn)) internal::Log(Level::kWarn, msg, key_values...);
}
template <class... KV>
inline void Error(std::string_view msg, const KV&... key_values) {
  if (Enabled(Level::kError)) internal::Log(Level::kError, msg, key_values...);
}

// Hands everything written so far to the output. Errors are ignored.
void Flush();

}  // namespace tarnwell::logger
