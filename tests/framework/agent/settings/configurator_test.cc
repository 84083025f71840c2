#include "framework/agent/settings/configurator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir_test.h"

namespace tarnwell::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ConfiguratorTest : public tarnwell::testing::TempDirTest {
 protected:
  // A loader set up as start-up sets it up; flags maps given flags to their values.
  Loader& NewLoader(std::map<std::string, std::string> flags = {}) {
    // The lookup reads env_ at the time of the call, so a test may change the map after the loader
    // is built. An absent name gives nullopt, which is distinct from a variable set to an empty
    // text.
    loader_.emplace([this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
    // With this prefix the key "token" is looked up as TARNWELL_TOKEN. A hyphen is kept:
    // "controller-id" becomes TARNWELL_CONTROLLER-ID.
    loader_->SetEnvPrefix("tarnwell");
    loader_->AutomaticEnv();
    // This default is also the type a config file is held to when the environment names none.
    loader_->SetDefault("type", "osrik.tarnwell");
    loader_->SetDefault("gateway", "127.0.0.1:9090");
    for (const char* text : {"config-file", "id", "token", "gateway"}) {
      auto given = flags.find(text);
      // nullopt marks a flag as not given, so its empty default hides neither the environment, the
      // file nor the gateway default above.
      loader_->BindFlag(text, "",
                        given == flags.end() ? std::nullopt : std::optional<json>(given->second));
    }
    for (const char* boolean : {"debug", "version", "user-docs"}) {
      auto given = flags.find(boolean);
      loader_->BindFlag(
          boolean, false,
          given == flags.end() ? std::nullopt : std::optional<json>(given->second == "true"));
    }
    return *loader_;
  }

  // Builds a fresh loader for each call, so nothing from an earlier file or search path remains.
  // The loader stays in loader_ for the test to query, and references to the previous one become
  // invalid.
  Error Load(const std::string& path) { return NewConfigurator(NewLoader()).LoadConfigFile(path); }

  std::map<std::string, std::string> env_;
  std::optional<Loader> loader_;
};

// Without a slash the path yields no search directory, hence the empty "[]" in the message; the
// next test shows that "./" is enough to get one.
TEST_F(ConfiguratorTest, BareFileNameAddsNoDirectoryAndIsNotFound) {
  Write("agent.yaml", "id: 1\n");
  Error err = Load("agent.yaml");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(Config File "agent" Not Found in "[]")");
}

// The working directory belongs to the whole process, so it is restored before the assertions,
// which may leave the test early. The expected path is canonical because the temporary directory
// may be reached through a symbolic link.
TEST_F(ConfiguratorTest, DotSlashPathIsFoundInTheWorkingDirectory) {
  Write("agent.yaml", "id: 1\n");
  auto old = fs::current_path();
  fs::current_path(dir_);
  Error err = Load("./agent.yaml");
  fs::current_path(old);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(loader_->ConfigPaths(), std::vector<std::string>{fs::canonical(dir_).string()});
  EXPECT_EQ(loader_->GetString("id"), "1");
}

TEST_F(ConfiguratorTest, ExtensionOfThePathOnlyNamesTheBase) {
  Write("agent.json", R"({"id": "from-json"})");
  ASSERT_FALSE(Load(dir_ + "/agent.conf"));
  EXPECT_EQ(loader_->GetString("id"), "from-json");

  Write("agent.yaml", "id: from-yaml\n");
  ASSERT_FALSE(Load(dir_ + "/agent.yaml"));
  EXPECT_EQ(loader_->GetString("id"), "from-json") << "json comes first in the search";

  Error err = Load(dir_ + "/other.conf");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Config File \"other\" Not Found in \"[" + dir_ + "]\"");
}

// Removing the extension from ".yaml" leaves no base name, so the loader keeps its name "config"
// and finds config.toml.
TEST_F(ConfiguratorTest, FileNameThatIsOnlyAnExtensionSearchesForConfig) {
  Write("config.toml", "id = \"from-toml\"\n");
  ASSERT_FALSE(Load(dir_ + "/.yaml"));
  EXPECT_EQ(loader_->ConfigName(), "config");
  EXPECT_EQ(loader_->GetString("id"), "from-toml");
}

// The extension here is ".yml", and removing it wherever it occurs turns "a.yml.yml" into "a", not
// "a.yml". The search then finds a.yaml.
TEST_F(ConfiguratorTest, EveryOccurrenceOfTheExtensionLeavesTheBaseName) {
  Write("a.yaml", "id: a\n");
  ASSERT_FALSE(Load(dir_ + "/a.yml.yml"));
  EXPECT_EQ(loader_->ConfigName(), "a");
  EXPECT_EQ(loader_->GetString("id"), "a");
}

// The directory agent.json would match early in the search; it must be passed over so that
// agent.ini is reached.
TEST_F(ConfiguratorTest, DirectoriesAreNotConfigFiles) {
  fs::create_directories(fs::path(dir_) / "agent.json");
  Write("agent.ini", "id = from-ini\n");
  ASSERT_FALSE(Load(dir_ + "/agent.json"));
  EXPECT_EQ(loader_->GetString("id"), "from-ini");
}

// Each file gets its own subdirectory, since a shared one would let the first extension in the
// search win every time. The requested ".any" is no supported format, so the format must come from
// the file found. The dotenv case also shows that "ID" answers to the key "id".
TEST_F(ConfiguratorTest, EachExtensionIsReadInItsFormat) {
  const std::pair<const char*, const char*> files[] = {
      {"json", R"({"id": "v"})"}, {"toml", "id = \"v\""}, {"yaml", "id: v"},
      {"yml", "id: v"},           {"properties", "id=v"}, {"props", "id: v"},
      {"prop", "id v"},           {"hcl", "id = \"v\""},  {"dotenv", "ID=v"},
      {"env", "export id='v'"},   {"ini", "id = v"},
  };
  for (const auto& [ext, text] : files) {
    std::string sub = std::string("f_") + ext;
    Write(sub + "/agent." + ext, text);
    Error err = Load(dir_ + "/" + sub + "/agent.any");
    ASSERT_FALSE(err) << ext << ": " << err;
    EXPECT_EQ(loader_->GetString("id"), "v") << ext;
  }
}

// These variables are looked up by their plain names, without the TARNWELL prefix. ConfigPaths
// holds just the last directory because the second Load started with a new loader.
TEST_F(ConfiguratorTest, HomeAndVariablesAtTheStartOfTheDirectoryAreExpanded) {
  Write("home/agent.yaml", "id: home\n");
  Write("etc/conf/agent.yaml", "id: var\n");
  env_["HOME"] = dir_ + "/home";
  env_["CONF_ROOT"] = dir_ + "/etc";
  ASSERT_FALSE(Load("$HOME/agent.yaml"));
  EXPECT_EQ(loader_->GetString("id"), "home");
  ASSERT_FALSE(Load("$CONF_ROOT/conf/agent.yaml"));
  EXPECT_EQ(loader_->GetString("id"), "var");
  EXPECT_EQ(loader_->ConfigPaths(), std::vector<std::string>{dir_ + "/etc/conf"});
}

// A quote and a backslash are legal in a directory name and appear escaped in the message. A
// directory that does not exist is reported as not found, like a missing file.
TEST_F(ConfiguratorTest, NotFoundMessageQuotesLikeAProgrammingLanguageLiteral) {
  Error err = Load(dir_ + "/we\"ird\\dir/agent.yaml");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Config File \"agent\" Not Found in \"[" + dir_ + "/we\\\"ird\\\\dir]\"");
}

