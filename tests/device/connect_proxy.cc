#include "device/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

ConnectProxy::ConnectProxy() : server_([this](int fd) { Serve(fd); }) {}

// SOCKS5 without authentication: the greeting's first byte was read already. Returns the
// upstream socket, or -1 after answering a failure.
int ConnectProxy::ServeSocks5(int client, std::string* head) {
  auto need = [&](size_t n) {
    char buf[512];
    while (head->size() < n) {
      const ssize_t r = ::read(client, buf, sizeof(buf));
      if (r <= 0) return false;
      head->append(buf, static_cast<size_t>(r));
    }
    return true;
  };
  // Greeting: 05, number of methods, methods.
  if (!need(2) || !need(2 + static_cast<uint8_t>((*head)[1]))) return -1;
  head->erase(0, 2 + static_cast<uint8_t>((*head)[1]));
  if (!SendAll(client, "\x05\x00", 2)) return -1;
  // Request: 05 01 00 ATYP address port; only IPv4 addresses and names are served.
  if (!need(5)) return -1;
  std::string host;
  size_t end = 0;
  if ((*head)[3] == 0x01) {
    if (!need(10)) return -1;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, head->data() + 4, text, sizeof(text));
    host = text;
    end = 8;
  } else if ((*head)[3] == 0x03) {
    const size_t len = static_cast<uint8_t>((*head)[4]);
    if (!need(5 + len + 2)) return -1;
    host = head->substr(5, len);
    end = 5 + len;
  } else {
    SendAll(client, "\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    return -1;
  }
  const int port =
      (static_cast<uint8_t>((*head)[end]) << 8) | static_cast<uint8_t>((*head)[end + 1]);
  head->erase(0, end + 2);
  const std::string target = host + ":" + std::to_string(port);
  targets_.Add(target);
  const int upstream = Dial(target);
  if (upstream < 0) {
    SendAll(client, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // refused
    return -1;
  }
  if (!SendAll(client, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10)) {
    ::close(upstream);
    return -1;
  }
  return upstream;
}

void ConnectProxy::Serve(int client) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    const ssize_t n = ::read(client, buf, sizeof(buf));
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
    if (head[0] == 0x05) break;
  }
  int upstream = -1;
  size_t body = std::string::npos;  // where the tunnel's bytes start in head
  if (!head.empty() && head[0] == 0x05) {
    upstream = ServeSocks5(client, &head);
    body = 0;
  } else if (head.rfind("CONNECT ", 0) == 0) {
    const size_t end = head.find(' ', 8);
    const std::string target = head.substr(8, end - 8);
    targets_.Add(target);
    upstream = Dial(target);
    if (upstream >= 0) {
      static const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (SendAll(client, kOk, sizeof(kOk) - 1)) body = head.find("\r\n\r\n") + 4;
    } else {
      static const char kBad[] = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
      SendAll(client, kBad, sizeof(kBad) - 1);
    }
  }
  if (upstream >= 0) {
    server_.Track(upstream);
    bool open = body != std::string::npos;
    // Bytes that followed the request head belong to the tunnel.
    if (open && head.size() > body)
      open = SendAll(upstream, head.data() + body, head.size() - body);
    while (open) {
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        open = n > 0 && SendAll(fds[1 - i].fd, buf, static_cast<size_t>(n));
      }
    }
  }
  if (upstream >= 0) server_.Close(upstream);
}

std::vector<std::string> ConnectProxy::Targets() const { return targets_.Items(); }

bool ConnectProxy::WaitForTargets(size_t n, std::chrono::milliseconds timeout) const {
  return targets_.WaitForSize(n, timeout);
}

}  // namespace tarnwell::device::testing
