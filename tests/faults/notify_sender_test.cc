// The sender of service manager notifications against real datagram sockets: the address forms
// it accepts, and a receiver that stops reading, which must never hold up the sending thread.
#include "framework/rpc/gateway/client/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tarnwell::client {
namespace {

namespace fs = std::filesystem;
using Outcome = NotifySender::Outcome;

// A bound datagram socket standing in for the service manager; it reads only when asked.
class Receiver {
 public:
  // abstract: an abstract name ("@..."), otherwise a path in a fresh temporary directory.
  explicit Receiver(bool abstract) {
    static int serial = 0;
    const std::string unique = std::to_string(getpid()) + "_" + std::to_string(++serial);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = 0;
    if (abstract) {
      address_ = "@tarnwell_notify_test_" + unique;
      std::memcpy(addr.sun_path + 1, address_.data() + 1, address_.size() - 1);
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    } else {
      std::string dir = (fs::temp_directory_path() / "tarnwell_notify_XXXXXX").string();
      if (mkdtemp(dir.data()) == nullptr) return;
      dir_ = dir;
      address_ = dir + "/notify";
      std::strncpy(addr.sun_path, address_.c_str(), sizeof addr.sun_path - 1);
      len = sizeof addr;
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Receiver() {
    if (fd_ >= 0) close(fd_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  bool Ok() const { return fd_ >= 0; }
  const std::string& Address() const { return address_; }
  // The next datagram, if one is queued (never waits).
  std::optional<std::string> Take() {
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  std::string address_, dir_;
};

TEST(NotifySenderTest, DeliversToAPathAndToAnAbstractName) {
  for (const bool abstract : {false, true}) {
    Receiver manager(abstract);
    ASSERT_TRUE(manager.Ok()) << manager.Address();
    NotifySender sender(manager.Address());
    for (const std::string message : {"READY=1", "STOPPING=1\nSTATUS=Stopping"}) {
      EXPECT_EQ(sender.Send(message), Outcome::kSent) << manager.Address();
      EXPECT_EQ(manager.Take(), message) << manager.Address();
    }
  }
}

TEST(NotifySenderTest, UnusableAddressesSendNothing) {
  Receiver existing(false);
  ASSERT_TRUE(existing.Ok());
  const struct {
    std::string address;
    Outcome outcome;
  } cases[] = {
      {"", Outcome::kNoSocket},
      {"@", Outcome::kNoSocket},
      {"notify", Outcome::kNoSocket},                      // relative
      {existing.Address().substr(1), Outcome::kNoSocket},  // relative as well
      {"/" + std::string(sizeof(sockaddr_un::sun_path), 'x'), Outcome::kNoSocket},  // too long
      {std::string("/run\0x", 6), Outcome::kNoSocket},
      {existing.Address() + ".gone", Outcome::kFailed},  // nothing bound there
      {"@tarnwell_notify_test_nobody_" + std::to_string(getpid()), Outcome::kFailed},
  };
  for (const auto& c : cases) {
    NotifySender sender(c.address);
    EXPECT_EQ(sender.Send("READY=1"), c.outcome) << c.address;
    EXPECT_EQ(sender.Dropped(), 0u) << c.address;
  }
}

// A service manager that stops reading: its queue fills, and from then on every message is
// dropped at once (the first drop logged, once) until it reads again.
TEST(NotifySenderTest, AFullSocketDropsMessagesInsteadOfBlocking) {
  auto log = logger::CaptureForTest(logger::Level::kDebug);
  for (const bool abstract : {false, true}) {
    Receiver manager(abstract);
    ASSERT_TRUE(manager.Ok());
    NotifySender sender(manager.Address());
    // The queue holds a few hundred small datagrams at most (net.unix.max_dgram_qlen and the
    // receive buffer); a blocking sender would never come back from the send after that.
    int sent = 0;
    Outcome outcome = Outcome::kSent;
    while (sent < 1000000 && (outcome = sender.Send("WATCHDOG=1")) == Outcome::kSent) ++sent;
    ASSERT_EQ(outcome, Outcome::kDropped) << "sent " << sent;
    ASSERT_GT(sent, 0);
    EXPECT_EQ(sender.Send("STATUS=Connected"), Outcome::kDropped);
    EXPECT_EQ(sender.Dropped(), 2u);

    // The manager reads again: what was queued arrives in order, the next message gets through.
    EXPECT_EQ(manager.Take(), "WATCHDOG=1");
    EXPECT_EQ(sender.Send("STATUS=Stopping"), Outcome::kSent);
    std::optional<std::string> last;
    for (int i = 0; i < sent; ++i) last = manager.Take();
    EXPECT_EQ(last, "STATUS=Stopping");
    EXPECT_EQ(manager.Take(), std::nullopt);
  }
  // One entry per sender, however many messages it dropped.
  EXPECT_EQ(log->Count({"Service manager notification dropped: its socket is full"}), 2u);
}

// The watchdog period comes from the service manager's two variables; anything it would not
// set, or a period meant for another process, means no watchdog.
TEST(WatchdogTimeoutTest, ReadsThePeriodMeantForThisProcess) {
  using std::chrono::microseconds;
  struct Case {
    const char* usec;
    const char* pid;
    long long want;  // microseconds; 0: no watchdog
  } cases[] = {
      {nullptr, nullptr, 0},
      {"200000", nullptr, 200000},
      {"200000", "4242", 200000},  // this process
      {"200000", "4243", 0},       // another process
      {"200000", "", 0},
      {"200000", "42x", 0},
      {"200000", "-4242", 0},
      {" 30000000", nullptr, 30000000},
      {"1", nullptr, 1},
      {"0", nullptr, 0},
      {"", nullptr, 0},
      {"12s", nullptr, 0},
      {"-5", nullptr, 0},
      {"0x10", nullptr, 0},
      {"18446744073709551615", nullptr, 0},  // infinity
      {"18446744073709551616", nullptr, 0},  // past 64 bits
      {"9223372036854775807", nullptr, 9223372036854775807LL},
      {"9223372036854775808", nullptr, 0},  // past what the period type holds
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WatchdogTimeoutOf(c.usec, c.pid, 4242), microseconds(c.want))
        << (c.usec ? c.usec : "(unset)") << " / " << (c.pid ? c.pid : "(unset)");
  }
}

}  // namespace
}  // namespace tarnwell::client
