/*
 * Spawns a program with its output on two pipes and drains them on one thread, ReadOutput, which
 * splits the text into lines under mu_ and wakes waiters through changed_. Stop and Wait both end
 * in Reap, which collects the exit status, joins the reader and keeps the status for later calls.
 * reap_mu_ is taken before mu_, and mu_ must be free while Reap waits, since the reader needs it
 * to finish.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <absl/cleanup/cleanup.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tarnwell::testing {

namespace {

// Takes the error number as an argument because cleanup calls may overwrite errno before the text
// is made.
Error Errno(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// Follows the shell's convention: exit 3 gives 3, and death by SIGTERM (15) gives 128 + 15 = 143.
int StatusOf(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          ChildOptions options) {
  int out[2], err[2];
  // With O_CLOEXEC the original pipe ends vanish when a child executes its program; the copies
  // that dup2 puts on descriptors 1 and 2 stay open. Otherwise another child could inherit a
  // writing end and keep this output from ending.
  if (::pipe2(out, O_CLOEXEC) != 0) return {nullptr, Errno("pipe", errno)};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return {nullptr, Errno("pipe", e)};
  }
  // The parent keeps only the reading ends.
  absl::Cleanup close_write_ends = [&] {
    ::close(out[1]);
    ::close(err[1]);
  };

  int in[2] = {-1, -1};
  if (options.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) {
    // Only the reading ends are closed here; close_write_ends runs on this return too and takes
    // the others.
    int e = errno;
    ::close(out[0]);
    ::close(err[0]);
    return {nullptr, Errno("pipe", e)};
  }
  absl::Cleanup close_stdin_read_end = [&] {
    if (in[0] >= 0) ::close(in[0]);
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  absl::Cleanup destroy_actions = [&] { posix_spawn_file_actions_destroy(&actions); };
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> arg_store{program};
  arg_store.insert(arg_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers go into the strings of arg_store, so it must be complete first: growing it later
  // could move them. The same holds for env_store and envp.
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Declared outside the if because env points into these two until the spawn call.
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (options.env) {
    std::map<std::string, std::string> full = *options.env;
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      // emplace leaves an existing key alone, so a value the caller gave wins over this process's.
      if (const char* v = std::getenv(name)) full.emplace(name, v);
    }
    for (const auto& [k, v] : full) env_store.push_back(k + "=" + v);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  // posix_spawnp returns the error number instead of setting errno, hence rc in the message. A
  // program name without a slash is looked up in PATH.
  const int rc = ::posix_spawnp(&child->pid_, program.c_str(), &actions, nullptr, argv.data(), env);
  if (rc != 0) {
    child->pid_ = -1;  // the destructor must find no child to signal
    ::close(out[0]);
    ::close(err[0]);
    if (in[1] >= 0) ::close(in[1]);
    return {nullptr, Errno("cannot start " + program, rc)};
  }
  child->stdin_fd_ = in[1];
  // The thread keeps a plain pointer to the child. Moving the unique_ptr does not move the object,
  // and the destructor joins the thread through Stop and Reap.
  child->reader_ = std::thread([c = child.get(), o = out[0], e = err[0]] { c->ReadOutput(o, e); });
  return {std::move(child), Error()};
}

ChildProcess::~ChildProcess() {
  // Closing the input first gives a child that reads it the chance to end by itself.
  CloseStdin();
  Stop(SIGTERM);
}

void ChildProcess::CloseStdin() {
  // The exchange hands the descriptor to just one caller; later or concurrent ones get -1, so it
  // is not closed twice.
  int fd = stdin_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void ChildProcess::ReadOutput(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string pending[2];
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips entries with a negative descriptor, so a stream that has ended can stay in the
      // array while the other is read.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      // Each stream has its own unfinished line, so halves from the two never mix. Reading
      // "ab\ncd" completes "ab" and leaves "cd" for the next read.
      std::string& p = pending[i];
      p.append(buf, static_cast<size_t>(n));
      std::vector<std::string> complete;
      size_t start = 0;
      for (size_t nl; (nl = p.find('\n', start)) != std::string::npos; start = nl + 1) {
        complete.emplace_back(p, start, nl - start);
      }
      p.erase(0, start);
      MutexLock lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      for (auto& line : complete) lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  // Descriptors are still open here only when poll failed and broke the loop.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  MutexLock lock(mu_);
  // Text after the last newline counts as a line too. It is added under the same lock that marks
  // the output as ended, so no waiter sees the end without it.
  for (auto& p : pending) {
    if (!p.empty()) lines_.push_back(std::move(p));
  }
  output_open_ = false;
  changed_.notify_all();
}

int ChildProcess::Reap() {
  if (pid_ <= 0) return -1;  // never started
  // A second caller blocks here until the first has stored the status, then returns that instead
  // of waiting for the pid again.
  MutexLock reap(reap_mu_);
  {
    MutexLock lock(mu_);
    if (status_) return *status_;
  }
  int wait_status = 0;
  while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (reader_.joinable()) reader_.join();  // the output ends with the child (and its children)
  MutexLock lock(mu_);
  status_ = StatusOf(wait_status);
  return *status_;
}

int ChildProcess::Stop(int signal) {
  // Never signal without a child of our own: kill(-1, ...) would reach every process we may
  // signal, and kill(0, ...) our whole process group.
  if (pid_ <= 0) return -1;
  // A program may lose a signal that comes while it starts up (mosquitto does, between its
  // "running" line and its main loop): the signal is repeated until the output closes, and
  // after 5 s the child is killed.
  constexpr int kRepeats = 5;
  // Rounds 0 to 4 send the given signal and wait up to a second each; round 5 sends SIGKILL.
  for (int i = 0; i <= kRepeats; ++i) {
    {
      MutexLock reap(reap_mu_);
      MutexLock lock(mu_);
      if (status_) break;
      // Not yet reaped, so the pid still names our child.
      ::kill(pid_, i < kRepeats ? signal : SIGKILL);
      // The deadline is fixed before the loop because every piece of output wakes this wait and
      // would otherwise extend the second. The wait releases mu_, so the reader can go on, but
      // keeps reap_mu_, so nobody reaps the child meanwhile.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (output_open_) {
        if (changed_.wait_until(lock.Native(), until) == std::cv_status::timeout) break;
      }
      if (!output_open_) break;
    }
  }
  return Reap();
}

int ChildProcess::Wait() { return Reap(); }

std::vector<std::string> ChildProcess::Lines() const {
  MutexLock lock(mu_);
  return lines_;
}

size_t ChildProcess::LineCount() const {
  MutexLock lock(mu_);
  return lines_.size();
}

size_t ChildProcess::CountLines(std::string_view text, size_t from) const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (size_t i = from; i < lines_.size(); ++i)
    n += lines_[i].find(text) != std::string::npos ? 1 : 0;
  return n;
}

bool ChildProcess::WaitForLine(std::string_view text, std::chrono::milliseconds timeout,
                               size_t from) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  // i keeps its place across waits, so each line is searched once; this works because lines_ only
  // grows.
  for (size_t i = from;;) {
    for (; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return true;
    }
    // Checked after the search, so a last line that arrived together with the end of the output is
    // still found.
    if (!output_open_) return false;
    if (changed_.wait_until(lock.Native(), until) == std::cv_status::timeout) {
      // Lines may have come in between the deadline and getting mu_ back, so the new ones get a
      // last look.
      for (; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) return true;
      }
      return false;
    }
  }
}

bool ChildProcess::OutputOpen() const {
  MutexLock lock(mu_);
  return output_open_;
}

std::string ChildProcess::Out() const {
  MutexLock lock(mu_);
  return out_;
}

std::string ChildProcess::Err() const {
  MutexLock lock(mu_);
  return err_;
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& cwd) {
  // Even an empty env is a set value here, so the child inherits nothing but the sanitizer
  // options.
  auto started = ChildProcess::Start(program, args, ChildOptions{env, cwd});
  if (started.err) return ChildResult{-1, "", started.err.Text()};
  ChildResult result;
  // Wait also joins the reader, so Out and Err are complete when read next.
  result.status = started.value->Wait();
  result.out = started.value->Out();
  result.err = started.value->Err();
  return result;
}

}  // namespace tarnwell::testing
