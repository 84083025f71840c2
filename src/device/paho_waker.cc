#include "device/paho_waker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <mqtt/async_client.h>

#include "framework/kit/mutex.h"
#include "framework/kit/timer_service.h"

namespace tarnwell::device {

namespace {

using namespace std::chrono_literals;

constexpr auto kPokeInterval = 5ms;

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
    if (!poking_) {
      poking_ = true;
      TimerService::Instance().After(kPokeInterval, [this] { Poke(); });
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
    TimerService::Instance().After(kPokeInterval, [this] { Poke(); });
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
    try {
      client_ = std::make_unique<mqtt::async_client>(uri, "", nullptr);
      auto options =
          mqtt::connect_options_builder().clean_session(true).keep_alive_interval(0s).finalize();
      mqtt::token_ptr tok = client_->connect(options);
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 5000) == 1) fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Read the CONNECT (whatever arrives first is enough) and accept it.
        unsigned char buf[512];
        pollfd q{fd, POLLIN, 0};
        static const unsigned char kConnAck[4] = {0x20, 0x02, 0x00, 0x00};
        if (::poll(&q, 1, 5000) != 1 || ::read(fd, buf, sizeof buf) <= 0 ||
            ::send(fd, kConnAck, sizeof kConnAck, MSG_NOSIGNAL) != sizeof kConnAck ||
            !tok->wait_for(std::chrono::milliseconds(10000)) || !client_->is_connected()) {
          ::close(fd);
          fd = -1;
        }
      }
    } catch (const std::exception&) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ::close(listener);
    return fd;
  }

  std::once_flag once_;
  std::unique_ptr<mqtt::async_client> client_;  // written once, inside once_
  std::atomic<int> fd_{-1};                     // our end of the loopback client's socket

  Mutex mtx_;
  int holders_ TARNWELL_GUARDED_BY(mtx_) = 0;
  bool poking_ TARNWELL_GUARDED_BY(mtx_) = false;  // a poke is scheduled
};

}  // namespace

PahoWaker::Hold::Hold(bool setUp) : active_(Waker::Instance().Acquire(setUp)) {}

PahoWaker::Hold::~Hold() {
  if (active_) Waker::Instance().Release();
}

}  // namespace tarnwell::device
