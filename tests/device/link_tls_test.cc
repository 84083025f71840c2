// The MQTT link over TLS and with credentials, against a real mosquitto (SecureBroker) and
// certificates made with openssl. Only MqttLink's settings are used, so these cases hold for any
// implementation of the link.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "device/link_tls_files.h"
#include "device/mqtt_link.h"
#include "device_fixture.h"
#include "secure_broker.h"
#include "support/test_certs.h"

namespace tarnwell::device::testing {
namespace {

using tarnwell::testing::TestCerts;

class LinkTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = logger::CaptureForTest(logger::Level::kDebug);
    ASSERT_TRUE(certs_.Ok());
    auto started = SecureBroker::Start(certs_);
    ASSERT_FALSE(started.err) << started.err;
    broker_ = std::move(started.value);
  }

  MqttLink::Settings Settings(SecureBroker::Listener l, bool tls) const {
    MqttLink::Settings s;
    s.server_uri = "tcp://127.0.0.1:" + std::to_string(broker_->Port(l));
    s.client_id = "tls-link-test";
    s.tls = tls;
    if (tls) s.ca_file = certs_.Path("ca.pem");
    s.connect_timeout = 5s;
    return s;
  }

  const TestCerts& certs_ = TestCerts::Get();
  std::shared_ptr<logger::Capture> log_;
  std::unique_ptr<SecureBroker> broker_;
};

// Which connections the broker lets in: certificates verified (authority, expiry, name), a
// client certificate where one is required, the user name and password where they are.
TEST_F(LinkTlsTest, ConnectsOnlyWithWhatTheBrokerRequires) {
  using L = SecureBroker;
  struct Case {
    const char* name;
    SecureBroker::Listener listener;
    bool tls;
    std::string ca;      // with tls: the CA file's name; "" for the default
    std::string client;  // the client certificate's name; "": none
    std::string user, password;
    bool connects;
  } cases[] = {
      {"verified broker", L::kTls, true, "ca", "", "", "", true},
      {"unknown authority", L::kTls, true, "other-ca", "", "", "", false},
      {"expired certificate", L::kExpired, true, "ca", "", "", "", false},
      {"certificate for another name", L::kElsewhere, true, "ca", "", "", "", false},
      {"plaintext to a TLS listener", L::kTls, false, "", "", "", "", false},
      {"client certificate given", L::kMutualTls, true, "ca", "client", "", "", true},
      {"client certificate missing", L::kMutualTls, true, "ca", "", "", "", false},
      {"client certificate of another authority", L::kMutualTls, true, "ca", "stranger", "", "",
       false},
      {"user and password", L::kPasswordOnly, false, "", "", L::kUser, L::kSecret, true},
      {"wrong password", L::kPasswordOnly, false, "", "", L::kUser, "guess", false},
      {"no credentials", L::kPasswordOnly, false, "", "", "", "", false},
      {"TLS and password", L::kTlsPassword, true, "ca", "", L::kUser, L::kSecret, true},
      {"TLS without password", L::kTlsPassword, true, "ca", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MqttLink::Settings s = Settings(c.listener, c.tls);
    if (c.tls) s.ca_file = certs_.Path(c.ca + ".pem");
    if (!c.client.empty()) {
      s.cert_file = certs_.Path(c.client + ".pem");
      s.key_file = certs_.Path(c.client + ".key");
    }
    s.username = c.user;
    s.password = c.password;
    MqttLink link(s, {});
    const Error err = link.Open(10s);
    if (c.connects) {
      EXPECT_FALSE(err) << err << "\n" << broker_->Log();
      EXPECT_TRUE(link.IsUp());
    } else {
      EXPECT_TRUE(err);
      EXPECT_FALSE(link.IsUp());
    }
  }
}

// Messages go both ways over a TLS link with credentials.
TEST_F(LinkTlsTest, RelaysOverTlsWithCredentials) {
  MqttLink::Settings s = Settings(SecureBroker::kTlsPassword, true);
  s.username = SecureBroker::kUser;
  s.password = SecureBroker::kSecret;
  std::mutex mtx;
  std::condition_variable arrived;
  std::string got;
  MqttLink link(s, {});
  ASSERT_FALSE(link.Open(10s));
  auto sub = link.Subscribe("mn/data", 1, [&](const std::string&, std::string_view payload) {
    std::lock_guard lk(mtx);
    got = payload;
    arrived.notify_all();
    return true;
  });
  ASSERT_TRUE(sub);
  ASSERT_TRUE(link.Wait(sub, Context::WithTimeout(Context::Background(), kWait)));
  ASSERT_FALSE(sub->Outcome());
  ASSERT_TRUE(link.Publish("mn/data", R"({"t":1})", 1));
  std::unique_lock lk(mtx);
  ASSERT_TRUE(arrived.wait_for(lk, kWait, [&] { return !got.empty(); }));
  EXPECT_EQ(got, R"({"t":1})");
}

// A device whose endpoint asks for TLS and credentials connects with the agent's device files,
// and its password reaches no log line.
TEST_F(LinkTlsTest, DeviceConnectsWithItsEndpointsTlsAndCredentials) {
  SetLinkTlsFiles({certs_.Path("ca.pem"), certs_.Path("client.pem"), certs_.Path("client.key")});
  struct ResetFiles {
    ~ResetFiles() { SetLinkTlsFiles({}); }
  } reset;
  auto service = std::make_shared<RecordingService>();
  Context agent_ctx = Context::WithCancel(Context::Background());
  api::ID thing;
  thing.set_thingid(41);
  auto device = New(thing, agent_ctx, service, FastTimings());
  gateway::Config config = MakeConfig(41, "localhost", broker_->Port(SecureBroker::kTlsPassword));
  auto& endpoint = *(*config.mutable_value()->mutable_fields())["endpoint"]
                        .mutable_struct_value()
                        ->mutable_fields();
  endpoint["tls"].set_bool_value(true);
  endpoint["username"].set_string_value(SecureBroker::kUser);
  endpoint["password"].set_string_value(SecureBroker::kSecret);
  ASSERT_TRUE(device->SaveConfiguration(config).value);
  ASSERT_FALSE(device->Connect()) << broker_->Log();
  EXPECT_TRUE(device->IsConnected());
  EXPECT_TRUE(service->WaitForState("online", "MQTT connection established", kWait));

  // The same endpoint without the password is refused by the broker.
  endpoint.erase("password");
  device->Disconnect();
  ASSERT_TRUE(device->SaveConfiguration(config).value);  // a change of the endpoint
  EXPECT_TRUE(device->Connect());
  EXPECT_FALSE(device->IsConnected());
  device->Disconnect();
  agent_ctx.Cancel();

  for (const std::string& line : log_->Lines()) {
    EXPECT_EQ(line.find(SecureBroker::kSecret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tarnwell::device::testing
