/*
 * Speaks HTTP/2 framing by hand over a blocking loopback socket. Connect sends the preface and
 * SETTINGS, OpenCall and SendMessage may then put a gRPC call on stream 1, and Ping sends numbered
 * PING frames and reads frames until their acknowledgements are in. Reading happens only inside
 * Ping, so whatever the server sent before stays in the socket until then. The counter next_ping_
 * runs on across calls, which lets each wait tell its own acknowledgements from older ones.
 */
#include "support/http2_pinger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarnwell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int kSettings = 4;
constexpr int kPing = 6;
constexpr int kGoAway = 7;
constexpr int kData = 0;
constexpr int kHeaders = 1;
constexpr int kAckFlag = 0x1;
constexpr int kEndHeadersFlag = 0x4;

// Writes the low `bytes` bytes of v, highest first: 300 in 3 bytes becomes 00 01 2c. Higher bits
// are dropped.
void PutBigEndian(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t GetBigEndian(const std::string& in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  // Without the cast a byte of 0x80 or more could be negative and would set all the higher bits of
  // v.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

bool SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly n bytes before the deadline; the error says why it could not.
bool ReadExact(int fd, std::size_t n, Clock::time_point deadline, std::string* out,
               std::string* error) {
  out->clear();
  char buf[4096];
  while (out->size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left is cut to whole milliseconds, so less than one counts as expired; this also
    // keeps a negative value, which means no limit, from reaching poll.
    if (left.count() <= 0) {
      *error = "no answer from the server in time";
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    // Not reported here: the next round finds the deadline passed and sets the error, or polls
    // again for what is left.
    if (ready == 0) continue;
    // Never asks for more than is missing, since bytes beyond n belong to the next frame and would
    // be lost with this buffer.
    const ssize_t got = ::read(fd, buf, std::min(sizeof(buf), n - out->size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *error = got == 0 ? "the server closed the connection"
                        : std::string("read: ") + std::strerror(errno);
      return false;
    }
    out->append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

// One HPACK "literal header field without indexing, new name" (names and values below 127
// bytes, no Huffman coding).
void PutLiteralHeader(std::string& out, const std::string& name, const std::string& value) {
  out += '\0';
  // A length below 127 fits in this single byte, whose top bit, left at 0, says that the text is
  // not Huffman coded.
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(value.size());
  out += value;
}

}  // namespace

std::unique_ptr<Http2Pinger> Http2Pinger::Connect(int port, std::string* error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  // From here on the object owns the descriptor, so the early returns below close it through the
  // destructor.
  std::unique_ptr<Http2Pinger> pinger(new Http2Pinger(fd));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    *error = "connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    return nullptr;
  }
  // sizeof counts the terminating zero, which must not go on the wire. The SETTINGS frame has to
  // be the first frame after the preface.
  if (!SendAll(fd, std::string(kPreface, sizeof(kPreface) - 1)) ||
      !pinger->WriteFrame(kSettings, 0, 0, "")) {
    *error = "cannot write the client preface";
    return nullptr;
  }
  return pinger;
}

Http2Pinger::~Http2Pinger() { ::close(fd_); }

bool Http2Pinger::WriteFrame(int type, int flags, unsigned stream, const std::string& payload) {
  std::string frame;
  // The frame header is 9 bytes: 3 of payload length, 1 of type, 1 of flags and 4 of stream
  // number, whose top bit is reserved and masked off below.
  PutBigEndian(frame, payload.size(), 3);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  PutBigEndian(frame, stream & 0x7fffffffu, 4);
  frame += payload;
  return SendAll(fd_, frame);
}

bool Http2Pinger::OpenCall(const std::string& path) {
  std::string block;
  PutLiteralHeader(block, ":method", "POST");
  PutLiteralHeader(block, ":scheme", "http");
  PutLiteralHeader(block, ":path", path);
  PutLiteralHeader(block, ":authority", "127.0.0.1");
  PutLiteralHeader(block, "content-type", "application/grpc");
  PutLiteralHeader(block, "te", "trailers");
  // END_HEADERS says the whole block is in this frame. The stream number is fixed, so a connection
  // carries one call.
  return WriteFrame(kHeaders, kEndHeadersFlag, 1, block);
}

bool Http2Pinger::SendMessage(const std::string& serialized) {
  std::string message(1, '\0');  // not compressed
  // gRPC puts 5 bytes before each message, the compression flag and a 4-byte length: a 7-byte
  // message makes a DATA payload of 12 bytes.
  PutBigEndian(message, serialized.size(), 4);
  message += serialized;
  return WriteFrame(kData, 0, 1, message);
}

Http2Pinger::Outcome Http2Pinger::Ping(int n, std::chrono::milliseconds timeout) {
  // One deadline covers the batch and the follow-up PING together, so a slow batch leaves less
  // time for the second wait.
  const auto deadline = Clock::now() + timeout;
  Outcome out;
  // Taken before SendPings advances the counter: with next_ping_ at 5 and n = 3, the batch is 5, 6
  // and 7 and the follow-up PING is 8.
  const std::uint64_t first = next_ping_;
  SendPings(n);
  int answered = 0;
  if (!AwaitAcks(first, n, deadline, &answered, &out)) return out;
  out.acked = answered;
  // The server may acknowledge a batch and only then give up on the connection: a PING sent
  // once the batch is answered comes after the server has dealt with all of it.
  const std::uint64_t last = next_ping_;
  SendPings(1);
  int follow_up = 0;
  out.still_open = AwaitAcks(last, 1, deadline, &follow_up, &out);
  return out;
}

void Http2Pinger::SendPings(int n) {
  for (int i = 0; i < n; ++i) {
    std::string opaque;
    PutBigEndian(opaque, next_ping_++, 8);
    if (!WriteFrame(kPing, 0, 0, opaque)) return;  // the server may have closed: read why
  }
}

bool Http2Pinger::AwaitAcks(std::uint64_t first, int n, Clock::time_point deadline, int* acked,
                            Outcome* out) {
  std::string header;
  std::string payload;
  while (*acked < n) {
    // Header first, then exactly the payload length it names. The payload is read for every type,
    // including those ignored below, because the next header starts right after it.
    if (!ReadExact(fd_, 9, deadline, &header, &out->error) ||
        !ReadExact(fd_, GetBigEndian(header, 0, 3), deadline, &payload, &out->error)) {
      return false;
    }
    const int type = static_cast<unsigned char>(header[3]);
    const int flags = static_cast<unsigned char>(header[4]);
    if (type == kSettings && (flags & kAckFlag) == 0) {
      WriteFrame(kSettings, kAckFlag, 0, "");
    } else if (type == kPing && payload.size() == 8) {
      if ((flags & kAckFlag) == 0) {
        // A PING is answered with the same 8 bytes, by which the sender recognises its answer.
        WriteFrame(kPing, kAckFlag, 0, payload);  // the server's own ping
      } else {
        const std::uint64_t opaque = GetBigEndian(payload, 0, 8);
        // Counts only numbers of this batch; a late acknowledgement from an earlier call that ran
        // out of time falls outside the range.
        if (opaque >= first && opaque < first + static_cast<std::uint64_t>(n)) ++*acked;
      }
    } else if (type == kGoAway) {
      out->goaway = true;
      // The first 8 bytes are the last stream number and the error code; the debug text, if there
      // is one, follows them.
      if (payload.size() > 8) out->goaway_debug = payload.substr(8);
      return false;
    }
  }
  return true;
}

}  // namespace tarnwell
