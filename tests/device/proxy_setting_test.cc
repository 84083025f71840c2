#include "device/proxy_setting.h"

#include <gtest/gtest.h>

namespace tarnwell::device {
namespace {

TEST(ProxySettingTest, ChoosesHttpProxiesAndHonoursExemptions) {
  struct Case {
    const char* all_proxy;
    const char* no_proxy;
    const char* host;
    const char* http_proxy;
    const char* unsupported;
  } cases[] = {
      {"", "", "10.0.0.7", "", ""},
      {"http://proxy:3128", "", "10.0.0.7", "http://proxy:3128", ""},
      {"HTTP://proxy:3128/", "", "plc.local", "http://proxy:3128", ""},
      {"http://user:secret@proxy:3128", "", "plc.local", "http://user:secret@proxy:3128", ""},
      {"proxy:3128", "", "plc.local", "http://proxy:3128", ""},
      {"socks5://proxy:1080", "", "plc.local", "", "socks5"},
      {"http://proxy:3128", "*", "plc.local", "", ""},
      {"http://proxy:3128", "other.com, plant.example", "plc.plant.example", "", ""},
      {"http://proxy:3128", ".plant.example", "plc.plant.example", "", ""},
      {"http://proxy:3128", "plant.example:1883", "PLANT.example", "", ""},
      {"http://proxy:3128", "ant.example", "plc.plant.example", "http://proxy:3128", ""},
      {"http://proxy:3128", "10.0.0.7", "10.0.0.7", "", ""},
  };
  for (const auto& c : cases) {
    ProxySetting got = ChooseProxy(c.all_proxy, c.no_proxy, c.host);
    EXPECT_EQ(got.http_proxy, c.http_proxy)
        << c.all_proxy << " / " << c.no_proxy << " / " << c.host;
    EXPECT_EQ(got.unsupported, c.unsupported) << c.all_proxy;
  }
}

}  // namespace
}  // namespace tarnwell::device
