#include "faults/agent_process.h"

#include <fcntl.h>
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
  // mkdtemp replaces the X's in place, so the template must be a writable buffer and afterwards
  // holds the real name.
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
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : all) env_strings.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& s : env_strings) cenv.push_back(s.data());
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
  // A stored status means the process has been reaped and its pid may belong to another process by
  // now, so it must not be signalled.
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
  // A child can be reaped only once; later calls get the stored status.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  // waitpid has no time-out; a pidfd would do, but polling WNOHANG at 10 ms is enough here.
  const auto end = Clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit gives its own code; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // The deadline is tested after waitpid, so a timeout of zero still checks once.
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
    // The whole log is searched each time, so text written before the call counts too.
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
  // Without a reader stop_fd_ stays -1 and reader_ is not joinable, which the destructor tests
  // for.
  if (reading == Reading::kNever) return;
  // The eventfd must exist before the thread starts, as Read polls it.
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] { Read(); });
}

NotifySocket::~NotifySocket() {
  if (reader_.joinable()) {
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    // Joining before the descriptors are closed keeps the reader from polling a closed or reused
    // number.
    reader_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
  if (fd_ >= 0) close(fd_);
  fs::remove_all(dir_);
}

void NotifySocket::Read() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  char buf[4096];
  // The poll has no timeout; a write to stop_fd_ wakes it and ends the loop, even with datagrams
  // still queued.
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
    // Messages passed over here are skipped for good: after a wait for a STATUS message, an
    // earlier READY=1 can no longer be matched. A match moves the cursor too, so it is returned
    // once.
    for (; next_ < messages_.size(); ++next_) {
      const std::string& m = messages_[next_];
      if (prefix ? m.rfind(text, 0) == 0 : m == text) return messages_[next_++];
    }
    // The wait releases the mutex so the reader can append. If a message arrived just as time ran
    // out, the list is scanned once more before giving up.
    if (arrived_.wait_until(lk.Native(), end) == std::cv_status::timeout &&
        next_ == messages_.size())
      return std::nullopt;
  }
}

int NotifySocket::Count(const std::string& text) {
  MutexLock lk(mtx_);
  // Counts from the start of the list, including messages WaitFor has already passed.
  return static_cast<int>(std::count(messages_.begin(), messages_.end(), text));
}

}  // namespace tarnwell::faults
