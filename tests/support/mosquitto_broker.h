#pragma once
// MosquittoBroker: a real mosquitto broker for tests, on a free loopback port.
//
// Start runs `mosquitto -c <config>` with a configuration file of its own in a fresh temporary
// directory (never the system service): one listener on 127.0.0.1 at a free port, anonymous
// clients allowed, no persistence, every log type (unless Log::Quiet) written to the broker's
// standard error (unbuffered), which the fixture reads line by line. Start returns once the broker
// reports that it runs. Stop ends the process (SIGTERM, then waits for it); Restart starts it
// again on the same port, for tests of lost and restored connections. The destructor stops the
// broker and removes the directory.
//
// The log is the broker's own account of what clients did, for example
//   New client connected from 127.0.0.1:40312 as 0f3a... (p2, c1, k30).
//   Received SUBSCRIBE from 0f3a...
//   	mn/data (QoS 1)
// (p2: MQTT 3.1.1, p1: 3.1; c1: clean session; k30: keep-alive 30 s). Lines of every run are
// kept, in order.
//
// Thread safety: all members may be called from any thread; waits block the caller until the
// condition holds or the timeout passes, without polling.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/kit/mutex.h"
#include "support/child_process.h"

namespace tarnwell {

class MosquittoBroker {
 public:
  // What the broker writes to its log.
  enum class Log {
    kEverything,  // every log type: each packet a client sends or receives (what tests wait for)
    kQuiet,       // no debug lines (no line per packet): for benchmarks, where the traffic's own
                  // log lines (several per message, read and kept by this process) would cost
                  // more than the traffic itself
  };
  // Starts a broker; on failure the error says why (mosquitto missing, no port, ...).
  static Result<std::unique_ptr<MosquittoBroker>> Start(Log log = Log::kEverything);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  const std::string& Host() const { return host_; }  // "127.0.0.1"
  int Port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:<port>"
  std::string Uri() const;      // "tcp://127.0.0.1:<port>"

  // Ends the broker process; its clients see their connections break.
  void Stop();
  // Starts the broker again on the same port (after Stop).
  Error Restart();
  bool Running() const;

  // Every log line so far, without line ends.
  std::vector<std::string> LogLines() const;
  // Number of log lines so far: a mark for the waits below.
  size_t LogSize() const;
  // Waits until a line from index `from` on contains the text; false after the timeout.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout, size_t from = 0) const;
  // Number of lines from index `from` on that contain the text.
  size_t CountLog(std::string_view text, size_t from = 0) const;

 private:
  MosquittoBroker() = default;
  Error Launch();  // starts the process and waits until it runs

  // Constant after Start.
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string dir_;
  std::string config_path_;

  mutable Mutex mtx_;
  // The running process (null while stopped) and the log lines of the runs before it.
  std::shared_ptr<testing::ChildProcess> process_ TARNWELL_GUARDED_BY(mtx_);
  std::vector<std::string> earlier_lines_ TARNWELL_GUARDED_BY(mtx_);
};

}  // namespace tarnwell