TEST_F(ConfiguratorTest, UnparseableFile) {
  Write("agent.json", "{\"id\": ");
  Error err = Load(dir_ + "/agent.json");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("While parsing config: "));
  // The parser's own reason must follow the prefix.
  EXPECT_NE(err.Text(), "While parsing config: ");
}

// Mode 0 still lets the file be found, because its directory stays searchable, so the failure
// comes from opening it. Root bypasses permission bits, hence the skip.
TEST_F(ConfiguratorTest, UnreadableFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Write("locked/agent.yaml", "id: 1\n");
  chmod((dir_ + "/locked/agent.yaml").c_str(), 0);
  Error err = Load(dir_ + "/locked/agent.yaml");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + dir_ + "/locked/agent.yaml: permission denied");
}

// The file's "other" is compared with the expected type, here the default. The environment
// outranks the file, so TARNWELL_TYPE=osrik.tarnwell hides the file's value, and
// TARNWELL_TYPE=other changes both sides of the comparison, which then agree.
TEST_F(ConfiguratorTest, FileMustNotNameAnotherAgentTypeUnlessTheEnvironmentDecides) {
  Write("agent.yaml", "id: 1\ntype: other\n");
  Error err = Load(dir_ + "/agent.yaml");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "other is the wrong agent type. The agent type must be: osrik.tarnwell");

  env_["TARNWELL_TYPE"] = "osrik.tarnwell";
  EXPECT_FALSE(Load(dir_ + "/agent.yaml"));

  env_["TARNWELL_TYPE"] = "other";
  EXPECT_FALSE(Load(dir_ + "/agent.yaml")) << "the expected type comes from the environment too";
}

