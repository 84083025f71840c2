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

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarnwell_startup_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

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
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(fs::path(dir_) / name) << text;
    return (fs::path(dir_) / name).string();
  }

  std::string dir_;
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
    handed_over_.reset();
    std::vector<std::string> args = {"--id", "1", "--token", "t"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(Run(args), 0) << ::testing::PrintToString(args) << err_.str();
    EXPECT_EQ(handed_over_->debug, c.want) << ::testing::PrintToString(args);
  }
}

TEST_F(StartupTest, UserDocsAreShownInsteadOfTheBanner) {
  EXPECT_EQ(Run({"--user-docs", "--version", "--id", "1"}), 0);
  EXPECT_EQ(docs_shown_, 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(handed_over_);

  env_ = {{"TARNWELL_USER-DOCS", "true"}};
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(docs_shown_, 2);
}

TEST_F(StartupTest, PagerErrorIsFatal) {
  docs_error_ = Error("inappropriate ioctl for device");
  EXPECT_EQ(Run({"--user-docs"}), 1);
  EXPECT_THAT(err_.str(), ::testing::MatchesRegex(
                              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                              "error displaying documentation: inappropriate ioctl for device\n"));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(StartupTest, ControllerSettingsNeedTheKeyInTheFile) {
  env_ = {{"TARNWELL_CONTROLLER-ID", "env-ctl"}};
  ASSERT_EQ(Run({"--id", "1", "--token", "t"}), 0) << err_.str();
  EXPECT_EQ(handed_over_->controller_id, "");

  std::string file = Write("agent.yaml", "controller-id: file-ctl\ncontroller-secret: s\n");
  ASSERT_EQ(Run({"--id", "1", "--token", "t", "--config-file", file}), 0) << err_.str();
  EXPECT_EQ(handed_over_->controller_id, "env-ctl");
  EXPECT_EQ(handed_over_->controller_secret, "s");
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
    env_ = c.env;
    std::vector<std::string> args = {"--id", "1", "--token", "t"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    handed_over_.reset();
    ASSERT_EQ(Run(args), 0) << err_.str();
    ASSERT_TRUE(handed_over_);
    EXPECT_EQ(handed_over_->metrics_address, c.want) << ::testing::PrintToString(args);
  }
}

TEST_F(StartupTest, NothingIsHandedOverAfterAnError) {
  EXPECT_EQ(Run({"--token", "t"}), 1);
  EXPECT_EQ(Run({"--nope"}), 2);
  EXPECT_EQ(Run({"--help"}), 2);
  EXPECT_EQ(Run({"--version", "--id", "1", "--token", "t"}), 0);
  EXPECT_FALSE(handed_over_);
}

}  // namespace
}  // namespace tarnwell
