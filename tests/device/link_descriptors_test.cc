// What a device link costs in descriptors: its socket, nothing more.

#include "device/link_descriptors.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_fixture.h"
#include "device/mqtt_link.h"

namespace tarnwell::device::testing {
namespace {

// The descriptors this process has open.
size_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  EXPECT_NE(dir, nullptr);
  if (dir == nullptr) return 0;
  size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own
}

using LinkDescriptorsTest = BrokerTest;

TEST_F(LinkDescriptorsTest, EachConnectedLinkHoldsOneDescriptorAndGivesItBackWhenGone) {
  MqttLink::Settings settings;
  settings.server_uri = broker_->Uri();
  settings.client_id = "warm-up";
  MqttLink warm_up(settings, {});  // the loop and its own descriptors exist from here on
  ASSERT_FALSE(warm_up.Open(kWait));
  const size_t before = OpenDescriptors();

  constexpr size_t kLinks = 8;
  std::vector<std::unique_ptr<MqttLink>> links;
  for (size_t i = 0; i < kLinks; ++i) {
    settings.client_id = "link-" + std::to_string(i);
    links.push_back(std::make_unique<MqttLink>(settings, MqttLink::Callbacks{}));
    ASSERT_FALSE(links.back()->Open(kWait)) << i;
  }
  EXPECT_EQ(OpenDescriptors() - before, kLinks);

  // Without the library's wake-up pair the links still exchange packets both ways.
  const Context bound = Context::WithTimeout(Context::Background(), kWait);
  std::promise<std::string> received;
  std::atomic<bool> first{true};
  auto subscribed = links[0]->Subscribe("fd/topic", 1, [&](const std::string&, std::string_view p) {
    if (first.exchange(false)) received.set_value(std::string(p));
    return true;
  });
  ASSERT_TRUE(links[0]->Wait(subscribed, bound));
  EXPECT_FALSE(subscribed->Outcome());
  auto published = links[1]->Publish("fd/topic", "x", 1);
  ASSERT_TRUE(links[1]->Wait(published, bound));
  EXPECT_FALSE(published->Outcome());
  auto payload = received.get_future();
  ASSERT_EQ(payload.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(payload.get(), "x");
  ASSERT_TRUE(broker_->WaitForLog("Received PUBACK from link-0", kWait));

  links.clear();
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(NoWakeupPairTest, RefusesSocketPairsOnlyToTheThreadInsideTheScope) {
  int fds[2] = {-1, -1};
  {
    const NoWakeupPair scope;
    errno = 0;
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), -1);
    EXPECT_EQ(errno, EMFILE);
    std::thread other([] {
      int pair[2] = {-1, -1};
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      ::close(pair[0]);
      ::close(pair[1]);
    });
    other.join();
  }
  // Outside it socketpair() is the usual one: a pair that carries a byte.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  char c = 'x';
  EXPECT_EQ(::write(fds[0], &c, 1), 1);
  c = 0;
  EXPECT_EQ(::read(fds[1], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tarnwell::device::testing
