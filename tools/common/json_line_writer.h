#pragma once
// JsonLineWriter: writes one JSON document per line to a stream, whole lines only.
//
// Thread-safe: lines written from several threads never interleave. Each line is
// flushed at once so that a reader on a pipe (the demo script, a test) sees it live.
// The stream must outlive the writer.

#include <ostream>
#include <string>

#include "framework/kit/mutex.h"
#include "tools/common/value_json.h"

namespace tarnwell::sim {

class JsonLineWriter {
 public:
  explicit JsonLineWriter(std::ostream& out) : out_(out) {}
  JsonLineWriter(const JsonLineWriter&) = delete;
  JsonLineWriter& operator=(const JsonLineWriter&) = delete;

  void Write(const Json& line);

 private:
  Mutex mu_;
  std::ostream& out_ TARNWELL_GUARDED_BY(mu_);
};

// The local wall-clock time as "HH:MM:SS.mmm", the "time" member of every output line.
std::string ClockText();

}  // namespace tarnwell::sim
