#include "support/mosquitto_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <absl/cleanup/cleanup.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tarnwell {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr int kPortAttempts = 5;

Error Errno(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// A port the kernel considers free right now on 127.0.0.1.
Result<int> FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {0, Errno("socket")};
  // Closing the probe socket on return is what frees the port for the broker; the number is
  // therefore a likely choice and no reservation.
  absl::Cleanup close_fd = [fd] { ::close(fd); };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    return {0, Errno("bind 127.0.0.1:0")};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return {0, Errno("getsockname")};
  if (addr.sin_port == 0) return {0, Error("getsockname gave port 0")};
  return {ntohs(addr.sin_port), Error()};
}

std::string FindMosquitto() {
  for (const char* candidate :
       {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"}) {
    // The fixed paths come first because the sbin directories are often absent from an ordinary
    // user's PATH.
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "mosquitto";  // left to PATH
}

bool Contains(const std::string& line, std::string_view text) {
  return line.find(text) != std::string::npos;
}

}  // namespace

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start(Log log) {
  std::unique_ptr<MosquittoBroker> broker(new MosquittoBroker());
  char pattern[] = "/tmp/tarnwell-mosquitto-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return {nullptr, Errno("mkdtemp")};
  broker->dir_ = pattern;
  broker->config_path_ = broker->dir_ + "/mosquitto.conf";

  Error last;
  // Another process may take the port between our probe and the broker's bind: try again.
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    Result<int> port = FreePort();
    if (port.err) return {nullptr, port.err};
    broker->port_ = port.value;
    std::ofstream conf(broker->config_path_, std::ios::trunc);
    conf << "listener " << broker->port_ << " " << broker->host_ << "\n"
         << "allow_anonymous true\n"
         << "persistence false\n"
         << "log_dest stderr\n"
         << (log == Log::kEverything
                 ? "log_type all\n"
                 : "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n")
         << "log_timestamp false\n"
         << "connection_messages true\n";
    conf.close();
    if (!conf) return {nullptr, Error("cannot write " + broker->config_path_)};
    last = broker->Launch();
    if (!last) return {std::move(broker), Error()};
  }
  return {nullptr, last};
}

MosquittoBroker::~MosquittoBroker() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing, which in
    // a destructor would end the program.
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string MosquittoBroker::Address() const { return host_ + ":" + std::to_string(port_); }

std::string MosquittoBroker::Uri() const { return "tcp://" + Address(); }

Error MosquittoBroker::Launch() {
  // process stays local until the broker is known to run, so Running and the log methods do not
  // see an attempt in progress.
  auto started = testing::ChildProcess::Start(FindMosquitto(), {"-c", config_path_});
  if (started.err) return started.err;
  std::shared_ptr<testing::ChildProcess> process = std::move(started.value);
  // Runs, or has ended (its output closed, e.g. the port was taken), or neither in time.
  if (process->WaitForLine(" running", kStartTimeout)) {
    MutexLock lock(mtx_);
    process_ = std::move(process);
    return Error();
  }
  // Stopped before its lines are read, so that the error text holds all the output, including the
  // reason for a port that was taken.
  process->Stop(SIGTERM);
  std::string why = "mosquitto did not start";
  std::vector<std::string> lines = process->Lines();
  for (const auto& line : lines) why += "\n  " + line;
  MutexLock lock(mtx_);
  // The output of a failed attempt is kept as well, so it takes up indexes in the log like that of
  // any other run.
  earlier_lines_.insert(earlier_lines_.end(), lines.begin(), lines.end());
  return Error(why);
}

void MosquittoBroker::Stop() {
  std::shared_ptr<testing::ChildProcess> process;
  {
    MutexLock lock(mtx_);
    process = process_;
  }
  if (!process) return;
  process->Stop(SIGTERM);  // returns once the process and its output have ended
  MutexLock lock(mtx_);
  if (process_ == process) {
    std::vector<std::string> lines = process->Lines();
    earlier_lines_.insert(earlier_lines_.end(), lines.begin(), lines.end());
    process_.reset();
  }
}

Error MosquittoBroker::Restart() {
  if (Running()) return Error("broker is running");
  // The port was ours a moment ago; a restart that finds it taken tries a few more times.
  Error err;
  // Unlike Start, this keeps the port and the configuration file, since clients are expected to
  // find the broker at the same address.
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    err = Launch();
    if (!err) return err;
  }
  return err;
}

bool MosquittoBroker::Running() const {
  MutexLock lock(mtx_);
  return process_ != nullptr;
}

std::vector<std::string> MosquittoBroker::LogLines() const {
  MutexLock lock(mtx_);
  std::vector<std::string> out = earlier_lines_;
  if (process_) {
    std::vector<std::string> current = process_->Lines();
    out.insert(out.end(), current.begin(), current.end());
  }
  return out;
}

size_t MosquittoBroker::LogSize() const {
  MutexLock lock(mtx_);
  return earlier_lines_.size() + (process_ ? process_->LineCount() : 0);
}

bool MosquittoBroker::WaitForLog(std::string_view text, std::chrono::milliseconds timeout,
                                 size_t from) const {
  // This shared pointer keeps the process object, and with it the lines, alive if another thread
  // calls Stop during the wait.
  std::shared_ptr<testing::ChildProcess> process;
  size_t earlier = 0;
  {
    MutexLock lock(mtx_);
    for (size_t i = from; i < earlier_lines_.size(); ++i) {
      if (Contains(earlier_lines_[i], text)) return true;
    }
    process = process_;
    earlier = earlier_lines_.size();
  }
  // The lines of the running process come after the earlier ones.
  return process && process->WaitForLine(text, timeout, from > earlier ? from - earlier : 0);
}

size_t MosquittoBroker::CountLog(std::string_view text, size_t from) const {
  // Held over both parts, so that a Stop in between cannot move lines and have them counted twice
  // or missed.
  MutexLock lock(mtx_);
  size_t n = 0;
  for (size_t i = from; i < earlier_lines_.size(); ++i)
    n += Contains(earlier_lines_[i], text) ? 1 : 0;
  if (process_)
    n +=
        process_->CountLines(text, from > earlier_lines_.size() ? from - earlier_lines_.size() : 0);
  return n;
}

}  // namespace tarnwell
