#pragma once
// FakeBroker: a TCP server on 127.0.0.1 that plays a broker badly, for connection tests.
//
// Modes:
//   Silent          accepts TCP connections and reads the CONNECT, but never answers.
//   RefuseMqtt311   answers a CONNECT of MQTT 3.1.1 (level 4) with CONNACK return code 1
//                   (unacceptable protocol version) and closes; accepts MQTT 3.1 (level 3)
//                   and then answers PINGREQ and SUBSCRIBE like a broker, ignoring the rest.
// Every CONNECT received is recorded. Thread-safe; the destructor closes every connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::device::testing {

class FakeBroker {
 public:
  enum class Mode { Silent, RefuseMqtt311 };
  struct Connect {
    std::string protocol;  // "MQTT" or "MQIsdp"
    int level = 0;         // 4 or 3
    int flags = 0;         // connect flags (0x02: clean session)
    int keep_alive = 0;    // seconds
    std::string client_id;
  };

  explicit FakeBroker(Mode mode);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  int Port() const { return port_; }

  std::vector<Connect> Connects() const;
  bool WaitForConnects(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  const Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_fds_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mtx_;
  mutable std::condition_variable changed_;
  std::vector<Connect> connects_;     // guarded by mtx_
  std::vector<int> clients_;          // guarded by mtx_
  std::vector<std::thread> servers_;  // guarded by mtx_
  std::thread acceptor_;
};

}  // namespace tarnwell::device::testing
