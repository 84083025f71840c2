#include "framework/agent/settings/loader.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarnwell::settings {
namespace {

using nlohmann::json;

// Stands in for the process environment. The function from Lookup holds a pointer to this object,
// so a FakeEnv has to outlive its loader and stay where it is.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  EnvLookup Lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      // A variable set to "" is returned as an empty text, not as missing, so treating it as unset
      // is left to the loader.
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// A loader set up as start-up sets it up, with the "id" flag given or not.
Loader StartupLoader(FakeEnv& env, std::optional<std::string> id_flag) {
  Loader l(env.Lookup());
  l.SetEnvPrefix("tarnwell");
  l.AutomaticEnv();
  l.SetDefault("type", "osrik.tarnwell");
  l.SetDefault("gateway", "127.0.0.1:9090");
  l.BindFlag("id", "", id_flag ? std::optional<json>(*id_flag) : std::nullopt);
  l.BindFlag("gateway", "", std::nullopt);
  l.BindFlag("debug", false, std::nullopt);
  return l;
}

TEST(LoaderTest, OrderOfPrecedence) {
  struct Case {
    const char* name;
    std::optional<std::string> flag;
    std::optional<std::string> env;
    std::optional<json> file;
    json want;
  } cases[] = {
      {"flag wins over everything", "f", "e", "c", "f"},
      {"empty flag given still wins", "", "e", "c", ""},
      {"environment wins over the file", std::nullopt, "e", "c", "e"},
      {"empty environment counts as unset", std::nullopt, "", "c", "c"},
      {"file keeps its type", std::nullopt, std::nullopt, 42, 42},
      {"flag default last", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    if (c.env) env.vars["TARNWELL_ID"] = *c.env;
    Loader l = StartupLoader(env, c.flag);
    if (c.file) {
      ASSERT_FALSE(l.SetConfig(json{{"id", *c.file}}));
    }
    EXPECT_EQ(l.Get("id"), std::optional<json>(c.want)) << c.name;
  }
}

TEST(LoaderTest, BuiltInDefaultWinsOverTheFlagDefault) {
  FakeEnv env;
  Loader l = StartupLoader(env, std::nullopt);
  EXPECT_EQ(l.GetString("gateway"), "127.0.0.1:9090");
  env.vars["TARNWELL_GATEWAY"] = "";
  EXPECT_EQ(l.GetString("gateway"), "127.0.0.1:9090");
  ASSERT_FALSE(l.SetConfig(json{{"gateway", "10.0.0.1:9090"}}));
  EXPECT_EQ(l.GetString("gateway"), "10.0.0.1:9090");
  EXPECT_EQ(l.Get("nothing"), std::nullopt);
}

TEST(LoaderTest, EnvironmentNamesKeepHyphensAndUseUpperCase) {
  FakeEnv env;
  env.vars["TARNWELL_CONTROLLER-ID"] = "ctl";
  env.vars["TARNWELL_USER-DOCS"] = "true";
  env.vars["tarnwell_type"] = "lower-case names are other variables";
  Loader l = StartupLoader(env, std::nullopt);
  EXPECT_EQ(l.GetString("controller-id"), "ctl");
  EXPECT_TRUE(l.GetBool("user-docs"));
  EXPECT_EQ(l.GetString("type"), "osrik.tarnwell");
}

TEST(LoaderTest, EnvironmentNamesWithUnderscoresStandForHyphens) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string want;
  } cases[] = {
      {"underscore form alone", {{"TARNWELL_CONTROLLER_ID", "u"}}, "u"},
      {"hyphenated form wins",
       {{"TARNWELL_CONTROLLER-ID", "h"}, {"TARNWELL_CONTROLLER_ID", "u"}},
       "h"},
      {"empty hyphenated form counts as unset",
       {{"TARNWELL_CONTROLLER-ID", ""}, {"TARNWELL_CONTROLLER_ID", "u"}},
       "u"},
      {"empty underscore form counts as unset", {{"TARNWELL_CONTROLLER_ID", ""}}, ""},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    env.vars = c.vars;
    Loader l = StartupLoader(env, std::nullopt);
    l.BindFlag("controller-id", "", std::nullopt);
    EXPECT_EQ(l.GetString("controller-id"), c.want) << c.name;
  }
  // A key without a hyphen has one name only.
  FakeEnv env;
  env.vars["TARNWELL_ID"] = "7";
  EXPECT_EQ(StartupLoader(env, std::nullopt).GetString("id"), "7");
}

TEST(LoaderTest, KeysOfTheFileAreCaseInsensitiveAndDotsNameNestedKeys) {
  FakeEnv env;
  Loader l = StartupLoader(env, std::nullopt);
  ASSERT_FALSE(l.SetConfig(json{{"ID", 5}, {"Server", {{"Port", 8080}}}, {"flat.key", "f"}}));
  EXPECT_EQ(l.Get("id"), json(5));
  EXPECT_EQ(l.Get("Id"), json(5));
  EXPECT_EQ(l.Get("server.port"), json(8080));
  EXPECT_EQ(l.Get("SERVER.PORT"), json(8080));
  EXPECT_EQ(l.Get("flat.key"), json("f"));
  EXPECT_EQ(l.Get("server.host"), std::nullopt);
  EXPECT_TRUE(l.ConfigHas("server"));
  EXPECT_FALSE(l.ConfigHas("port"));
}

TEST(LoaderTest, KnownKeysAreFlagsDefaultsAndTopLevelFileKeys) {
  FakeEnv env;
  env.vars["TARNWELL_CONTROLLER-SECRET"] = "not a known key";
  Loader l = StartupLoader(env, std::nullopt);
  EXPECT_EQ(l.Keys(), (std::vector<std::string>{"debug", "gateway", "id", "type"}));
  ASSERT_FALSE(l.SetConfig(json{{"Controller-Id", "c"}, {"extra", {{"nested", 1}}}}));
  EXPECT_EQ(l.Keys(),
            (std::vector<std::string>{"controller-id", "debug", "extra", "gateway", "id", "type"}));
}

TEST(LoaderTest, BooleanReading) {
  FakeEnv env;
  Loader l = StartupLoader(env, std::nullopt);
  struct Case {
    const char* env;
    bool want;
  } cases[] = {{"true", true}, {"T", true},      {"1", true},
               {"yes", false}, {"false", false}, {"on", false}};
  for (const auto& c : cases) {
    env.vars["TARNWELL_VERSION"] = c.env;
    EXPECT_EQ(l.GetBool("version"), c.want) << c.env;
  }
  ASSERT_FALSE(l.SetConfig(json{{"n", 2}, {"z", 0}}));
  EXPECT_TRUE(l.GetBool("n"));
  EXPECT_FALSE(l.GetBool("z"));
  EXPECT_FALSE(l.GetBool("missing"));
}

}  // namespace
}  // namespace tarnwell::settings
