#include "device/paho_waker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <MQTTAsync.h>

#include "framework/kit/mutex.h"
#include "framework/kit/timer_service.h"

namespace tarnwell::device {

namespace {

using namespace std::chrono_literals;

// Connects usually take a few milliseconds: right after a hold is taken the receive thread is
// poked every millisecond. A connect that takes longer (a broker that is slow or does not answer)
// needs no such haste, so once the latest hold is older than kQuickFor the pokes slow down.
constexpr auto kQuickPokeInterval = 1ms;
constexpr auto kPokeInterval = 5ms;
constexpr auto kQuickFor = 100ms;

class Waker {
 public:
  static Waker& Instance() {
    static Waker* waker = new Waker();  // never destroyed: timers may still fire during exit
    return *waker;
  }

  // True when the pokes now run for this holder. Sets the waker up first when `setUp` (never on
  // one of Paho's threads: setting up waits for Paho's receive thread).
  bool Acquire(bool setUp) {
    if (setUp) std::call_once(once_, [this] { fd_.store(Setup()); });
    if (fd_.load() < 0) return false;
    MutexLock lk(mtx_);
    ++holders_;
    last_hold_ = std::chrono::steady_clock::now();
    if (!poking_) {
      poking_ = true;
      TimerService::Instance().After(kQuickPokeInterval, [this] { Poke(); });
    }
    return true;
  }

  void Release() {
    MutexLock lk(mtx_);
    --holders_;
  }

 private:
  void Poke() {
    MutexLock lk(mtx_);
    if (holders_ == 0) {
      poking_ = false;
      return;
    }
    static const unsigned char kPingResp[2] = {0xD0, 0x00};
    (void)!::send(fd_.load(), kPingResp, sizeof kPingResp, MSG_DONTWAIT | MSG_NOSIGNAL);
    const bool quick = std::chrono::steady_clock::now() - last_hold_ < kQuickFor;
    TimerService::Instance().After(quick ? kQuickPokeInterval : kPokeInterval, [this] { Poke(); });
  }

  // Connects the loopback client and returns our end of its socket, or -1.
  int Setup() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listener);
      return -1;
    }
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    int fd = -1;
    if (MQTTAsync_create(&client_, uri.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS) {
      client_ = nullptr;
      ::close(listener);
      return -1;
    }
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.cleansession = 1;
    options.keepAliveInterval = 0;
    if (MQTTAsync_connect(client_, &options) == MQTTASYNC_SUCCESS) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 5000) == 1) fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd >= 0) {
      // Read the CONNECT (whatever arrives first is enough) and accept it.
      unsigned char buf[512];
      pollfd q{fd, POLLIN, 0};
      static const unsigned char kConnAck[4] = {0x20, 0x02, 0x00, 0x00};
      bool connected = ::poll(&q, 1, 5000) == 1 && ::read(fd, buf, sizeof buf) > 0 &&
                       ::send(fd, kConnAck, sizeof kConnAck, MSG_NOSIGNAL) == sizeof kConnAck;
      // The client takes the CONNACK on its receive thread.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (connected && !MQTTAsync_isConnected(client_)) {
        if (std::chrono::steady_clock::now() >= deadline) connected = false;
        std::this_thread::sleep_for(kPokeInterval);
      }
      if (!connected) {
        ::close(fd);
        fd = -1;
      }
    }
    ::close(listener);
    return fd;
  }

  std::once_flag once_;
  MQTTAsync client_ = nullptr;  // written once, inside once_; kept for the process's life
  std::atomic<int> fd_{-1};     // our end of the loopback client's socket

  Mutex mtx_;
  int holders_ TARNWELL_GUARDED_BY(mtx_) = 0;
  bool poking_ TARNWELL_GUARDED_BY(mtx_) = false;  // a poke is scheduled
  std::chrono::steady_clock::time_point last_hold_ TARNWELL_GUARDED_BY(mtx_);
};

}  // namespace

PahoWaker::Hold::Hold(bool setUp) : active_(Waker::Instance().Acquire(setUp)) {}

PahoWaker::Hold::~Hold() {
  if (active_) Waker::Instance().Release();
}

}  // namespace tarnwell::device
