// The dial against the in-process test gateway, plaintext and TLS (certificates made with
// openssl by the test fixture), and what a failed dial says.

#include "framework/rpc/gateway/client/dial.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/commands.h"
#include "connection_fixture.h"
#include "support/loopback_listener.h"
#include "support/test_certs.h"
#include "support/test_gateway.h"

namespace tarnwell::client::testing {
namespace {

using namespace std::chrono_literals;
using tarnwell::testing::TestCerts;

GatewayTls ServerTls(const TestCerts& certs, const std::string& cert, bool require_client) {
  return GatewayTls{.cert_chain = certs.Read(cert + ".pem"),
                    .private_key = certs.Read(cert + ".key"),
                    .client_ca = require_client ? certs.Read("ca.pem") : "",
                    .require_client_cert = require_client};
}

DialSettings ClientTls(const TestCerts& certs, const std::string& target, const std::string& ca,
                       const std::string& client) {
  DialSettings s{.target = target, .tls = true};
  s.files.ca_file = certs.Path(ca + ".pem");
  if (!client.empty()) {
    s.files.cert_file = certs.Path(client + ".pem");
    s.files.key_file = certs.Path(client + ".key");
  }
  return s;
}

// Each way a TLS connection to the gateway can go. A dial that fails says why, as far as the
// transport tells it.
TEST(DialTest, TlsConnectionsAreVerifiedAndFailuresSayWhy) {
  const TestCerts& certs = TestCerts::Get();
  ASSERT_TRUE(certs.Ok());
  struct Case {
    const char* name;
    std::string server_cert;  // "": a plaintext gateway
    bool require_client;
    std::string ca;
    std::string client;       // "": no certificate of the agent's own
    std::string server_name;  // "": the target's host
    std::string want;         // "": connected; otherwise a part of the error text
  } cases[] = {
      {"verified gateway", "server", false, "ca", "", "", ""},
      {"mutual authentication", "server", true, "ca", "client", "", ""},
      {"name given for the certificate", "server", false, "ca", "", "localhost", ""},
      {"gateway signed by an unknown authority", "server", false, "other-ca", "", "",
       "TLS handshake failed: unknown authority"},
      {"name mismatch", "server", false, "ca", "", "gateway.elsewhere.test",
       "TLS handshake failed: name mismatch"},
      {"expired gateway certificate", "expired", false, "ca", "", "",
       "TLS handshake failed: certificate expired"},
      {"certificate for another name", "elsewhere", false, "ca", "", "",
       "TLS handshake failed: name mismatch"},
      {"no client certificate where one is required", "server", true, "ca", "", "",
       "TLS handshake failed: closed by the gateway after the handshake: it may require a client "
       "certificate (none is set)"},
      {"client certificate of an unknown authority", "server", true, "ca", "stranger", "",
       "TLS handshake failed: closed by the gateway after the handshake: it may have refused the "
       "agent's certificate"},
      {"plaintext gateway", "", false, "ca", "", "", "TLS handshake failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = c.server_cert.empty()
                  ? TestGateway::Start()
                  : TestGateway::StartTls(ServerTls(certs, c.server_cert, c.require_client));
    ASSERT_NE(gw, nullptr);
    DialSettings s = ClientTls(certs, gw->Address(), c.ca, c.client);
    s.server_name = c.server_name;
    auto dialed = Dial(Context::Background(), s, 10s);
    if (c.want.empty()) {
      ASSERT_FALSE(dialed.err) << dialed.err;
      EXPECT_EQ(dialed.value->GetState(false), GRPC_CHANNEL_READY);
    } else {
      ASSERT_TRUE(dialed.err);
      EXPECT_NE(dialed.err.Text().find("failed to connect to " + gw->Address() + ": "),
                std::string::npos)
          << dialed.err;
      EXPECT_NE(dialed.err.Text().find(c.want), std::string::npos) << dialed.err;
    }
  }
}

TEST(DialTest, UnreadableFileFailsTheDialNamingIt) {
  const TestCerts& certs = TestCerts::Get();
  ASSERT_TRUE(certs.Ok());
  auto gw = TestGateway::StartTls(ServerTls(certs, "server", false));
  ASSERT_NE(gw, nullptr);
  DialSettings s = ClientTls(certs, gw->Address(), "ca", "");
  s.files.ca_file = certs.Path("missing-ca.pem");
  auto dialed = Dial(Context::Background(), s, 10s);
  ASSERT_TRUE(dialed.err);
  EXPECT_EQ(dialed.err.Text(), "failed to connect to " + gw->Address() + ": gateway-ca-file " +
                                   s.files.ca_file + ": No such file or directory");
}

TEST(DialTest, RefusedConnectionSaysSo) {
  std::string address;
  {
    auto gw = TestGateway::Start();
    ASSERT_NE(gw, nullptr);
    address = gw->Address();
  }
  auto dialed = Dial(Context::Background(), address, 10s);
  ASSERT_TRUE(dialed.err);
  EXPECT_EQ(dialed.err.Text(), "failed to connect to " + address + ": connection refused");
}

// A gateway that takes the connection and never answers: the dial gives up after its time-out,
// plaintext or TLS, and says so.
TEST(DialTest, SilentGatewayTimesOut) {
  int port = 0;
  const int fd = ListenOnLoopback(&port);
  ASSERT_GE(fd, 0);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  for (bool tls : {false, true}) {
    DialSettings s{.target = target, .tls = tls};
    auto dialed = Dial(Context::Background(), s, 300ms);
    ASSERT_TRUE(dialed.err) << tls;
    EXPECT_EQ(dialed.err.Text(),
              "failed to connect to " + target + ": timed out (context deadline exceeded)")
        << tls;
  }
  ::close(fd);
}

TEST(DialTest, LoopbackTargets) {
  struct Case {
    const char* target;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:9090", true},     {"127.8.0.3:1", true},
      {"localhost:9090", true},     {"[::1]:9090", true},
      {"dns:///localhost:1", true}, {"10.0.0.1:9090", false},
      {"[::2]:9090", false},        {"gateway.example:443", false},
      {"128.0.0.1:1", false},       {"localhost.evil.example:1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackTarget(c.target), c.loopback) << c.target;
}

// A Config larger than gRPC's usual 4 MiB limit arrives whole and the stream goes on.
TEST_F(GatewayClientTest, CommandsOverFourMebibytesArrive) {
  Connection conn(*gw_, agent_, main_ctx_);
  ASSERT_TRUE(gw_->WaitForStreams(1));
  gateway::AgentCommand cmd;
  auto* config = cmd.mutable_config();
  config->mutable_id()->set_thingid(3);
  (*config->mutable_value()->mutable_fields())["blob"].set_string_value(std::string(5 << 20, 'x'));
  ASSERT_GT(cmd.ByteSizeLong(), 4u << 20);
  ASSERT_TRUE(gw_->Push(cmd));
  ASSERT_TRUE(gw_->WaitForAcks(1));
  EXPECT_EQ(gw_->Acks()[0].status(), api::SUCCESS);
  ASSERT_TRUE(agent_->WaitForCalls(1));
  EXPECT_EQ(agent_->Calls(), std::vector<std::string>{"HandleConfiguration 3"});
  EXPECT_TRUE(gw_->StreamOpen());
  EXPECT_FALSE(conn.Returned(0s));
}

}  // namespace
}  // namespace tarnwell::client::testing