// agent.yaml does not exist here, yet the error concerns the type: the expected type is required
// before the search for the file begins.
TEST_F(ConfiguratorTest, NoTypeBeforeTheFileIsRead) {
  Loader bare([](const std::string&) { return std::nullopt; });
  Error err = NewConfigurator(bare).LoadConfigFile(dir_ + "/agent.yaml");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "you must specify a default agent type");
}

// The gateway is in both flag and file, and the flag wins; the token is in both environment and
// file, and the environment wins. The file's "ID" matches id regardless of case, and its number 5
// becomes the text "5".
TEST_F(ConfiguratorTest, AgentConfigFromFlagsEnvironmentFileAndDefaults) {
  Write("agent.yaml", "ID: 5\ntoken: file-token\ngateway: 10.0.0.1:9090\ndebug: true\n");
  env_["TARNWELL_TOKEN"] = "env-token";
  Configurator c = NewConfigurator(NewLoader({{"gateway", "flag:1"}}));
  ASSERT_FALSE(c.LoadConfigFile(dir_ + "/agent.yaml"));
  auto cfg = c.AgentConfig();
  ASSERT_FALSE(cfg.err) << cfg.err;
  EXPECT_EQ(cfg.value.id, "5");
  EXPECT_EQ(cfg.value.token, "env-token");
  EXPECT_EQ(cfg.value.gateway, "flag:1");
  EXPECT_EQ(cfg.value.type, "osrik.tarnwell");
  EXPECT_TRUE(cfg.value.debug);
  EXPECT_EQ(cfg.value.controller_id, "");
}

// The type is compared only while a file is loaded, so without one another type passes.
TEST_F(ConfiguratorTest, EnvironmentTypeWithoutFileIsAccepted) {
  env_["TARNWELL_TYPE"] = "acme.other";
  env_["TARNWELL_ID"] = "1";
  env_["TARNWELL_TOKEN"] = "t";
  auto cfg = NewConfigurator(NewLoader()).AgentConfig();
  ASSERT_FALSE(cfg.err) << cfg.err;
  EXPECT_EQ(cfg.value.type, "acme.other");
  EXPECT_EQ(cfg.value.gateway, "127.0.0.1:9090");
}

