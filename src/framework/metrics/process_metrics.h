#pragma once
// ProcessMetrics: the process's own figures, read from /proc/self at scrape time (resident
// memory, open file descriptors and their limit, threads, CPU time, start time). A figure that
// cannot be read is left out of the scrape.

#include "framework/metrics/exposition.h"

namespace tarnwell::metrics {

void WriteProcessMetrics(Exposition& out);

// The build's version, source revision and build time, as the info metric tarnwell_build_info.
struct BuildInfo {
  const char* version = "";
  const char* commit = "";
  const char* built = "";
};
void WriteBuildInfo(Exposition& out, const BuildInfo& info);

}  // namespace tarnwell::metrics
