#include "framework/metrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwell::metrics {

namespace {

std::string ReadAll(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fields of /proc/self/stat after the command name (whose parentheses may hold blanks):
// fields[0] is the state (field 3 of proc(5)).
std::vector<std::string> StatFields() {
  const std::string stat = ReadAll("/proc/self/stat");
  const std::size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// The system's boot time (seconds since the epoch), from /proc/stat; 0 when unknown.
uint64_t BootTime() {
  std::istringstream in(ReadAll("/proc/stat"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

bool CountOpenFds(uint64_t* n) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  uint64_t count = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  *n = count > 0 ? count - 1 : 0;  // the directory's own descriptor
  return true;
}

}  // namespace

void WriteProcessMetrics(Exposition& out) {
  const long page = sysconf(_SC_PAGESIZE);
  const long ticks = sysconf(_SC_CLK_TCK);
  {
    std::istringstream statm(ReadAll("/proc/self/statm"));
    uint64_t size = 0, resident = 0;
    if (statm >> size >> resident && page > 0) {
      out.Family("tarnwell_process_resident_memory_bytes", "gauge", "Resident memory size.");
      out.Sample("tarnwell_process_resident_memory_bytes", resident * static_cast<uint64_t>(page));
    }
  }
  if (uint64_t fds = 0; CountOpenFds(&fds)) {
    out.Family("tarnwell_process_open_fds", "gauge", "Open file descriptors.");
    out.Sample("tarnwell_process_open_fds", fds);
  }
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    out.Family("tarnwell_process_max_fds", "gauge", "The soft limit on open file descriptors.");
    out.Sample("tarnwell_process_max_fds", static_cast<uint64_t>(lim.rlim_cur));
  }
  // proc(5): utime 14, stime 15, num_threads 20, starttime 22; fields[0] is field 3.
  const std::vector<std::string> f = StatFields();
  if (f.size() > 19 && ticks > 0) {
    try {
      const double cpu =
          static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(ticks);
      out.Family("tarnwell_process_cpu_seconds_total", "counter", "User and system CPU time.");
      out.Sample("tarnwell_process_cpu_seconds_total", cpu);
      out.Family("tarnwell_process_threads", "gauge", "Threads of the process.");
      out.Sample("tarnwell_process_threads", static_cast<uint64_t>(std::stoull(f[17])));
      if (const uint64_t boot = BootTime()) {
        out.Family("tarnwell_process_start_time_seconds", "gauge",
                   "Start time of the process since the Unix epoch.");
        out.Sample("tarnwell_process_start_time_seconds",
                   static_cast<double>(boot) +
                       static_cast<double>(std::stoull(f[19])) / static_cast<double>(ticks));
      }
    } catch (const std::exception&) {
      // An unreadable /proc line: the figures are left out.
    }
  }
}

void WriteBuildInfo(Exposition& out, const BuildInfo& info) {
  out.Family("tarnwell_build_info", "gauge",
             "Always 1; the labels name the build's version, revision and time.");
  out.Sample("tarnwell_build_info",
             {{"version", info.version}, {"commit", info.commit}, {"built", info.built}},
             uint64_t{1});
}

}  // namespace tarnwell::metrics
