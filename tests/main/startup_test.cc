// Start-up in the test process, with the environment, the documentation and the hand-over
// replaced, to see which settings reach the supervisor.
#include "main/startup.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir_test.h"
#include "support/test_certs.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class StartupTest : public tarnwell::testing::TempDirTest {
 protected:
  int Run(const std::vector<std::string>& args) {
    StartupOptions o;
    o.out = &out_;
    o.err = &err_;
    o.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    o.show_user_docs = [this] {
      ++docs_shown_;
      return docs_error_;
    };
    o.run = [this](const settings::AgentConfig& c) {
      handed_over_ = c;
      return 0;
    };
    return RunStartup(args, o);
  }
  // Starts with an id, a token, `extra` and the environment `env`; the configuration handed
  // over (a test failure when none is).
  const settings::AgentConfig& HandedOver(const std::vector<std::string>& extra,
                                          const std::map<std::string, std::string>& env) {
    env_ = env;
    std::vector<std::string> args = {"--id", "1", "--token", "t"};
    args.insert(args.end(), extra.begin(), extra.end());
    handed_over_.reset();
    EXPECT_EQ(Run(args), 0) << err_.str() << ::testing::PrintToString(args);
    if (!handed_over_) {
      ADD_FAILURE() << "nothing handed over for " << ::testing::PrintToString(args);
      handed_over_.emplace();
    }
    return *handed_over_;
  }
  std::map<std::string, std::string> env_;
  std::ostringstream out_, err_;
  int docs_shown_ = 0;
  Error docs_error_;
  std::optional<settings::AgentConfig> handed_over_;
};

