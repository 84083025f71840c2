#pragma once
// AgentProcess: the agent binary running in the background for fault tests. Its standard
// output and error go to a file; the test sends it signals and collects its exit status.
// NotifySocket: an AF_UNIX datagram socket of the test's own, given to the agent as
// NOTIFY_SOCKET, which reads what the agent tells its service manager.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/kit/mutex.h"

namespace tarnwell::faults {

class AgentProcess {
 public:
  // Starts the binary with args; env entries are added to (or replace) the test's environment.
  AgentProcess(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~AgentProcess();  // SIGKILLs a process still running
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the process to end; its exit status (128 + signal when killed), nullopt after the
  // timeout (the process is left running).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Standard output and error so far.
  std::string Log() const;
  // Waits until the log contains text (the log is a file: it is read again every 20 ms).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_;
};

// Like the service manager, it reads the socket all the time (on a thread of its own): a
// datagram socket holds only a few unread messages, later ones are lost. Made with
// Reading::kNever, it never reads: a service manager that has stopped listening.
class NotifySocket {
 public:
  enum class Reading { kAlways, kNever };
  // Binds a fresh socket in a temporary directory and starts reading (unless told not to).
  explicit NotifySocket(Reading reading = Reading::kAlways);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Path() const { return path_; }
  // Messages received so far, each one datagram ("READY=1", "STATUS=...\n..." ...).
  std::vector<std::string> Messages();
  // Waits until a message equal to text or, with prefix, starting with it has arrived after the
  // one the previous WaitFor matched; returns it, or nullopt after the timeout.
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds timeout,
                                     bool prefix = false);
  // Number of messages equal to text.
  int Count(const std::string& text);

 private:
  void Read();

  int fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that ends the reader
  std::string dir_, path_;
  Mutex mtx_;
  std::condition_variable arrived_;
  std::vector<std::string> messages_ TARNWELL_GUARDED_BY(mtx_);
  size_t next_ = 0;  // where the next WaitFor looks from (test thread only)
  std::thread reader_;
};

}  // namespace tarnwell::faults
