#include "support/mosquitto_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace tarnwell {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr int kPortAttempts = 5;

Error Errno(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// A port the kernel considers free right now on 127.0.0.1.
Result<int> FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {0, Errno("socket")};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  Result<int> out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    out.err = Errno("bind");
  } else {
    out.value = ntohs(addr.sin_port);
  }
  ::close(fd);
  return out;
}

std::string FindMosquitto() {
  for (const char* candidate : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "mosquitto";  // left to PATH
}

}  // namespace

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start() {
  std::unique_ptr<MosquittoBroker> broker(new MosquittoBroker());
  char pattern[] = "/tmp/tarnwell-mosquitto-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return {nullptr, Errno("mkdtemp")};
  broker->dir_ = pattern;
  broker->configPath_ = broker->dir_ + "/mosquitto.conf";

  Error last;
  // Another process may take the port between our probe and the broker's bind: try again.
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    Result<int> port = FreePort();
    if (port.err) return {nullptr, port.err};
    broker->port_ = port.value;
    std::ofstream conf(broker->configPath_, std::ios::trunc);
    conf << "listener " << broker->port_ << " " << broker->host_ << "\n"
         << "allow_anonymous true\n"
         << "persistence false\n"
         << "log_dest stderr\n"
         << "log_type all\n"
         << "log_timestamp false\n"
         << "connection_messages true\n";
    conf.close();
    if (!conf) return {nullptr, Error("cannot write " + broker->configPath_)};
    last = broker->Launch();
    if (!last) return {std::move(broker), Error()};
  }
  return {nullptr, last};
}

MosquittoBroker::~MosquittoBroker() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string MosquittoBroker::Uri() const { return "tcp://" + host_ + ":" + std::to_string(port_); }

Error MosquittoBroker::Launch() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errno("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string program = FindMosquitto();
  std::string arg0 = "mosquitto", arg1 = "-c", arg2 = configPath_;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    errno = rc;
    return Errno("cannot start " + program);
  }
  size_t from;
  {
    std::lock_guard lk(mtx_);
    pid_ = pid;
    outputOpen_ = true;
    from = lines_.size();
  }
  reader_ = std::thread([this, fd = fds[0]] { ReadOutput(fd); });

  // Runs, or has ended (its output closed), or neither within the time-out.
  bool running = false;
  {
    std::unique_lock lk(mtx_);
    changed_.wait_for(lk, kStartTimeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(" running") != std::string::npos) running = true;
      }
      return running || !outputOpen_;
    });
  }
  if (running) return Error();
  std::string why = "mosquitto did not start";
  {
    std::lock_guard lk(mtx_);
    for (size_t i = from; i < lines_.size(); ++i) why += "\n  " + lines_[i];
  }
  Stop();
  return Error(why);
}

void MosquittoBroker::ReadOutput(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    std::vector<std::string> complete;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      complete.emplace_back(pending, start, nl - start);
    }
    pending.erase(0, start);
    if (!complete.empty()) {
      std::lock_guard lk(mtx_);
      for (auto& line : complete) lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lk(mtx_);
  if (!pending.empty()) lines_.push_back(pending);
  outputOpen_ = false;
  changed_.notify_all();
}

Error MosquittoBroker::Stop() {
  pid_t pid;
  {
    std::lock_guard lk(mtx_);
    pid = pid_;
    pid_ = -1;
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
  return Error();
}

Error MosquittoBroker::Restart() {
  if (Running()) return Error("broker is running");
  // The port was ours a moment ago; a restart that finds it taken tries a few more times.
  Error err;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    err = Launch();
    if (!err) return err;
  }
  return err;
}

bool MosquittoBroker::Running() const {
  std::lock_guard lk(mtx_);
  return pid_ > 0;
}

std::vector<std::string> MosquittoBroker::LogLines() const {
  std::lock_guard lk(mtx_);
  return lines_;
}

size_t MosquittoBroker::LogSize() const {
  std::lock_guard lk(mtx_);
  return lines_.size();
}

bool MosquittoBroker::WaitForLog(std::string_view text, std::chrono::milliseconds timeout, size_t from) const {
  std::unique_lock lk(mtx_);
  return changed_.wait_for(lk, timeout, [&] {
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return true;
    }
    return false;
  });
}

size_t MosquittoBroker::CountLog(std::string_view text, size_t from) const {
  std::lock_guard lk(mtx_);
  size_t n = 0;
  for (size_t i = from; i < lines_.size(); ++i) {
    if (lines_[i].find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace tarnwell
