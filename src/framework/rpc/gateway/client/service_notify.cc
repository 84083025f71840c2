#include "framework/rpc/gateway/client/service_notify.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "framework/logger/logger.h"

namespace tarnwell::client {

NotifySender::NotifySender(std::string_view address) {
  addr_.sun_family = AF_UNIX;
  const size_t room = sizeof addr_.sun_path;
  if (address.size() >= 2 && address.front() == '@' && address.size() <= room) {
    // An abstract name: a leading zero byte, then the name; its length is the address's length.
    addr_.sun_path[0] = '\0';
    std::memcpy(addr_.sun_path + 1, address.data() + 1, address.size() - 1);
    // "@ab" gives the offset of sun_path plus 3. The length must be exact, because trailing zero
    // bytes would count as part of an abstract name.
    addr_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  } else if (address.size() >= 2 && address.front() == '/' && address.size() < room &&
             address.find('\0') == std::string_view::npos) {
    // A path must be shorter than sun_path, since the closing zero takes a byte too; an abstract
    // name has none and may fill the array.
    std::memcpy(addr_.sun_path, address.data(), address.size());
    addr_.sun_path[address.size()] = '\0';
    addr_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  } else {
    return;
  }
  // If socket() fails, fd_ is -1 again and Send answers kNoSocket, as for an unusable address.
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

NotifySender::~NotifySender() {
  if (fd_ >= 0) close(fd_);
}

NotifySender::Outcome NotifySender::Send(std::string_view message) {
  if (fd_ < 0) return Outcome::kNoSocket;
  ssize_t n;
  do {
    n = sendto(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&addr_), addr_len_);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return Outcome::kSent;
  // Kept in a local because the logging below may change errno.
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    // exchange returns the old value, so of several threads dropping at once exactly one logs.
    if (!drop_logged_.exchange(true)) {
      logger::Debug("Service manager notification dropped: its socket is full", "message",
                    std::string(message));
    }
    return Outcome::kDropped;
  }
  if (!failure_logged_.exchange(true)) {
    logger::Debug("Service manager notification failed", "error",
                  std::error_code(err, std::system_category()).message());
  }
  return Outcome::kFailed;
}

void NotifyServiceManager(std::string_view state) {
  // Never destroyed: threads may still send while the program ends.
  static NotifySender* const kSender = [] {
    const char* address = std::getenv("NOTIFY_SOCKET");
    return new NotifySender(address != nullptr ? address : "");
  }();
  (void)kSender->Send(state);
}

namespace {

// A whole decimal number without sign, after optional blanks; nothing else may follow it.
std::optional<uint64_t> DecimalOf(const char* text) {
  std::string_view s(text);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // For an unsigned type from_chars accepts no sign, and it reports overflow in ec. "12x" parses
  // as 12 but stops before the x, so it is rejected too.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::chrono::microseconds WatchdogTimeoutOf(const char* usec, const char* pid, long self) {
  constexpr std::chrono::microseconds kNone{0};
  if (usec == nullptr) return kNone;
  const std::optional<uint64_t> period = DecimalOf(usec);
  // 0 stands for "not set" in the service manager's time values and 2^64 - 1 for "infinite";
  // that, and anything else the period type cannot hold, is no watchdog.
  if (!period || *period == 0 ||
      *period > static_cast<uint64_t>(std::chrono::microseconds::max().count())) {
    return kNone;
  }
  if (pid != nullptr) {
    const std::optional<uint64_t> target = DecimalOf(pid);
    // A pid that is no plain number counts as another process: no watchdog.
    if (!target || *target != static_cast<uint64_t>(self)) return kNone;  // not for us
  }
  // The range check above keeps this cast from turning negative.
  return std::chrono::microseconds{static_cast<std::chrono::microseconds::rep>(*period)};
}

std::chrono::microseconds WatchdogTimeout() {
  return WatchdogTimeoutOf(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"),
                           static_cast<long>(getpid()));
}

}  // namespace tarnwell::client
