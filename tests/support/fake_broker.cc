#include "support/fake_broker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <optional>

namespace tarnwell::testing {

namespace {

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    // errno only means something when the result is negative; a result of 0 is the end of the
    // stream and counts as failure, even after some bytes were read.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test process.
    const ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// The upper four bits of header hold the packet type and the lower four its flags, hence the
// shifts by 4 where packets are told apart.
struct Packet {
  uint8_t header = 0;
  std::string body;
};

// One MQTT control packet: fixed header, remaining length, body.
std::optional<Packet> ReadPacket(int fd) {
  Packet p;
  if (!ReadFull(fd, &p.header, 1)) return std::nullopt;
  size_t length = 0;
  for (int shift = 0; shift < 28; shift += 7) {
    uint8_t b;
    if (!ReadFull(fd, &b, 1)) return std::nullopt;
    // Seven bits per byte, lowest group first, with the top bit announcing another byte. The bytes
    // 0xC1 0x02 give 0x41 + (2 << 7) = 65 + 256 = 321.
    length |= static_cast<size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  p.body.resize(length);
  if (length > 0 && !ReadFull(fd, p.body.data(), length)) return std::nullopt;
  return p;
}

uint16_t Be16(const std::string& s, size_t at) {
  // The cast to uint8_t comes first because a plain char of 0x80 or more may be negative and would
  // spread its sign over the high byte. The caller must make sure that at + 1 is inside the
  // string.
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

std::optional<FakeBroker::Connect> ParseConnect(const Packet& p) {
  if ((p.header >> 4) != 1 || p.body.size() < 2) return std::nullopt;
  FakeBroker::Connect c;
  size_t at = 0;
  const size_t name_len = Be16(p.body, at);
  at += 2;
  if (p.body.size() < at + name_len + 4) return std::nullopt;
  c.protocol = p.body.substr(at, name_len);
  at += name_len;
  c.level = static_cast<uint8_t>(p.body[at++]);
  c.flags = static_cast<uint8_t>(p.body[at++]);
  c.keep_alive = Be16(p.body, at);
  at += 2;
  if (p.body.size() >= at + 2) {
    const size_t id_len = Be16(p.body, at);
    c.client_id = p.body.substr(at + 2, id_len);
  }
  return c;
}

}  // namespace

FakeBroker::FakeBroker(Mode mode, Address address)
    : mode_(mode),
      server_([this](int fd) { Serve(fd); }, address == Address::kV6
                                                 ? LoopbackServer::Family::kIpv6
                                                 : LoopbackServer::Family::kIpv4) {}

void FakeBroker::Serve(int fd) {
  std::optional<Packet> first = ReadPacket(fd);
  std::optional<Connect> connect = first ? ParseConnect(*first) : std::nullopt;
  if (connect) {
    connects_.Add(*connect);
  }
  if (connect && mode_ == Mode::kRefuseMqtt311 && connect->level == 4) {
    WriteAll(fd, std::string("\x20\x02\x00\x01", 4));  // unacceptable protocol version
  } else if (connect && mode_ != Mode::kSilent) {
    WriteAll(fd, std::string("\x20\x02\x00\x00", 4));  // accepted, no session present
    Converse(fd);
  } else {
    // Silent: hold the connection open until the client gives up or we stop.
    char buf[256];
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
  }
}

void FakeBroker::Converse(int fd) {
  while (auto p = ReadPacket(fd)) {
    switch (p->header >> 4) {
      case 3: {  // PUBLISH: recorded, never acknowledged
        if (p->body.size() < 2) return;
        const size_t topic = Be16(p->body, 0);
        if (p->body.size() < 2 + topic) return;
        publications_.Add(p->body.substr(2, topic));
        break;
      }
      case 8: {  // SUBSCRIBE: packet id, then topic filters, each granted the QoS asked for
        if (p->body.size() < 2) return;
        std::string granted;
        for (size_t at = 2; at + 2 <= p->body.size();) {
          const size_t len = Be16(p->body, at);
          if (at + 2 + len > p->body.size()) return;
          subscriptions_.Add(p->body.substr(at + 2, len));
          at += 2 + len;
          if (at >= p->body.size()) return;
          granted += static_cast<char>(p->body[at++] & 0x03);
        }
        if (mode_ == Mode::kIgnoreSubscriptions) break;
        std::string ack;
        ack += '\x90';
        ack += static_cast<char>(2 + granted.size());
        ack += p->body.substr(0, 2);
        ack += granted;
        WriteAll(fd, ack);
        break;
      }
      case 10:  // UNSUBSCRIBE
        if (p->body.size() < 2) return;
        WriteAll(fd, std::string("\xb0\x02", 2) + p->body.substr(0, 2));
        break;
      case 12:  // PINGREQ
        pings_.Add(1);
        if (mode_ != Mode::kIgnorePings) WriteAll(fd, std::string("\xd0\x00", 2));
        break;
      case 14:  // DISCONNECT
        return;
      default:
        break;
    }
  }
}

std::vector<FakeBroker::Connect> FakeBroker::Connects() const { return connects_.Items(); }

bool FakeBroker::WaitForConnects(size_t n, std::chrono::milliseconds timeout) const {
  return connects_.WaitForSize(n, timeout);
}

std::vector<std::string> FakeBroker::Publications() const { return publications_.Items(); }

bool FakeBroker::WaitForPublications(size_t n, std::chrono::milliseconds timeout) const {
  return publications_.WaitForSize(n, timeout);
}

std::vector<std::string> FakeBroker::Subscriptions() const { return subscriptions_.Items(); }

bool FakeBroker::WaitForSubscriptions(size_t n, std::chrono::milliseconds timeout) const {
  return subscriptions_.WaitForSize(n, timeout);
}

bool FakeBroker::WaitForPings(size_t n, std::chrono::milliseconds timeout) const {
  return pings_.WaitForSize(n, timeout);
}

}  // namespace tarnwell::testing
