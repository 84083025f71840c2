#pragma once
// Http2Pinger: a client connection to a gRPC server on 127.0.0.1 that speaks just enough
// HTTP/2 to send keep-alive PING frames as fast as the test likes.
//
// gRPC's own client sends at most one ping a second, so a test of a server's ping policy
// through it has to let seconds pass. This connection sends the PINGs itself, back to back,
// and reads the server's answer to them: every PING acknowledged, or GOAWAY (a server that
// finds the pings too many says "too_many_pings" and closes). Nothing to wait out: the
// answer, whichever it is, is an event on the connection.
//
// Frames the server sends besides are read and dropped; its SETTINGS are acknowledged.
// Not thread-safe: one thread drives a pinger.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnwell {

class Http2Pinger {
 public:
  // What the server did with a batch of PINGs.
  struct Outcome {
    int acked = 0;             // PINGs of the batch acknowledged
    bool still_open = false;   // a PING sent after the batch was answered was answered too
    bool goaway = false;       // the server sent GOAWAY
    std::string goaway_debug;  // its debug text ("too_many_pings", ...)
    std::string error;         // the connection closed or failed, or the wait timed out
  };

  // Connects and sends the client preface and an empty SETTINGS frame. Null when the
  // connection fails (`error` says why).
  static std::unique_ptr<Http2Pinger> Connect(int port, std::string* error);
  ~Http2Pinger();
  Http2Pinger(const Http2Pinger&) = delete;
  Http2Pinger& operator=(const Http2Pinger&) = delete;

  // Opens a call of `path` ("/package.Service/Method") on stream 1 and leaves it open (no
  // message, no end of stream), so that the PINGs go on a connection with a call. False when
  // the HEADERS frame cannot be written.
  bool OpenCall(const std::string& path);
  // Sends one gRPC message (a serialized protobuf message) on the open call, which stays
  // open. False when the DATA frame cannot be written.
  bool SendMessage(const std::string& serialized);

  // Sends n PINGs back to back and reads until all are acknowledged; then sends one more
  // and reads until that is acknowledged too. Stops early when the server sends GOAWAY or
  // closes, or when `timeout` passes.
  Outcome Ping(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  explicit Http2Pinger(int fd) : fd_(fd) {}
  bool WriteFrame(int type, int flags, unsigned stream, const std::string& payload);
  void SendPings(int n);
  // Reads frames until the n PINGs from opaque number `first` on are acknowledged (true), or
  // GOAWAY, a close or the deadline ends the wait (false, `out` says which).
  bool AwaitAcks(std::uint64_t first, int n, std::chrono::steady_clock::time_point deadline,
                 int* acked, Outcome* out);

  const int fd_;
  std::uint64_t next_ping_ = 0;  // opaque data of the next PING
};

}  // namespace tarnwell
