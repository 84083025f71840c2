// Devices per agent: the real agent binary between the in-process test gateway and one mosquitto
// broker per device. For each device count it reports the agent's threads and resident memory
// with all devices declared (idle), then the time from READY plus N "connect" actions until every
// action is acknowledged (each Ack follows its connect), then threads and memory with all N
// devices connected. "peak threads" is the most threads seen (sampled every 5 ms) while the
// devices connect.
//
// --held-back drives the agent as the platform does at start-up: the "connect" actions arrive
// while the gateway is initialising (before READY) and are held back; the connect time is then
// from READY until READY is acknowledged (the held-back actions are replayed first), and the idle
// figures are read just before READY.
//
// --repeat K measures every count K times (the counts take turns) and works out the memory per
// device from the medians.
//
// --one-broker serves every device from one mosquitto (the test broker's settings: one listener
// on 127.0.0.1, no persistence, no connection limit; the broker inherits this program's
// open-file limit, so run it with a soft limit above the count) instead of one broker per device:
// for counts far beyond what one broker process per device allows.
//
// With every device connected, the agent's open descriptors are counted and its CPU time is
// read over --idle-seconds S (default 10; 0 skips it) while nothing happens: the idle cost of
// the connected devices (keep-alive work included once S passes the keep-alive period, 30 s).
//
//   agent_scaling_bench [--held-back] [--repeat K] [--one-broker] [--idle-seconds S]
//                       <agent binary> [N ...]   (default: 1 10 100)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway.pb.h"
#include "spawn_quiet.h"
#include "support/commands.h"
#include "support/mosquitto_broker.h"
#include "support/test_gateway.h"

namespace {

using namespace std::chrono_literals;
using tarnwell::MosquittoBroker;
using tarnwell::TestGateway;
using tarnwell::testing::ActionCmd;
using tarnwell::testing::ComStateCmd;
using tarnwell::testing::EndpointCmd;
using tarnwell::testing::PropertyCmd;
using tarnwell::testing::ThingCmd;
using Clock = std::chrono::steady_clock;

// "Threads:", "VmRSS:" and "RssAnon:" (KiB) of a process. RssAnon is the part of the resident
// memory that the process allocated (heap, stacks); the rest is mostly pages of its program and
// libraries, which vary from one start to the next with what the kernel kept mapped.
struct ProcStatus {
  long threads = 0;
  long rss_kib = 0;
  long rss_anon_kib = 0;
};

ProcStatus ReadStatus(pid_t pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> s.threads;
    if (key == "VmRSS:") in >> s.rss_kib;
    if (key == "RssAnon:") in >> s.rss_anon_kib;
    in.ignore(1 << 12, '\n');
  }
  return s;
}

// Open descriptors of a process (the entries of /proc/<pid>/fd).
long CountDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// User plus system CPU time of a process, in seconds (/proc/<pid>/stat, fields 14 and 15).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');  // the command name may hold spaces
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

struct Row {
  int devices = 0;
  ProcStatus idle, connected;
  long fds_idle = 0, fds_connected = 0;
  double idle_cpu_percent = -1;  // of one core, all devices connected
  long peak_threads = 0;
  double connect_seconds = 0;
  bool ok = false;
};

