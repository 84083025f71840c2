#pragma once
// FakeBroker: a TCP server on 127.0.0.1 that plays a broker badly, for connection and fault
// tests.
//
// Modes:
//   Silent          accepts TCP connections and reads the CONNECT, but never answers.
//   RefuseMqtt311   answers a CONNECT of MQTT 3.1.1 (level 4) with CONNACK return code 1
//                   (unacceptable protocol version) and closes; accepts MQTT 3.1 (level 3)
//                   and then acts as a broker that never acknowledges a publication.
//   NeverAckPublications
//                   accepts every CONNECT, answers PINGREQ, SUBSCRIBE (granting the QoS asked
//                   for) and UNSUBSCRIBE like a broker, and takes PUBLISH packets without ever
//                   acknowledging them: a QoS 1 publication stays under way for good.
//   IgnorePings     NeverAckPublications, but PINGREQ is never answered: a broker that froze
//                   with its connections still open.
//   IgnoreSubscriptions
//                   NeverAckPublications, but SUBSCRIBE is never answered.
// Every CONNECT, the topic of every PUBLISH and SUBSCRIBE, and the number of PINGREQs received
// are recorded. The broker listens on 127.0.0.1, or on ::1 when asked. Thread-safe; the
// destructor closes every connection.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/recorded.h"

namespace tarnwell::testing {

class FakeBroker {
 public:
  enum class Mode {
    kSilent,
    kRefuseMqtt311,
    kNeverAckPublications,
    kIgnorePings,
    kIgnoreSubscriptions
  };
  enum class Address { kV4, kV6 };
  struct Connect {
    std::string protocol;  // "MQTT" or "MQIsdp"
    int level = 0;         // 4 or 3
    int flags = 0;         // connect flags (0x02: clean session)
    int keep_alive = 0;    // seconds
    std::string client_id;
  };

  explicit FakeBroker(Mode mode, Address address = Address::kV4);
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  int Port() const { return server_.Port(); }

  std::vector<Connect> Connects() const;
  bool WaitForConnects(size_t n, std::chrono::milliseconds timeout) const;
  // Topics of the PUBLISH packets received, in arrival order.
  std::vector<std::string> Publications() const;
  bool WaitForPublications(size_t n, std::chrono::milliseconds timeout) const;
  // Topic filters of the SUBSCRIBE packets received, in arrival order (one entry per filter).
  std::vector<std::string> Subscriptions() const;
  bool WaitForSubscriptions(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForPings(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Serve(int fd);
  // Answers a connected client's packets as a broker would, but acknowledges no publication;
  // returns when the client disconnects or the connection ends.
  void Converse(int fd);

  const Mode mode_;
  Recorded<Connect> connects_;
  Recorded<std::string> publications_;
  Recorded<std::string> subscriptions_;
  Recorded<int> pings_;
  LoopbackServer server_;  // last: its handlers use the fields above
};

}  // namespace tarnwell::testing
