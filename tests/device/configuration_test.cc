#include "device/configuration.h"

#include <string>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "framework/wot/things/convert_config.h"

namespace tarnwell::device {
namespace {

gateway::Config FromJson(const std::string& json) {
  gateway::Config c;
  c.mutable_id()->set_thingid(7);
  // The text is cut to 80 characters because one case holds an address of 1 MiB.
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, c.mutable_value()).ok())
      << json.substr(0, 80);
  return c;
}

// A configuration whose port would wrap (P + 65536 connects to P) or whose address cannot
// name a broker is refused when it arrives, with a text that says what is wrong.
TEST(ConfigurationTest, PortAndAddressAreCheckedOnArrival) {
  struct Case {
    gateway::Config config;
    std::string err;  // empty: accepted
  };
  gateway::Config kindless = FromJson(R"({"endpoint":{}})");
  (*kindless.mutable_value()->mutable_fields())["endpoint"].Clear();  // a Value with no kind
  const std::string port_error =
      "invalid configuration: 'endpoint.port' must be an integer from 1 to 65535, not ";
  const Case cases[] = {
      {FromJson(R"({"endpoint":{"address":"10.0.0.7","port":1883}})"), ""},
      {FromJson(R"({"endpoint":{"address":"plc.local","port":1}})"), ""},
      {FromJson(R"({"endpoint":{"address":"::1","port":65535}})"), ""},
      {FromJson(R"({"endpoint":{"address":"10.0.0.7","port":0}})"), port_error + "0"},
      {FromJson(R"({"endpoint":{"address":"10.0.0.7","port":-1}})"), port_error + "-1"},
      {FromJson(R"({"endpoint":{"address":"10.0.0.7","port":70000}})"), port_error + "70000"},
      {FromJson(R"({"endpoint":{"address":"10.0.0.7","port":67419}})"), port_error + "67419"},
      {FromJson(R"({"endpoint":{"address":"10.0.0.7"}})"), port_error + "0"},
      {FromJson(R"({"endpoint":{"address":"10.0.0.7","port":1883.5}})"),
       "json: cannot unmarshal number 1883.5 into field endpoint.port of type int64"},
      {FromJson(R"({"endpoint":{"port":1883}})"),
       "invalid configuration: 'endpoint.address' must not be empty"},
      {FromJson(R"({"endpoint":{"address":"","port":1883}})"),
       "invalid configuration: 'endpoint.address' must not be empty"},
      {FromJson(R"({"endpoint":{"address":")" + std::string(1 << 20, 'a') + R"(","port":1883}})"),
       "invalid configuration: 'endpoint.address' is 1048576 bytes long, more than a host name can "
       "be (255)"},
      {FromJson(R"({"endpoint":{"address":"10.0.0.7 ","port":1883}})"),
       "invalid configuration: 'endpoint.address' must not contain blanks or control characters"},
      {kindless, "invalid configuration: 'endpoint.address' must not be empty"},
      {FromJson(R"({"endpoint":{"address":"a","port":8883,"tls":"yes"}})"),
       "json: cannot unmarshal string into field endpoint.tls of type bool"},
      {FromJson(R"({"endpoint":{"address":"a","port":1883,"password":"p"}})"),
       "invalid configuration: 'endpoint.password' needs 'endpoint.username'"},
      {FromJson(R"({"endpoint":{"address":"a","port":1883,"username":"u"}})"), ""},
  };
  for (const Case& c : cases) {
    Configuration record;
    Error err = things::ConvertConfig(&c.config, &record);
    EXPECT_EQ(err.Text(), c.err) << c.config.ShortDebugString().substr(0, 100);
  }
}

// TLS and the credentials are part of the endpoint: a change of any of them is a changed
// configuration, which makes the agent reconnect the device.
TEST(ConfigurationTest, TlsAndCredentialsAreReadAndCountAsTheEndpoint) {
  const gateway::Config full =
      FromJson(R"({"endpoint":{"address":"plc","port":8883,"TLS":true,"username":"agent",)"
               R"("password":"s3cret"}})");
  Configuration base;
  ASSERT_FALSE(things::ConvertConfig(&full, &base));
  EXPECT_TRUE(base.endpoint.tls);
  EXPECT_EQ(base.endpoint.username, "agent");
  EXPECT_EQ(base.endpoint.password, "s3cret");

  const gateway::Config bare = FromJson(R"({"endpoint":{"address":"plc","port":8883}})");
  Configuration plain;
  ASSERT_FALSE(things::ConvertConfig(&bare, &plain));
  EXPECT_FALSE(plain.endpoint.tls);
  EXPECT_TRUE(plain.endpoint.username.empty());

  for (auto change :
       {+[](Endpoint& e) { e.tls = false; }, +[](Endpoint& e) { e.username = "other"; },
        +[](Endpoint& e) { e.password = "rotated"; }}) {
    Configuration changed = base;
    change(changed.endpoint);
    EXPECT_FALSE(changed == base);
  }
  Configuration same = base;
  EXPECT_TRUE(same == base);
}

}  // namespace
}  // namespace tarnwell::device
