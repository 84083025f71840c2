#pragma once
// Sink: where the process-wide logger hands its finished entries.
//
// Write receives one whole entry (ending in "\n") and is always called under the logger's
// output lock, so a sink never sees two entries at once and needs no lock for ordering.

#include <memory>
#include <string_view>

#include "framework/logger/logger.h"

namespace tarnwell::logger {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view entry) = 0;
  virtual void Flush() {}
};

// Replaces the process-wide output and level. Entries being written concurrently go whole to
// either the old or the new sink. The old sink is released once no entry is being written.
void InstallSink(std::shared_ptr<Sink> sink, Level level);

}  // namespace tarnwell::logger
