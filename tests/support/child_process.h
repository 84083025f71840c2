#pragma once
// ChildProcess: a program running as a child of the test, its output read line by line.
//
// Start spawns the program (argv[0] is the program as given) with standard input on /dev/null
// (or a pipe, see ChildOptions) and standard output and error on pipes that a reader thread of the
// fixture drains, so the child never blocks on a full pipe. Lines of both streams are kept in
// arrival order (Lines); the two streams are also kept whole (Out, Err). Stop sends a signal and
// reaps the child; the destructor stops a child that still runs (SIGTERM). Waits block without
// polling until the condition holds, the output ends or the time-out passes.
//
// RunChild runs a program to its end and returns its exit status and output.
//
// Thread safety: every member may be called from any thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "framework/kit/mutex.h"

namespace tarnwell::testing {

struct ChildOptions {
  // The child's environment: nullopt inherits this process's; otherwise exactly these variables
  // plus the sanitizer options (TSAN_OPTIONS, ASAN_OPTIONS, ...) of this process.
  std::optional<std::map<std::string, std::string>> env;
  // The child's working directory; empty keeps this process's.
  std::string cwd;
  // Standard input on a pipe that stays open until CloseStdin (for a child that runs until
  // its input ends); otherwise /dev/null.
  bool stdin_pipe = false;
};

class ChildProcess {
 public:
  // Spawns the program; the error says why it could not (no such program, no pipe, ...).
  static Result<std::unique_ptr<ChildProcess>> Start(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Sends the signal unless the child has already been reaped, then waits for it to end and
  // for its output to close. The signal is sent again each second while the output stays
  // open (a signal that comes while a program starts up may be lost), SIGKILL after 5 s.
  // Returns the exit status (128 + signal number when killed).
  int Stop(int signal = SIGTERM);
  // Waits for the child to end by itself; the exit status as for Stop.
  int Wait();
  // Closes the child's standard input (with ChildOptions::stdin_pipe; otherwise nothing).
  void CloseStdin();

  // The output lines so far (both streams, in arrival order, without line ends).
  std::vector<std::string> Lines() const;
  size_t LineCount() const;
  // Lines from index `from` on that contain the text.
  size_t CountLines(std::string_view text, size_t from = 0) const;
  // Waits until a line from index `from` on contains the text; false after the time-out or
  // once the output has ended without such a line.
  bool WaitForLine(std::string_view text, std::chrono::milliseconds timeout, size_t from = 0) const;
  // True while the child's output is still open.
  bool OutputOpen() const;
  // The whole standard output / standard error so far.
  std::string Out() const;
  std::string Err() const;

 private:
  ChildProcess() = default;
  void ReadOutput(int out_fd, int err_fd);
  int Reap();

  pid_t pid_ = -1;  // constant after Start
  std::thread reader_;
  std::atomic<int> stdin_fd_{-1};  // the writing end of the child's input pipe; -1 once closed

  mutable Mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_ TARNWELL_GUARDED_BY(mu_);
  std::string out_ TARNWELL_GUARDED_BY(mu_);
  std::string err_ TARNWELL_GUARDED_BY(mu_);
  bool output_open_ TARNWELL_GUARDED_BY(mu_) = true;
  std::optional<int> status_ TARNWELL_GUARDED_BY(mu_);  // set once reaped

  Mutex reap_mu_;  // one reaper at a time; taken before mu_
};

struct ChildResult {
  int status = -1;  // exit status; 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

// Runs the program to its end. A program that cannot be started gives status -1 and the
// reason in err.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& cwd = "");

}  // namespace tarnwell::testing