Row Measure(const std::string& binary, int n, bool held_back, bool one_broker, int idle_seconds) {
  Row row;
  row.devices = n;
  std::vector<std::unique_ptr<MosquittoBroker>> brokers;
  for (int i = 0; i < (one_broker ? 1 : n); ++i) {
    auto b = MosquittoBroker::Start(MosquittoBroker::Log::kQuiet);
    if (b.err) {
      std::cerr << "broker " << i << ": " << b.err.Text() << "\n";
      return row;
    }
    brokers.push_back(std::move(b.value));
  }
  auto gw = TestGateway::Start();
  if (!gw) return row;
  pid_t pid = tarnwell::bench::SpawnQuiet(
      binary, {"--id", "1", "--token", "tok", "--gateway", gw->Address()});
  if (pid < 0 || !gw->WaitForStreams(1, 30s) || !gw->WaitForAcks(1, 30s)) return row;

  // The most threads of the agent while `work` runs.
  auto with_peak_threads = [&](auto work) {
    std::atomic<bool> stop{false};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
      while (!stop.load()) {
        peak.store(std::max(peak.load(), ReadStatus(pid).threads));
        std::this_thread::sleep_for(5ms);
      }
    });
    const bool ok = work();
    stop.store(true);
    sampler.join();
    row.peak_threads = peak.load();
    return ok;
  };

  // As the platform does: INITIALIZE, the things, READY.
  size_t acks = gw->Acks().size();
  gw->Push(ComStateCmd(gateway::ComState::INITIALIZE));
  ++acks;
  for (int i = 0; i < n; ++i) {
    const uint64_t id = 1000 + i;
    gw->Push(ThingCmd(id));
    gw->Push(EndpointCmd(id, brokers[one_broker ? 0 : i]->Port(), "2.1"));
    gw->Push(PropertyCmd(id, "data"));
    acks += 3;
    if (held_back) {
      gw->Push(ActionCmd(id, "connect", std::string("c") + std::to_string(id)));
      ++acks;
    }
  }
  // Connects after READY: READY first, and the idle figures with every device declared.
  if (!held_back) {
    gw->Push(ComStateCmd(gateway::ComState::READY));
    ++acks;
  }
  if (!gw->WaitForAcks(acks, 120s)) return row;
  std::this_thread::sleep_for(2s);  // let start-up allocations and threads settle before reading
  row.idle = ReadStatus(pid);
  row.fds_idle = CountDescriptors(pid);

  const auto start = Clock::now();
  if (held_back) {
    gw->Push(ComStateCmd(gateway::ComState::READY));  // acknowledged once the replays are done
    ++acks;
  } else {
    for (int i = 0; i < n; ++i) {
      const uint64_t id = 1000 + i;
      gw->Push(ActionCmd(id, "connect", std::string("c") + std::to_string(id)));
    }
    acks += n;
  }
  const auto connect_timeout = std::chrono::seconds(60 + 5 * n);
  if (!with_peak_threads([&] { return gw->WaitForAcks(acks, connect_timeout); })) return row;
  row.connect_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(2s);
  row.connected = ReadStatus(pid);
  row.fds_connected = CountDescriptors(pid);
  if (idle_seconds > 0) {
    const double cpu0 = CpuSeconds(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double cpu1 = CpuSeconds(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (cpu0 >= 0 && cpu1 >= 0) row.idle_cpu_percent = 100 * (cpu1 - cpu0) / wall;
  }
  row.ok = true;

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return row;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  bool held_back = false;
  bool one_broker = false;
  int repeat = 1;
  int idle_seconds = 10;
  for (; arg < argc; ++arg) {
    const std::string a = argv[arg];
    if (a == "--held-back") {
      held_back = true;
    } else if (a == "--one-broker") {
      one_broker = true;
    } else if (a == "--repeat" && arg + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++arg]));
    } else if (a == "--idle-seconds" && arg + 1 < argc) {
      idle_seconds = std::max(0, std::atoi(argv[++arg]));
    } else {
      break;
    }
  }
  if (argc <= arg) {
    std::cerr << "usage: agent_scaling_bench [--held-back] [--repeat K] [--one-broker] "
                 "[--idle-seconds S] <agent binary> [N ...]\n";
    return 2;
  }
  const std::string binary = argv[arg++];
  std::vector<int> counts;
  for (int i = arg; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 10, 100};

  // rows[i]: the runs with counts[i] devices. With --repeat the counts take turns (1, 200, 1,
  // 200, ...), so that a drift of the machine over the run falls on all of them alike.
  std::vector<std::vector<Row>> rows(counts.size());
  std::printf("%8s %13s %13s %13s %12s %13s %9s %9s %16s %9s   %s\n", "devices", "threads idle",
              "threads conn", "peak threads", "RSS idle KiB", "RSS conn KiB", "fds idle",
              "fds conn", held_back ? "READY acked (s)" : "N connects (s)", "idle CPU%",
              "load average");
  for (int k = 0; k < repeat; ++k) {
    for (size_t i = 0; i < counts.size(); ++i) {
      const int n = counts[i];
      Row r = Measure(binary, n, held_back, one_broker, idle_seconds);
      rows[i].push_back(r);
      if (!r.ok) {
        std::printf("%8d  failed\n", n);
        continue;
      }
      char idle_cpu[32] = "-";
      if (r.idle_cpu_percent >= 0)
        std::snprintf(idle_cpu, sizeof(idle_cpu), "%.2f", r.idle_cpu_percent);
      std::printf("%8d %13ld %13ld %13ld %12ld %13ld %9ld %9ld %16.2f %9s   %s\n", n,
                  r.idle.threads, r.connected.threads, r.peak_threads, r.idle.rss_kib,
                  r.connected.rss_kib, r.fds_idle, r.fds_connected, r.connect_seconds, idle_cpu,
                  LoadAverage().c_str());
      std::fflush(stdout);
    }
  }
  // The median of a resident memory figure with all devices connected, of the runs of one count.
  auto median_rss = [&](size_t i, long ProcStatus::*field) {
    std::vector<long> v;
    for (const Row& r : rows[i])
      if (r.ok) v.push_back(r.connected.*field);
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? double(v[v.size() / 2]) : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
  };
  if (counts.size() >= 2 && counts.back() > counts.front()) {
    auto per_device = [&](const char* what, long ProcStatus::*field) {
      const double first = median_rss(0, field), last = median_rss(counts.size() - 1, field);
      if (first < 0 || last < 0) return;
      std::printf("%s per extra connected device (%d -> %d%s): %.1f KiB\n", what, counts.front(),
                  counts.back(), repeat > 1 ? ", medians" : "",
                  (last - first) / (counts.back() - counts.front()));
    };
    per_device("RSS", &ProcStatus::rss_kib);
    per_device("Anonymous RSS (RssAnon)", &ProcStatus::rss_anon_kib);
    const Row& first = rows.front().front();
    const Row& last = rows.back().front();
    if (first.ok && last.ok) {
      std::printf(
          "Descriptors per extra connected device (%d -> %d): %.2f\n", counts.front(),
          counts.back(),
          double(last.fds_connected - first.fds_connected) / (counts.back() - counts.front()));
    }
  }
  return 0;
}
