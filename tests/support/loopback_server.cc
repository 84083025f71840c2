#include "support/loopback_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "support/loopback_listener.h"

namespace tarnwell::testing {

LoopbackServer::LoopbackServer(Handler serve, Family family) : serve_(std::move(serve)) {
  listen_fd_ = family == Family::kIpv6 ? ListenOnIpv6Loopback(&port_) : ListenOnLoopback(&port_);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) wake_fds_[0] = wake_fds_[1] = -1;
  if (listen_fd_ >= 0 && wake_fds_[0] >= 0) acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    MutexLock lk(mtx_);
    stopping_ = true;
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake_fds_[1] >= 0) (void)!::write(wake_fds_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  // No handler starts after the acceptor has ended.
  std::vector<std::thread> handlers;
  {
    MutexLock lk(mtx_);
    handlers.swap(handlers_);
  }
  for (auto& t : handlers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void LoopbackServer::Track(int fd) {
  MutexLock lk(mtx_);
  sockets_.push_back(fd);
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void LoopbackServer::Close(int fd) {
  MutexLock lk(mtx_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), fd), sockets_.end());
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    MutexLock lk(mtx_);
    if (stopping_) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    sockets_.push_back(fd);
    handlers_.emplace_back([this, fd] {
      serve_(fd);
      Close(fd);
    });
  }
}

}  // namespace tarnwell::testing
