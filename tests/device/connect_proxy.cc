/*
 * Runs one acceptor thread and one thread per client, all on blocking sockets. Open connections
 * are listed in sockets_ so that the destructor can shut them down and wake the threads blocked on
 * them; the acceptor is woken through a pipe instead. Targets are recorded before the dial, so
 * WaitForTargets also counts destinations that could not be reached.
 */
#include "device/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tarnwell::device::testing {

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE, which would end the test process.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int Dial(const std::string& target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ConnectProxy::ConnectProxy() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listen_fd_, 16);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // The bind asked for port 0, which lets the system pick a free port; getsockname has put that
  // port into addr.
  port_ = ntohs(addr.sin_port);
  if (::pipe(wake_fds_) != 0) wake_fds_[0] = wake_fds_[1] = -1;
  // Started last, because the thread uses the listening socket and the pipe.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  std::vector<std::thread> servers;
  {
    std::lock_guard lk(mtx_);
    // Set before the wake-up byte is written, so the acceptor finds it true when poll returns.
    stopping_ = true;
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake_fds_[1] >= 0) (void)::write(wake_fds_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard lk(mtx_);
    // The acceptor has ended, so no thread can be added any more. The joins happen without the
    // lock because Serve needs mtx_ to finish.
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
  ::close(listen_fd_);
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void ConnectProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    std::lock_guard lk(mtx_);
    if (stopping_) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    sockets_.push_back(fd);
    servers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ConnectProxy::Serve(int client) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    const ssize_t n = ::read(client, buf, sizeof(buf));
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  int upstream = -1;
  if (head.rfind("CONNECT ", 0) == 0) {
    const size_t end = head.find(' ', 8);
    const std::string target = head.substr(8, end - 8);
    {
      std::lock_guard lk(mtx_);
      targets_.push_back(target);
    }
    changed_.notify_all();
    upstream = Dial(target);
  }
  if (upstream >= 0) {
    {
      std::lock_guard lk(mtx_);
      sockets_.push_back(upstream);
    }
    static const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    bool open = SendAll(client, kOk, sizeof(kOk) - 1);
    // Bytes that followed the request head belong to the tunnel.
    const size_t body = head.find("\r\n\r\n") + 4;
    if (open && head.size() > body)
      open = SendAll(upstream, head.data() + body, head.size() - body);
    while (open) {
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        // Hang-ups and errors show up in revents too, without being asked for; the read then meets
        // the end of the stream or the error, which ends the relay.
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        open = n > 0 && SendAll(fds[1 - i].fd, buf, static_cast<size_t>(n));
      }
    }
  } else {
    static const char kBad[] = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    SendAll(client, kBad, sizeof(kBad) - 1);
  }
  std::lock_guard lk(mtx_);
  // Closing and removal share one lock, so the destructor cannot shut down a number that the
  // system has already given to another socket.
  for (int fd : {client, upstream}) {
    if (fd < 0) continue;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), fd), sockets_.end());
  }
}

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard lk(mtx_);
  return targets_;
}

bool ConnectProxy::WaitForTargets(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mtx_);
  // The count is checked before any waiting, so targets recorded earlier are included; false means
  // the time ran out with fewer than n.
  return changed_.wait_for(lk, timeout, [&] { return targets_.size() >= n; });
}

}  // namespace tarnwell::device::testing