TEST_F(StartupTest, IdAndTokenAloneUseTheDefaultGatewayAndType) {
  ASSERT_EQ(Run({"--id", "7", "--token", "t"}), 0) << err_.str();
  ASSERT_TRUE(handed_over_);
  EXPECT_EQ(handed_over_->id, "7");
  EXPECT_EQ(handed_over_->token, "t");
  EXPECT_EQ(handed_over_->gateway, "127.0.0.1:9090");
  EXPECT_EQ(handed_over_->type, "osrik.tarnwell");
  EXPECT_FALSE(handed_over_->debug);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(StartupTest, FlagWinsOverEnvironmentWhichWinsOverTheFile) {
  std::string file =
      Write("agent.json", R"({"id": "file", "token": "file", "gateway": "file:1", "debug": true})");
  // The file sets four values, the environment two and the flag one, so each layer shows through:
  // id comes from the flag, token from the environment, gateway and debug from the file.
  env_ = {{"TARNWELL_ID", "env"}, {"TARNWELL_TOKEN", "env"}};
  ASSERT_EQ(Run({"--config-file=" + file, "--id=flag"}), 0) << err_.str();
  ASSERT_TRUE(handed_over_);
  EXPECT_EQ(handed_over_->id, "flag");
  EXPECT_EQ(handed_over_->token, "env");
  EXPECT_EQ(handed_over_->gateway, "file:1");
  EXPECT_TRUE(handed_over_->debug);
}

TEST_F(StartupTest, EmptyEnvironmentVariablesAreIgnored) {
  env_ = {{"TARNWELL_GATEWAY", ""}, {"TARNWELL_ID", ""}};
  ASSERT_EQ(Run({"--id", "1", "--token", "t"}), 0) << err_.str();
  EXPECT_EQ(handed_over_->gateway, "127.0.0.1:9090");
}

// A separate word after the flag is not its value, so "--debug false" still turns debugging on,
// while "--debug=false" turns it off even when the environment says true.
TEST_F(StartupTest, DebugFlagTakesAValueOnlyAfterEquals) {
  struct Case {
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    bool want;
  } cases[] = {
      {{"--debug"}, {}, true},
      {{"--debug", "false"}, {}, true},
      {{"--debug=false"}, {}, false},
      {{"--debug=false"}, {{"TARNWELL_DEBUG", "true"}}, false},
      {{}, {{"TARNWELL_DEBUG", "1"}}, true},
      {{}, {}, false},
  };
  for (const auto& c : cases) {
    env_ = c.env;
    // Clears the previous case's settings so that they cannot be mistaken for this one's.
    handed_over_.reset();
    std::vector<std::string> args = {"--id", "1", "--token", "t"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(Run(args), 0) << ::testing::PrintToString(args) << err_.str();
    EXPECT_EQ(handed_over_->debug, c.want) << ::testing::PrintToString(args);
  }
}

TEST_F(StartupTest, UserDocsAreShownInsteadOfTheBanner) {
  // The documentation takes precedence over the version flag, and the missing token does not
  // matter, since no settings are handed over.
  EXPECT_EQ(Run({"--user-docs", "--version", "--id", "1"}), 0);
  EXPECT_EQ(docs_shown_, 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(handed_over_);

  // The variable name keeps the hyphen of the flag name. It works without any argument, and the
  // counter reaches 2 because it still includes the first run.
  env_ = {{"TARNWELL_USER-DOCS", "true"}};
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(docs_shown_, 2);
}

TEST_F(StartupTest, PagerErrorIsFatal) {
  docs_error_ = Error("inappropriate ioctl for device");
  EXPECT_EQ(Run({"--user-docs"}), 1);
  // MatchesRegex has to match the whole text, so the error output is exactly this one time-stamped
  // line.
  EXPECT_THAT(err_.str(), ::testing::MatchesRegex(
                              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                              "error displaying documentation: inappropriate ioctl for device\n"));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(StartupTest, ControllerSettingsNeedTheKeyInTheFile) {
  // The variable alone has no effect. Once the file contains the key, the variable's value
  // replaces the file's "file-ctl", while the secret, which has no variable here, comes from the
  // file.
  env_ = {{"TARNWELL_CONTROLLER-ID", "env-ctl"}};
  ASSERT_EQ(Run({"--id", "1", "--token", "t"}), 0) << err_.str();
  EXPECT_EQ(handed_over_->controller_id, "");

  std::string file = Write("agent.yaml", "controller-id: file-ctl\ncontroller-secret: s\n");
  ASSERT_EQ(Run({"--id", "1", "--token", "t", "--config-file", file}), 0) << err_.str();
  EXPECT_EQ(handed_over_->controller_id, "env-ctl");
  EXPECT_EQ(handed_over_->controller_secret, "s");
}

// The TLS settings from flags, the environment (also with underscores) and the file; files that
// cannot serve stop the start with status 1, naming the setting and the file.
TEST_F(StartupTest, TlsSettingsAreReadAndTheirFilesCheckedAtStart) {
  const testing::TestCerts& certs = testing::TestCerts::Get();
  ASSERT_TRUE(certs.Ok());
  const std::string ca = certs.Path("ca.pem"), cert = certs.Path("client.pem"),
                    key = certs.Path("client.key");
  const std::string missing = dir_ + "/missing.pem";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string file;  // the configuration file's text, when there is one
    std::string err;   // "": accepted
  } cases[] = {
      {"flags",
       {"--gateway-tls", "--gateway-ca-file", ca, "--gateway-cert-file", cert, "--gateway-key-file",
        key, "--gateway-server-name", "gw.test"},
       {},
       "",
       ""},
      {"environment with underscores",
       {},
       {{"TARNWELL_GATEWAY_TLS", "true"},
        {"TARNWELL_GATEWAY_CA_FILE", ca},
        {"TARNWELL_GATEWAY-CERT-FILE", cert},
        {"TARNWELL_GATEWAY_KEY_FILE", key},
        {"TARNWELL_GATEWAY_SERVER_NAME", "gw.test"}},
       "",
       ""},
      {"file",
       {},
       {},
       "gateway-tls: true\ngateway-ca-file: " + ca + "\ngateway-cert-file: " + cert +
           "\ngateway-key-file: " + key + "\ngateway-server-name: gw.test\n",
       ""},
      {"missing CA file",
       {"--gateway-tls", "--gateway-ca-file", missing},
       {},
       "",
       "gateway-ca-file " + missing + ": No such file or directory"},
      {"CA file without a certificate",
       {"--gateway-tls", "--gateway-ca-file", key},
       {},
       "",
       "gateway-ca-file " + key + ": no PEM certificate in it"},
      {"certificate without key",
       {"--gateway-tls", "--gateway-cert-file", cert},
       {},
       "",
       "gateway-cert-file and gateway-key-file must be given together"},
      {"key of another certificate",
       {"--gateway-tls", "--gateway-cert-file", cert, "--gateway-key-file",
        certs.Path("server.key")},
       {},
       "",
       "gateway-key-file " + certs.Path("server.key") +
           ": not the key of the certificate in gateway-cert-file " + cert},
      {"certificate given as the key",
       {"--gateway-tls", "--gateway-cert-file", cert, "--gateway-key-file", cert},
       {},
       "",
       "gateway-key-file " + cert +
           ": no unencrypted PEM private key in it (a key protected by a pass phrase is not "
           "supported)"},
      {"gateway files without TLS",
       {"--gateway-ca-file", ca},
       {},
       "",
       "gateway-ca-file is set but gateway-tls is off"},
      {"TLS setting that is no boolean",
       {},
       {{"TARNWELL_GATEWAY_TLS", "yes"}},
       "",
       "cannot parse 'gateway-tls' as bool"},
      {"device key without certificate",
       {"--device-key-file", key},
       {},
       "",
       "device-cert-file and device-key-file must be given together"},
      {"missing device CA",
       {},
       {{"TARNWELL_DEVICE_CA_FILE", missing}},
       "",
       "device-ca-file " + missing + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handed_over_.reset();
    err_.str("");
    env_ = c.env;
    std::vector<std::string> args = {"--id", "1", "--token", "t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The file is named in the environment, with the underscore form of the name.
    if (!c.file.empty()) env_["TARNWELL_CONFIG_FILE"] = Write("agent.yaml", c.file);
    const int status = Run(args);
    if (c.err.empty()) {
      ASSERT_EQ(status, 0) << err_.str();
      ASSERT_TRUE(handed_over_);
      EXPECT_TRUE(handed_over_->gateway_tls);
      EXPECT_EQ(handed_over_->gateway_files, (settings::TlsFiles{ca, cert, key}));
      EXPECT_EQ(handed_over_->gateway_server_name, "gw.test");
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_FALSE(handed_over_);
      EXPECT_THAT(err_.str(), HasSubstr("agent configuration error: " + c.err));
    }
    // Nothing of a key file ever appears in a message.
    EXPECT_THAT(err_.str(), ::testing::Not(HasSubstr("PRIVATE KEY")));
  }
}

TEST_F(StartupTest, DeviceTlsFilesAreHandedOver) {
  const testing::TestCerts& certs = testing::TestCerts::Get();
  ASSERT_TRUE(certs.Ok());
  ASSERT_EQ(Run({"--id", "1", "--token", "t", "--device-ca-file", certs.Path("ca.pem"),
                 "--device-cert-file", certs.Path("client.pem"), "--device-key-file",
                 certs.Path("client.key")}),
            0)
      << err_.str();
  EXPECT_EQ(handed_over_->device_files,
            (settings::TlsFiles{certs.Path("ca.pem"), certs.Path("client.pem"),
                                certs.Path("client.key")}));
  EXPECT_FALSE(handed_over_->gateway_tls);
  EXPECT_EQ(handed_over_->config_file, "");
  std::string file = Write("agent.yaml", "debug: false\n");
  ASSERT_EQ(Run({"--id", "1", "--token", "t", "--config-file", file}), 0) << err_.str();
  EXPECT_EQ(handed_over_->config_file, file);
}

TEST_F(StartupTest, MetricsAddressFromFlagEnvironmentOrFileAndOffByDefault) {
  const std::string file = Write("agent.yaml", "metrics-address: 127.0.0.1:9300\n");
  struct Case {
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {{}, {}, ""},
      {{"--config-file", file}, {}, "127.0.0.1:9300"},
      {{"--config-file", file}, {{"TARNWELL_METRICS-ADDRESS", "127.0.0.1:9301"}}, "127.0.0.1:9301"},
      {{"--metrics-address", "[::1]:9302"},
       {{"TARNWELL_METRICS-ADDRESS", "127.0.0.1:9301"}},
       "[::1]:9302"},
      {{"--metrics-address=127.0.0.1:0"}, {}, "127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HandedOver(c.extra, c.env).metrics_address, c.want)
        << ::testing::PrintToString(c.extra);
  }
}

TEST_F(StartupTest, PersistentSessionsFromFlagEnvironmentOrFileAndOffByDefault) {
  const std::string file = Write("agent.yaml", "persistent-sessions: true\n");
  struct Case {
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    bool want;
  } cases[] = {
      {{}, {}, false},
      {{"--config-file", file}, {}, true},
      {{"--config-file", file}, {{"TARNWELL_PERSISTENT-SESSIONS", "false"}}, false},
      {{}, {{"TARNWELL_PERSISTENT_SESSIONS", "true"}}, true},
      {{"--persistent-sessions"}, {}, true},
      {{"--persistent-sessions=false"}, {{"TARNWELL_PERSISTENT-SESSIONS", "true"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HandedOver(c.extra, c.env).persistent_sessions, c.want)
        << ::testing::PrintToString(c.extra);
  }
  env_ = {{"TARNWELL_PERSISTENT-SESSIONS", "maybe"}};
  EXPECT_EQ(Run({"--id", "1", "--token", "t"}), 1);
  EXPECT_NE(err_.str().find("cannot parse 'persistent-sessions' as bool"), std::string::npos)
      << err_.str();
}

TEST_F(StartupTest, NothingIsHandedOverAfterAnError) {
  EXPECT_EQ(Run({"--token", "t"}), 1);
  EXPECT_EQ(Run({"--nope"}), 2);
  EXPECT_EQ(Run({"--help"}), 2);
  EXPECT_EQ(Run({"--version", "--id", "1", "--token", "t"}), 0);
  // One check covers all four runs: handed_over_ is not reset between them, so a hand-over in any
  // of them would still be visible.
  EXPECT_FALSE(handed_over_);
}

}  // namespace
}  // namespace tarnwell
