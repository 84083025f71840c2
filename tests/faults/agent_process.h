#pragma once
// AgentProcess: the agent binary running in the background for fault tests. Its standard
// output and error go to a file; the test sends it signals and collects its exit status.
// NotifySocket: an AF_UNIX datagram socket of the test's own, given to the agent as
// NOTIFY_SOCKET, which reads what the agent tells its service manager.
// UnackingBroker: an MQTT broker that lets clients connect and subscribe, takes their
// publications and never acknowledges one (a client's disconnect waits for them in vain).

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

// Speaks just enough MQTT 3.1.1 for a client to connect, subscribe, unsubscribe and keep its
// connection alive; PUBLISH packets are counted and left unanswered. Serves on a thread of its
// own until destroyed.
class UnackingBroker {
 public:
  UnackingBroker();  // listens on 127.0.0.1 at a free port
  ~UnackingBroker();
  UnackingBroker(const UnackingBroker&) = delete;
  UnackingBroker& operator=(const UnackingBroker&) = delete;

  int Port() const { return port_; }  // 0 when the listener could not be set up
  // Waits until at least n PUBLISH packets have arrived; false after the timeout.
  bool WaitForPublications(int n, std::chrono::milliseconds timeout);

 private:
  void Serve();
  // Answers the complete packets at the start of in (dropping them); false when the client
  // is to be disconnected.
  bool Answer(int fd, std::string& in);

  int fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::thread server_;
  Mutex mtx_;
  std::condition_variable published_;
  int publications_ TARNWELL_GUARDED_BY(mtx_) = 0;
};

}  // namespace tarnwell::faults
