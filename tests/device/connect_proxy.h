#pragma once
// ConnectProxy: a minimal HTTP CONNECT and SOCKS5 proxy on 127.0.0.1 for the proxy tests.
//
// For each client it reads the request (an HTTP CONNECT head, or a SOCKS5 greeting and request
// without authentication), records its target ("host:port"), opens a TCP connection to the
// target, answers "HTTP/1.1 200 Connection established" (or the SOCKS5 success) and then relays
// bytes both ways until either side closes. A target it cannot reach is answered with
// "HTTP/1.1 502 Bad Gateway" (or the SOCKS5 "connection refused"). Thread-safe; the destructor
// closes everything.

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
  int ServeSocks5(int client, std::string* head);

  Recorded<std::string> targets_;
  tarnwell::testing::LoopbackServer server_;  // last: its handlers use targets_
};

}  // namespace tarnwell::device::testing