// NewLoader gives these keys neither a flag nor a default, so variables alone do not bring them
// into the record. Once the file names them, the environment's values win.
TEST_F(ConfiguratorTest, ControllerKeysComeFromTheEnvironmentOnlyWhenTheFileHasThem) {
  env_["TARNWELL_CONTROLLER-ID"] = "env-ctl";
  env_["TARNWELL_CONTROLLER-SECRET"] = "env-secret";
  auto cfg = NewConfigurator(NewLoader({{"id", "1"}, {"token", "t"}})).AgentConfig();
  ASSERT_FALSE(cfg.err) << cfg.err;
  EXPECT_EQ(cfg.value.controller_id, "");
  EXPECT_EQ(cfg.value.controller_secret, "");

  Write("agent.json", R"({"controller-id": "file-ctl", "Controller-Secret": 42})");
  Configurator c = NewConfigurator(NewLoader({{"id", "1"}, {"token", "t"}}));
  ASSERT_FALSE(c.LoadConfigFile(dir_ + "/agent.json"));
  cfg = c.AgentConfig();
  ASSERT_FALSE(cfg.err) << cfg.err;
  EXPECT_EQ(cfg.value.controller_id, "env-ctl");
  EXPECT_EQ(cfg.value.controller_secret, "env-secret");

  // The same Configurator now returns the file's values, since the environment is consulted again
  // on each AgentConfig call. The number 42 is converted to text.
  env_.clear();
  cfg = c.AgentConfig();
  ASSERT_FALSE(cfg.err) << cfg.err;
  EXPECT_EQ(cfg.value.controller_id, "file-ctl");
  EXPECT_EQ(cfg.value.controller_secret, "42");
}

TEST_F(ConfiguratorTest, DecodingErrorsLeaveAnEmptyRecord) {
  env_["TARNWELL_DEBUG"] = "yes";
  auto cfg = NewConfigurator(NewLoader({{"id", "1"}, {"token", "t"}})).AgentConfig();
  ASSERT_TRUE(cfg.err);
  EXPECT_EQ(cfg.err.Text(), "cannot parse 'debug' as bool: invalid syntax \"yes\"");
  // The valid id and token are dropped too, so a caller never gets a half-filled record with an
  // error.
  EXPECT_EQ(cfg.value, AgentConfig{});

  env_.clear();
  Write("agent.yaml", "id: [1, 2]\ntoken: t\n");
  Configurator c = NewConfigurator(NewLoader());
  // Loading succeeds because the file is well-formed; the list is refused only when the record is
  // decoded.
  ASSERT_FALSE(c.LoadConfigFile(dir_ + "/agent.yaml"));
  cfg = c.AgentConfig();
  ASSERT_TRUE(cfg.err);
  EXPECT_EQ(cfg.err.Text(), "'id' expected a text, got a list");
}

// With several fields missing, the first in the order id, token, type, gateway is reported. The
// empty text in the last case stands for no error.
TEST_F(ConfiguratorTest, MandatoryFieldsAreCheckedInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{}, "missing agent id"},
      {{{"TARNWELL_TOKEN", "t"}}, "missing agent id"},
      {{{"TARNWELL_ID", "1"}}, "missing agent token"},
      {{{"TARNWELL_ID", "1"}, {"TARNWELL_TOKEN", "t"}}, ""},
  };
  for (const auto& c : cases) {
    env_ = c.env;
    auto cfg = NewConfigurator(NewLoader()).AgentConfig();
    EXPECT_EQ(cfg.err.Text(), c.want);
  }

  // Type and gateway can only be empty when a file sets them so.
  env_ = {{"TARNWELL_ID", "1"}, {"TARNWELL_TOKEN", "t"}};
  // An empty value in the file counts as set and hides the default. It passes the type check
  // during loading and is reported by AgentConfig; with both empty, type comes before gateway.
  Write("agent.yaml", "type: ''\ngateway: ''\n");
  Configurator c = NewConfigurator(NewLoader());
  ASSERT_FALSE(c.LoadConfigFile(dir_ + "/agent.yaml"));
  EXPECT_EQ(c.AgentConfig().err.Text(), "missing agent type");
  Write("agent.yaml", "gateway: ''\n");
  // NewLoader destroys the loader that c works on, so c must not be used after this.
  Configurator c2 = NewConfigurator(NewLoader());
  ASSERT_FALSE(c2.LoadConfigFile(dir_ + "/agent.yaml"));
  EXPECT_EQ(c2.AgentConfig().err.Text(), "missing agent gateway");
}

