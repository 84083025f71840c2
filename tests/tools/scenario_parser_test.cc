#include "tools/gateway_sim/scenario_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/gateway_sim/default_scenario.h"

namespace tarnwell::gatewaysim {
namespace {

// The steps flattened in order, repeat blocks shown by their inner steps.
std::vector<const Step*> Flatten(const std::vector<Step>& steps) {
  // The pointers lead into the caller's steps, so the Scenario must outlive the result.
  std::vector<const Step*> out;
  for (const auto& s : steps) {
    out.push_back(&s);
    // The block itself is already in the list, and its inner steps follow once, however often it
    // repeats. The recursion covers repeats inside repeats.
    if (auto* r = std::get_if<RepeatStep>(&s.body)) {
      auto inner = Flatten(r->steps);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

// Works for top-level steps that send a command. A wrong index or another kind of step throws and
// so fails the test. The reference points into sc.
const gateway::AgentCommand& CommandAt(const Scenario& sc, size_t i) {
  return std::get<SendStep>(sc.steps.at(i).body).command;
}

// yaml-cpp leaves these two escapes as single Latin-1 bytes; the gateway sends UTF-8.
TEST(ScenarioParserTest, NextLineAndNoBreakSpaceEscapesAreSentAsUtf8) {
  auto sc = ParseScenario(
      "name: \"n\\N\"\nthings:\n  - id: 1\n    attributes: {site: \"Hall\\_3\"}\n"
      "steps:\n  - declare: 1\n",
      "s.yaml");
  ASSERT_TRUE(sc.ok()) << sc.err.Text();
  EXPECT_EQ(sc.value.name, "n\u0085");
  EXPECT_EQ(CommandAt(sc.value, 0).thing().attributes().fields().at("site").string_value(),
            "Hall\u00A03");
}

TEST(ScenarioParserTest, ExampleFileParsesWithItsVariables) {
  auto sc = LoadScenarioFile(TARNWELL_EXAMPLE_SCENARIO,
                             {{"DEVICE_HOST", "10.0.0.7"}, {"DEVICE_PORT", "1884"}});
  ASSERT_TRUE(sc.ok()) << sc.err.Text();
  EXPECT_EQ(sc.value.name, "example");
  EXPECT_EQ(sc.value.end.mode, Ending::Mode::kHold);

  // comState, then declare expanded: thing, config, four properties.
  ASSERT_GE(sc.value.steps.size(), 8u);
  EXPECT_EQ(CommandAt(sc.value, 0).communicationstatus().status(), gateway::ComState::INITIALIZE);
  const auto& thing = CommandAt(sc.value, 1).thing();
  EXPECT_EQ(thing.id().thingid(), 1u);
  ASSERT_EQ(thing.type_size(), 1);
  EXPECT_EQ(thing.type(0), "osrik.tarnwell");
  EXPECT_EQ(thing.attributes().fields().at("site").string_value(), "Hall 3");
  const auto& cfg = CommandAt(sc.value, 2).config();
  EXPECT_EQ(cfg.id().thingid(), 1u);
  const auto& endpoint = cfg.value().fields().at("endpoint").struct_value().fields();
  EXPECT_EQ(endpoint.at("address").string_value(), "10.0.0.7");
  EXPECT_EQ(endpoint.at("port").number_value(),
            1884);  // a number, as the device's configuration needs
  EXPECT_EQ(cfg.value().fields().at("sdkVersion").string_value(), "2.3.0");
  std::vector<std::string> props;
  for (size_t i = 3; i < 7; ++i) props.push_back(CommandAt(sc.value, i).property().id().name());
  EXPECT_EQ(props, (std::vector<std::string>{"data", "alarm", "plcStatus", "configUpdate"}));
  EXPECT_EQ(CommandAt(sc.value, 6).property().attributes().fields().at("unit").string_value(),
            "none");

  // The action held back at INITIALIZE draws its id at send time.
  const auto& connect = std::get<SendStep>(sc.value.steps.at(7).body);
  EXPECT_EQ(connect.command.action().id().name(), "connect");
  EXPECT_TRUE(connect.draw_action_id);

  // Every kind of step occurs; the control action keeps its own id and its input.
  int waits = 0, repeats = 0, delays = 0, expects = 0;
  const SendStep* control = nullptr;
  for (const Step* s : Flatten(sc.value.steps)) {
    if (std::holds_alternative<WaitForStep>(s->body)) ++waits;
    if (auto* r = std::get_if<RepeatStep>(&s->body)) {
      ++repeats;
      EXPECT_EQ(r->times, 3);
    }
    if (std::holds_alternative<DelayStep>(s->body)) ++delays;
    if (auto* send = std::get_if<SendStep>(&s->body)) {
      if (send->expect) ++expects;
      if (send->command.has_action() && send->command.action().request().action_id() == "control-1")
        control = send;
    }
  }
  EXPECT_EQ(waits, 4);
  EXPECT_EQ(repeats, 1);
  EXPECT_EQ(delays, 2);
  EXPECT_EQ(expects, 5);
  ASSERT_NE(control, nullptr);
  EXPECT_FALSE(control->draw_action_id);
  const auto& params = control->command.action()
                           .request()
                           .input()
                           .struct_value()
                           .fields()
                           .at("params")
                           .struct_value();
  EXPECT_EQ(params.fields().at("spindleSpeedSetpoint").number_value(), 1200);
  EXPECT_TRUE(params.fields().at("conveyorRunning").bool_value());
}

// Plain text that reads as a number, true, false or null takes that type, while quotes keep it a
// string: 1883 becomes a number, "1883" stays text.
TEST(ScenarioParserTest, ValuesTakeTheirYamlTypes) {
  auto sc = ParseScenario(R"(
steps:
  - write:
      thing: 1
      name: p
      value:
        plain_int: 1883
        quoted_int: "1883"
        negative: -2.5
        exponent: 1e3
        yes_text: yes
        flag: true
        nothing: ~
        empty:
        word: hello
        list: [1, "a", false]
        tagged: !!str 12
)",
                          "t.yaml");
  ASSERT_TRUE(sc.ok()) << sc.err.Text();
  const auto& f = CommandAt(sc.value, 0).write().value().struct_value().fields();
  EXPECT_EQ(f.at("plain_int").number_value(), 1883);
  EXPECT_EQ(f.at("quoted_int").string_value(), "1883");
  EXPECT_EQ(f.at("negative").number_value(), -2.5);
  EXPECT_EQ(f.at("exponent").number_value(), 1000);
  EXPECT_EQ(f.at("yes_text").string_value(), "yes");  // YAML 1.2: only true/false are booleans
  EXPECT_TRUE(f.at("flag").bool_value());
  EXPECT_TRUE(f.at("nothing").has_null_value());
  // A key with nothing after it means the same as ~: null, and not an empty string.
  EXPECT_TRUE(f.at("empty").has_null_value());
  EXPECT_EQ(f.at("word").string_value(), "hello");
  ASSERT_EQ(f.at("list").list_value().values_size(), 3);
  EXPECT_EQ(f.at("list").list_value().values(1).string_value(), "a");
  EXPECT_FALSE(f.at("list").list_value().values(2).bool_value());
  // The explicit tag wins over the look of the value, so 12 becomes text here.
  EXPECT_EQ(f.at("tagged").string_value(), "12");
}

TEST(ScenarioParserTest, StepKindsAndEndings) {
  auto sc = ParseScenario(R"(
steps:
  - comState: 7
  - thing: {id: 18446744073709551615}
  - delete: {thing: 3}
  - writes: [{thing: 1, name: a, value: 1}, {thing: 2, name: b}]
  - action: {thing: 1, name: control}
    expect: REJECTED
  - repeat: {times: forever, steps: [{delay: 250ms}]}
  - waitFor: {thing: 4, state: }
end: {close: NOT_FOUND, message: unknown agent}
)",
                          "t.yaml");
  ASSERT_TRUE(sc.ok()) << sc.err.Text();
  EXPECT_EQ(static_cast<int>(CommandAt(sc.value, 0).communicationstatus().status()), 7);
  EXPECT_EQ(CommandAt(sc.value, 1).thing().id().thingid(), 18446744073709551615ull);
  EXPECT_EQ(CommandAt(sc.value, 2).delete_().id().name(), "");
  ASSERT_EQ(CommandAt(sc.value, 3).writes().writes_size(), 2);
  EXPECT_FALSE(CommandAt(sc.value, 3).writes().writes(1).has_value());
  const auto& action = std::get<SendStep>(sc.value.steps.at(4).body);
  EXPECT_FALSE(action.command.action().request().has_input());
  EXPECT_EQ(action.expect, api::REJECTED);
  const auto& repeat = std::get<RepeatStep>(sc.value.steps.at(5).body);
  EXPECT_EQ(repeat.times, 0);
  EXPECT_EQ(std::get<DelayStep>(repeat.steps.at(0).body).duration, std::chrono::milliseconds(250));
  const auto& wait = std::get<WaitForStep>(sc.value.steps.at(6).body);
  EXPECT_EQ(wait.kind, WaitForStep::Kind::kState);
  EXPECT_EQ(wait.match, "");  // any state
  EXPECT_EQ(sc.value.end.mode, Ending::Mode::kClose);
  EXPECT_EQ(sc.value.end.code, 5);
  EXPECT_EQ(sc.value.end.message, "unknown agent");
}

TEST(ScenarioParserTest, BadScenariosNameLineAndReason) {
  struct Case {
    const char* text;
    int line;
    const char* reason;
  };
  const Case cases[] = {
      {"", 1, "the scenario is empty"},
      {"- a\n- b\n", 1, "a scenario must be a map"},
      {"name: x\n", 1, "missing 'steps'"},
      {"steps:\n  - actoin: {thing: 1}\n", 2, "unknown step 'actoin' (expected one of: comState"},
      {"steps:\n  - delay: 2s\n    comState: READY\n", 3, "has both 'delay' and 'comState'"},
      {"steps:\n  - delay: soon\n", 2, "invalid duration \"soon\""},
      {"steps:\n  - delay: 1s\n    expect: SUCCESS\n", 2, "'expect' applies to command steps only"},
      {"steps:\n  - action: {thing: 1, name: connect}\n    expect: MAYBE\n", 3,
       "expect must be one of"},
      {"steps:\n\n  - action: {name: connect}\n", 3, "an action step needs 'thing'"},
      {"steps:\n  - action: {thing: -1, name: x}\n", 2, "must be a thing id"},
      {"steps:\n  - action: {thing: 1, name: x, colour: red}\n", 2,
       "unknown key 'colour' in an action step"},
      {"steps:\n  - comState: READYY\n", 2, "unknown communication status 'READYY'"},
      {"steps:\n  - declare: all\n", 2, "needs at least one thing"},
      {"things:\n  - id: 1\nsteps:\n  - declare: [1, 2]\n", 4, "thing 2 is not declared"},
      {"things:\n  - id: 1\n  - id: 1\nsteps: []\n", 3, "thing 1 is declared twice"},
      {"things:\n  - {id: 1, colour: red}\nsteps: []\n", 2, "unknown key 'colour' in a thing"},
      {"steps:\n  - config: {thing: 1, value: [1]}\n", 2, "value must be a map"},
      {"steps:\n  - waitFor: {thing: 1}\n", 2,
       "exactly one of 'state', 'value' or 'actionResponse'"},
      {"steps:\n  - repeat: {times: 0, steps: [{delay: 1s}]}\n", 2,
       "times (or 'forever') must be a whole number from 1"},
      {"steps:\n  - repeat: {times: 2, steps: []}\n", 2, "needs at least one step"},
      {"steps:\n  - repeat:\n      times: 2\n      steps:\n        - delai: 1s\n", 5,
       "unknown step 'delai'"},
      {"steps: []\nend: later\n", 2, "end must be hold, close, terminate"},
      {"steps: []\nend: {close: NOPE}\n", 2, "a gRPC status code name or number"},
      {"steps:\n  - write: {thing: 1, name: a, value: {k: 1, k: 2}}\n", 2, "duplicate key 'k'"},
      {"steps: [\n  {delay: 1s},\n", 3, "invalid YAML"},
      {"steps:\n  - action: {thing: 1, name: x}\nsteps: []\n", 3,
       "duplicate key 'steps' in the scenario"},
      {"steps:\n  - action: {thing: 1, name: ${WHO}}\n", 2,
       "undefined variable 'WHO' (set it with --set WHO=VALUE)"},
      {"steps:\n  - action: {thing: 1, name: ${WHO\n", 2, "unterminated '${'"},
  };
  for (const auto& c : cases) {
    auto sc = ParseScenario(c.text, "bad.yaml");
    ASSERT_FALSE(sc.ok()) << c.text;
    std::string want_prefix = "bad.yaml:" + std::to_string(c.line) + ": ";
    // The error must begin with file and line, while the reason may stand anywhere after that. The
    // table can therefore give just the telling part of a message.
    EXPECT_EQ(sc.err.Text().rfind(want_prefix, 0), 0u) << c.text << "\n  got: " << sc.err.Text();
    EXPECT_NE(sc.err.Text().find(c.reason), std::string::npos)
        << c.text << "\n  got: " << sc.err.Text();
  }
}

// Input that would crash or hang the simulator, or make it send what the agent cannot read.
TEST(ScenarioParserTest, HostileScenariosAreRefused) {
  std::string laughs = "a0: &a0 [x,x,x,x,x,x,x,x,x,x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += (k ? "," : "") + prev;
    laughs += "]\n";
  }
  std::string deep = "steps:\n  - write: {thing: 1, name: a, value: ";
  for (int i = 0; i < 5000; ++i) deep += "[";
  for (int i = 0; i < 5000; ++i) deep += "]";
  deep += "}\n";
  struct Case {
    std::string text;
    int line;
    std::string reason;
  };
  const Case cases[] = {
      {"a: &a [*a]\n", 1, "nested more than 100 levels deep (or an anchor is used inside itself)"},
      {"steps:\n  - write: {thing: 1, name: a, value: &v [*v]}\n", 2,
       "an anchor is used inside itself"},
      {laughs, 1, "aliases expand to too many values"},
      {deep, 2, "invalid YAML"},  // the YAML library's own depth limit
      {"steps:\n  - write: {thing: 1, name: a, value: " + std::string(150, '[') +
           std::string(150, ']') + "}\n",
       2, "nested more than 100 levels deep"},
      {"name: p\xff\nsteps: []\n", 1, "invalid UTF-8"},
      {"name: x\nsteps:\n  - action: {thing: 1, name: \xc3}\n", 3, "invalid UTF-8"},
      // The reader turns a NUL byte into a lone 0xA0.
      {std::string("name: h \0_\nsteps: []\n", 21), 1, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto sc = ParseScenario(c.text, "bad.yaml");
    ASSERT_FALSE(sc.ok()) << c.text.substr(0, 80);
    std::string want_prefix = "bad.yaml:" + std::to_string(c.line) + ": ";
    EXPECT_EQ(sc.err.Text().rfind(want_prefix, 0), 0u)
        << c.text.substr(0, 80) << "\n  got: " << sc.err.Text();
    EXPECT_NE(sc.err.Text().find(c.reason), std::string::npos)
        << c.text.substr(0, 80) << "\n  got: " << sc.err.Text();
  }
  // A variable's value is checked as well.
  auto sc = ParseScenario("name: ${N}\nsteps: []\n", "bad.yaml", {{"N", "p\xff"}});
  ASSERT_FALSE(sc.ok());
  EXPECT_EQ(sc.err.Text(), "bad.yaml:1: invalid UTF-8");
}

// OTHER and NOPE are not defined and would be an error elsewhere. Here they stand in comments, so
// the scenario must still parse.
TEST(ScenarioParserTest, VariablesAreReplacedOutsideComments) {
  auto sc = ParseScenario(
      "# run with --set WHO=... (${WHO} and ${OTHER} here stay as they are)\n"
      "steps:\n"
      "  - action: {thing: ${THING}, name: \"${WHO}\"}  # ${NOPE}\n"
      "  - action: {thing: 1, name: \"a # ${WHO}\"}\n",
      "v.yaml", {{"WHO", "allData"}, {"THING", "12"}});
  ASSERT_TRUE(sc.ok()) << sc.err.Text();
  // ${THING} is replaced before the value gets its type, so the text "12" can serve as a thing id.
  EXPECT_EQ(CommandAt(sc.value, 0).action().id().thingid(), 12u);
  EXPECT_EQ(CommandAt(sc.value, 0).action().id().name(), "allData");
  EXPECT_EQ(CommandAt(sc.value, 1).action().id().name(),
            "a # allData");  // a '#' inside quotes is no comment
}

TEST(ScenarioParserTest, MissingFileIsAnError) {
  auto sc = LoadScenarioFile("/nonexistent/scenario.yaml");
  ASSERT_FALSE(sc.ok());
  // There is no line number here, because no text was read.
  EXPECT_EQ(sc.err.Text(), "/nonexistent/scenario.yaml: cannot open the scenario file");
}

// The generated text must give one thing per endpoint, in the given order. The address ::1 is full
// of colons, which have a meaning in YAML, so it also tests that the generator writes addresses in
// a form that parses.
TEST(DefaultScenarioTest, DeclaresOneThingPerEndpointAndParses) {
  std::vector<DeviceEndpoint> endpoints{{"127.0.0.1", 1883}, {"127.0.0.1", 1884}, {"::1", 1885}};
  auto sc = ParseScenario(DefaultScenarioYaml(endpoints), "(built-in)");
  ASSERT_TRUE(sc.ok()) << sc.err.Text();
  std::vector<int> ports;
  int connects = 0, forever = 0;
  for (const Step* s : Flatten(sc.value.steps)) {
    if (auto* send = std::get_if<SendStep>(&s->body)) {
      if (send->command.has_config()) {
        ports.push_back(static_cast<int>(send->command.config()
                                             .value()
                                             .fields()
                                             .at("endpoint")
                                             .struct_value()
                                             .fields()
                                             .at("port")
                                             .number_value()));
        // ports has just grown by one, so its size is the running number of the thing: the ids
        // must be 1, 2 and 3 in endpoint order.
        EXPECT_EQ(send->command.config().id().thingid(), ports.size());
      }
      if (send->command.has_action() && send->command.action().id().name() == "connect") ++connects;
    }
    // times is 0 for a block that repeats without end; the default scenario must have exactly one.
    if (auto* r = std::get_if<RepeatStep>(&s->body); r && r->times == 0) ++forever;
  }
  EXPECT_EQ(ports, (std::vector<int>{1883, 1884, 1885}));
  EXPECT_EQ(connects, 3);
  EXPECT_EQ(forever, 1);
  // The connects come between INITIALIZE and READY, so the agent holds them back.
  EXPECT_EQ(CommandAt(sc.value, 0).communicationstatus().status(), gateway::ComState::INITIALIZE);
}

TEST(DefaultScenarioTest, EndpointsParse) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    int port;
  };
  // The port must be a whole number from 1 to 65535 with nothing after it. An IPv6 address needs
  // brackets, which stay in the address; without them, as in ::1:1883, it is unclear where the
  // port begins.
  const Case cases[] = {
      {"127.0.0.1:1883", true, "127.0.0.1", 1883},
      {"broker.local:65535", true, "broker.local", 65535},
      {"[::1]:1883", true, "[::1]", 1883},
      {"127.0.0.1", false, "", 0},
      {":1883", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:12x", false, "", 0},
      {"::1:1883", false, "", 0},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.text);
    EXPECT_EQ(ep.ok(), c.ok) << c.text;
    // Refused cases have only fillers for address and port, so there is nothing to compare.
    // Checking ep.ok() as well keeps a wrongly refused endpoint from being reported three times.
    if (c.ok && ep.ok()) {
      EXPECT_EQ(ep.value.address, c.address);
      EXPECT_EQ(ep.value.port, c.port);
    }
  }
}

}  // namespace
}  // namespace tarnwell::gatewaysim
