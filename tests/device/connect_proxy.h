#pragma once
// ConnectProxy: a minimal HTTP CONNECT proxy on 127.0.0.1 for the proxy test.
//
// For each client it reads the request head, records its target ("host:port" of
// "CONNECT host:port HTTP/1.1"), opens a TCP connection to the target, answers
// "HTTP/1.1 200 Connection established" and then relays bytes both ways until either side
// closes. Thread-safe; the destructor closes everything.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/recorded.h"

namespace tarnwell::device::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int Port() const { return server_.Port(); }
  std::vector<std::string> Targets() const;
  bool WaitForTargets(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Serve(int client);

  Recorded<std::string> targets_;
  tarnwell::testing::LoopbackServer server_;  // last: its handlers use targets_
};

}  // namespace tarnwell::device::testing