// Files an attacker or a careless operator could write: each is refused with the format's
// error (start-up prints it after "error loading config file: ") instead of crashing,
// hanging or letting bytes through that are not text.
TEST_F(ConfiguratorTest, HostileFilesAreRefusedWithAnError) {
  std::string laughs = "a0: &a0 [x,x,x,x,x,x,x,x,x,x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += (k ? "," : "") + prev;
    laughs += "]\n";
  }
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string file;
    std::string text;
    std::string want;  // the error after "While parsing config: "
  } cases[] = {
      {"a.yaml", "a: 1e999\n", "line 1, column 4: number out of range: 1e999"},
      {"a.yaml", "a: 1e-400\n", "line 1, column 4: number out of range: 1e-400"},
      {"a.hcl", "a = 1e999\n", "line 1: number out of range: 1e999"},
      {"a.hcl", "a = " + repeat("9", 400) + "\n",
       "line 1: number out of range: " + repeat("9", 400)},
      {"a.json", "{\"a\": 1e999}", "number overflow parsing '1e999'"},
      {"a.yaml", "a: &a [*a]\n",
       "line 1, column 4: nested more than 100 levels deep (or an anchor is used inside itself)"},
      {"a.yaml", laughs, "aliases expand to too many values"},
      {"a.json", repeat("{\"a\":", 30000) + "1" + repeat("}", 30000),
       "the settings are nested more than 100 levels deep"},
      {"a.json", "{\"a\":" + repeat("[", 100000) + repeat("]", 100000) + "}",
       "the settings are nested more than 100 levels deep"},
      {"a.json", "{\"a\":" + repeat("[", 200000),
       "the settings are nested more than 100 levels deep"},
      // Dotted keys and headers nest as deep as they have parts: refused before the reader
      // builds (and recurses over) the tables.
      {"a.toml", "a" + repeat(".b", 15999) + " = 1\n",
       "line 1: the settings are nested more than 100 levels deep"},
      {"a.toml", "x = 1\n[a" + repeat(".b", 200000) + "]\n",
       "line 2: the settings are nested more than 100 levels deep"},
      {"a.properties", "a" + repeat(".b", 10500) + "=1\n",
       "line 1: the settings are nested more than 100 levels deep"},
      {"a.yaml", "name: p\xff\n", "line 1: invalid UTF-8"},
      {"a.yaml", std::string("za: h \0_", 8),
       "line 1, column 5: invalid UTF-8"},  // found by fuzzing
      {"a.ini", "[s]\nname = p\xff\n", "line 2: invalid UTF-8"},
      {"a.env", "NAME=p\xc3\n", "line 1: invalid UTF-8"},
      {"a.properties", "name=\xed\xa0\xbd\n", "line 1: invalid UTF-8"},
      {"a.hcl", "name = \"\xc0\xaf\"\n", "line 1: invalid UTF-8"},
      {"a.hcl", "token = \"\\ud800\"\n", "line 1: invalid unicode escape: lone surrogate"},
      {"a.properties", "token=\\ude00\n", "line 1: invalid unicode escape: lone surrogate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.text.substr(0, 60));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write(c.file, c.text);
    Error err = Load(dir_ + "/" + c.file);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), ::testing::StartsWith("While parsing config: "));
    EXPECT_THAT(err.Text(), ::testing::HasSubstr(c.want));
  }
}

// The innermost value counts as a level. With a limit of 100 the text has 99 nested objects around
// the 1, and the key is "a" repeated 99 times with dots between.
TEST_F(ConfiguratorTest, SettingsAtTheDepthLimitAreRead) {
  std::string text;
  for (int i = 0; i < Loader::kMaxConfigDepth - 1; ++i) text += "{\"a\":";
  text += "1";
  for (int i = 0; i < Loader::kMaxConfigDepth - 1; ++i) text += "}";
  Write("agent.json", text);
  Loader& loader = NewLoader();
  ASSERT_FALSE(NewConfigurator(loader).LoadConfigFile(dir_ + "/agent.json"));
  std::string key = "a";
  for (int i = 1; i < Loader::kMaxConfigDepth - 1; ++i) key += ".a";
  EXPECT_EQ(loader.Get(key), json(1));
}

}  // namespace
}  // namespace tarnwell::settings
