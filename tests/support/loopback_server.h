#pragma once
// LoopbackServer: a TCP server on 127.0.0.1 (or ::1) at a free port that serves each connection it
// accepts on a thread of its own, for fixtures that speak a protocol themselves.
//
// The handler gets the connected socket and returns when it is done with it; the server then
// closes it. Sockets a handler opens itself (an upstream connection) can be handed to Track,
// so that the destructor ends them too. The destructor shuts every tracked socket down (the
// handlers see end of file or an error and return), then joins the acceptor and every handler;
// it must run before anything the handler uses is destroyed, so an owner declares its server
// last. Thread-safe.

#include <functional>
#include <thread>
#include <vector>

#include "framework/kit/mutex.h"

namespace tarnwell::testing {

class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;
  enum class Family { kIpv4, kIpv6 };  // 127.0.0.1 or ::1

  // A failure to listen is a test failure (see ListenOnLoopback); the server then accepts
  // nothing and Port() is 0.
  explicit LoopbackServer(Handler serve, Family family = Family::kIpv4);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }

  // Ends fd together with the accepted sockets when the server stops (at once when it is
  // stopping already). The caller still closes it with Close.
  void Track(int fd);
  // Shuts fd down, closes it and forgets it.
  void Close(int fd);

 private:
  void AcceptLoop();

  // Constant after construction.
  const Handler serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_fds_[2] = {-1, -1};

  Mutex mtx_;
  bool stopping_ TARNWELL_GUARDED_BY(mtx_) = false;
  std::vector<int> sockets_ TARNWELL_GUARDED_BY(mtx_);  // open, accepted or tracked
  std::vector<std::thread> handlers_ TARNWELL_GUARDED_BY(mtx_);
  std::thread acceptor_;
};

}  // namespace tarnwell::testing
