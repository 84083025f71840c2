#pragma once
// SimBroker: a private mosquitto on a free loopback port, with its own configuration in
// a temporary directory, for the simulator tests. Started by the constructor (check
// Ok()), stopped by Stop() or the destructor; Restart() starts it again on its port.
// Not thread-safe: one test thread drives it.

#include <sys/types.h>

#include <string>

namespace tarnwell::testing {

class SimBroker {
 public:
  SimBroker();
  ~SimBroker();
  SimBroker(const SimBroker&) = delete;
  SimBroker& operator=(const SimBroker&) = delete;

  bool Ok() const { return pid_ > 0; }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Uri() const { return "tcp://" + Address(); }
  const std::string& Error() const { return error_; }

  void Stop();
  bool Restart();  // Stop, then start again on the same port

 private:
  bool Launch(bool new_port);

  std::string dir_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarnwell::testing
