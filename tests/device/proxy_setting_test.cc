#include "device/proxy_setting.h"

#include <gtest/gtest.h>

namespace tarnwell::device {
namespace {

TEST(ProxySettingTest, ChoosesTheProxyAndHonoursExemptions) {
  struct Case {
    const char* all_proxy;
    const char* no_proxy;
    const char* host;
    const char* url;
    const char* unsupported;
  } cases[] = {
      {"", "", "10.0.0.7", "", ""},
      {"http://proxy:3128", "", "10.0.0.7", "http://proxy:3128", ""},
      {"HTTP://proxy:3128/", "", "plc.local", "http://proxy:3128", ""},
      {"http://user:secret@proxy:3128", "", "plc.local", "http://user:secret@proxy:3128", ""},
      {"proxy:3128", "", "plc.local", "http://proxy:3128", ""},
      {"socks5://proxy:1080", "", "plc.local", "socks5://proxy:1080", ""},
      {"SOCKS5h://u:p@proxy:1080/", "", "plc.local", "socks5h://u:p@proxy:1080", ""},
      // Chosen all the same, so that the connect fails instead of going around the proxy.
      {"socks4://proxy:1080", "", "plc.local", "socks4://proxy:1080", "socks4"},
      {"socks4://proxy:1080", "plc.local", "plc.local", "", ""},
      {"http://proxy:3128", "*", "plc.local", "", ""},
      {"http://proxy:3128", "other.com, plant.example", "plc.plant.example", "", ""},
      {"http://proxy:3128", ".plant.example", "plc.plant.example", "", ""},
      {"http://proxy:3128", "plant.example:1883", "PLANT.example", "", ""},
      {"http://proxy:3128", "ant.example", "plc.plant.example", "http://proxy:3128", ""},
      {"http://proxy:3128", "10.0.0.7", "10.0.0.7", "", ""},
  };
  for (const auto& c : cases) {
    ProxySetting got = ChooseProxy(c.all_proxy, c.no_proxy, c.host);
    EXPECT_EQ(got.url, c.url) << c.all_proxy << " / " << c.no_proxy << " / " << c.host;
    EXPECT_EQ(got.unsupported, c.unsupported) << c.all_proxy;
  }
}

}  // namespace
}  // namespace tarnwell::device
