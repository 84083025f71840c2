#pragma once
// ConnectProxy: a minimal HTTP CONNECT proxy on 127.0.0.1 for the proxy test.
//
// For each client it reads the request head, records its target ("host:port" of
// "CONNECT host:port HTTP/1.1"), opens a TCP connection to the target, answers
// "HTTP/1.1 200 Connection established" and then relays bytes both ways until either side
// closes. Thread-safe; the destructor closes everything.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::device::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int Port() const { return port_; }
  std::vector<std::string> Targets() const;
  bool WaitForTargets(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void AcceptLoop();
  void Serve(int client);

  int listen_fd_ = -1;
  int port_ = 0;
  int wake_fds_[2] = {-1, -1};

  mutable std::mutex mtx_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;             // guarded by mtx_
  std::vector<std::string> targets_;  // guarded by mtx_
  std::vector<int> sockets_;          // guarded by mtx_: open client and upstream sockets
  std::vector<std::thread> servers_;  // guarded by mtx_
  std::thread acceptor_;
};

}  // namespace tarnwell::device::testing
