#include "faults/agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tarnwell::faults {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
std::string TempDir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "_XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}
}  // namespace

AgentProcess::AgentProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  log_ = TempDir("tarnwell_fault") + "/agent.log";
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : all) envStrings.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& s : envStrings) cenv.push_back(s.data());
  cenv.push_back(nullptr);

  std::vector<std::string> argv{TARNWELL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  // The child starts with no signal blocked, whatever the test process blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  if (posix_spawn(&pid_, TARNWELL_BINARY, &fa, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  fs::remove_all(fs::path(log_).parent_path());
}

void AgentProcess::Signal(int sig) const {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  // waitpid has no time-out; a pidfd would do, but polling WNOHANG at 10 ms is enough here.
  const auto end = Clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string AgentProcess::Log() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool AgentProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  while (true) {
    if (Log().find(text) != std::string::npos) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a file: nothing to await
  }
}

NotifySocket::NotifySocket(Reading reading) {
  dir_ = TempDir("tarnwell_notify");
  path_ = dir_ + "/notify";
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  if (reading == Reading::kNever) return;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] { Read(); });
}

NotifySocket::~NotifySocket() {
  if (reader_.joinable()) {
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    reader_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
  if (fd_ >= 0) close(fd_);
  fs::remove_all(dir_);
}

void NotifySocket::Read() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  char buf[4096];
  while (poll(fds, 2, -1) >= 0 && !(fds[1].revents & POLLIN)) {
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) continue;
    MutexLock lk(mtx_);
    messages_.emplace_back(buf, static_cast<size_t>(n));
    arrived_.notify_all();
  }
}

std::vector<std::string> NotifySocket::Messages() {
  MutexLock lk(mtx_);
  return messages_;
}

std::optional<std::string> NotifySocket::WaitFor(const std::string& text,
                                                 std::chrono::milliseconds timeout, bool prefix) {
  const auto end = Clock::now() + timeout;
  MutexLock lk(mtx_);
  while (true) {
    for (; next_ < messages_.size(); ++next_) {
      const std::string& m = messages_[next_];
      if (prefix ? m.rfind(text, 0) == 0 : m == text) return messages_[next_++];
    }
    if (arrived_.wait_until(lk.Native(), end) == std::cv_status::timeout &&
        next_ == messages_.size())
      return std::nullopt;
  }
}

int NotifySocket::Count(const std::string& text) {
  MutexLock lk(mtx_);
  return static_cast<int>(std::count(messages_.begin(), messages_.end(), text));
}

namespace {

// MQTT packet types (the upper four bits of a packet's first byte).
enum : uint8_t {
  kConnect = 1,
  kPublish = 3,
  kSubscribe = 8,
  kUnsubscribe = 10,
  kPingReq = 12,
  kDisconnect = 14,
};

void SendAll(int fd, const std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

UnackingBroker::UnackingBroker() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  server_ = std::thread([this] { Serve(); });
}

UnackingBroker::~UnackingBroker() {
  if (server_.joinable()) {
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    server_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
  if (fd_ >= 0) close(fd_);
}

bool UnackingBroker::WaitForPublications(int n, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  MutexLock lk(mtx_);
  while (publications_ < n) {
    if (published_.wait_until(lk.Native(), end) == std::cv_status::timeout) {
      return publications_ >= n;
    }
  }
  return true;
}

void UnackingBroker::Serve() {
  struct Client {
    int fd;
    std::string in;
  };
  std::vector<Client> clients;
  while (true) {
    std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) clients.push_back({c, ""});
    }
    // Clients accepted just now are looked at in the next round.
    for (size_t i = 0; i + 2 < fds.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      Client& c = clients[i];
      char buf[4096];
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      bool keep = n > 0;
      if (keep) {
        c.in.append(buf, static_cast<size_t>(n));
        keep = Answer(c.fd, c.in);
      }
      if (!keep) {
        close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
  }
  for (const Client& c : clients) close(c.fd);
}

bool UnackingBroker::Answer(int fd, std::string& in) {
  while (true) {
    // Fixed header: type and flags, then the remaining length (1 to 4 bytes, 7 bits each).
    size_t length = 0, pos = 1;
    bool complete = false;
    for (int shift = 0; pos < in.size() && shift <= 21; shift += 7) {
      const auto b = static_cast<uint8_t>(in[pos++]);
      length |= static_cast<size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        complete = true;
        break;
      }
    }
    if (!complete || in.size() < pos + length) return true;  // wait for the rest
    const auto type = static_cast<uint8_t>(static_cast<uint8_t>(in[0]) >> 4);
    const std::string body = in.substr(pos, length);
    in.erase(0, pos + length);
    switch (type) {
      case kConnect:
        SendAll(fd, std::string("\x20\x02\x00\x00", 4));  // accepted, no session present
        break;
      case kSubscribe: {
        // Packet id, then topic filters (length-prefixed) each with its requested QoS, which is
        // granted.
        if (body.size() < 2) return false;
        std::string granted;
        for (size_t i = 2; i + 2 <= body.size();) {
          const size_t topic =
              (static_cast<uint8_t>(body[i]) << 8) | static_cast<uint8_t>(body[i + 1]);
          i += 2 + topic;
          if (i >= body.size()) return false;
          granted += static_cast<char>(body[i++] & 0x03);
        }
        std::string out{static_cast<char>(0x90), static_cast<char>(2 + granted.size())};
        SendAll(fd, out + body.substr(0, 2) + granted);
        break;
      }
      case kUnsubscribe:
        if (body.size() < 2) return false;
        SendAll(fd, std::string("\xb0\x02", 2) + body.substr(0, 2));
        break;
      case kPingReq:
        SendAll(fd, std::string("\xd0\x00", 2));
        break;
      case kPublish: {
        MutexLock lk(mtx_);
        ++publications_;
        published_.notify_all();
        break;
      }
      case kDisconnect:
        return false;
      default:
        break;
    }
  }
}

}  // namespace tarnwell::faults
