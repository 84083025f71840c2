#include "framework/wot/things/convert_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "framework/wot/things/errors.h"

namespace tarnwell::things {
namespace {

// Shaped like a device technology's configuration: a nested endpoint and an optional version.
struct Endpoint {
  std::string address;
  int64_t port = 0;
  // The entries refer to the members themselves, since decoding through them changes the record.
  // They must not be used after the record is gone.
  std::vector<JsonField> JsonFields() { return {{"address", address}, {"port", port}}; }
};

struct Configuration : Config {
  Endpoint endpoint;
  std::string sdk_version;
  // Required keys are matched exactly, unlike the lookup of fields: "SDKVERSION" fills
  // sdk_version, but "Endpoint" alone leaves 'endpoint' missing.
  std::vector<std::string> RequiredFields() const override { return {"endpoint"}; }
  std::vector<JsonField> JsonFields() override {
    return {{"endpoint", endpoint}, {"sdkVersion", sdk_version}};
  }
};

struct Open : Config {
  int count = 0;
  std::vector<std::string> RequiredFields() const override { return {}; }
  std::vector<JsonField> JsonFields() override { return {{"count", count}}; }
};

gateway::Config FromJson(const std::string& json) {
  gateway::Config c;
  c.mutable_id()->set_thingid(7);
  // A protobuf Value holds its numbers as double, so 1883 reaches the converter in floating form
  // and has to be recognized as integral before it can enter an int64_t.
  auto status = google::protobuf::util::JsonStringToMessage(json, c.mutable_value());
  EXPECT_TRUE(status.ok()) << json;
  return c;
}

TEST(ConvertConfigTest, FillsRecord) {
  struct Case {
    const char* name;
    std::string json;
    std::string address;
    int64_t port;
    std::string sdk;
  };
  // A required key only has to be there: a null endpoint passes the check and leaves the defaults
  // in place. Unknown keys are skipped inside the endpoint as well as at the top level.
  const Case cases[] = {
      {"all keys", R"({"endpoint":{"address":"10.0.0.5","port":1883},"sdkVersion":"2.1"})",
       "10.0.0.5", 1883, "2.1"},
      {"no sdkVersion", R"({"endpoint":{"address":"h","port":1}})", "h", 1, ""},
      {"inner keys in any capitals", R"({"endpoint":{"ADDRESS":"h","Port":2},"SDKVERSION":"v"})",
       "h", 2, "v"},
      {"empty endpoint", R"({"endpoint":{}})", "", 0, ""},
      {"unknown keys ignored", R"({"endpoint":{"port":3,"tls":true},"extra":[1,2]})", "", 3, ""},
      {"nulls leave fields", R"({"endpoint":null,"sdkVersion":null})", "", 0, ""},
      {"negative integral port", R"({"endpoint":{"port":-1}})", "", -1, ""},
      {"integral in floating form", R"({"endpoint":{"port":1e15}})", "", 1000000000000000, ""},
  };
  for (const Case& c : cases) {
    gateway::Config from = FromJson(c.json);
    // A new record for each row, so that values from an earlier row cannot pass for defaults.
    Configuration to;
    Error err = ConvertConfig(&from, &to);
    EXPECT_FALSE(err) << c.name << ": " << err;
    EXPECT_EQ(to.endpoint.address, c.address) << c.name;
    EXPECT_EQ(to.endpoint.port, c.port) << c.name;
    EXPECT_EQ(to.sdk_version, c.sdk) << c.name;
  }
}

TEST(ConvertConfigTest, Failures) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // exact text, or a prefix when it ends in '*'
  };
  // Errors inside the endpoint carry the full path, such as endpoint.port. The value 1e19 is
  // integral but lies above the int64 maximum of about 9.22e18, so it fails on range and not on a
  // fraction.
  const Case cases[] = {
      {"missing required key", R"({"sdkVersion":"1"})",
       "invalid configuration: 'endpoint' is missing"},
      {"required key in other capitals", R"({"Endpoint":{"port":1}})",
       "invalid configuration: 'endpoint' is missing"},
      {"fractional port", R"({"endpoint":{"port":1.5}})",
       "json: cannot unmarshal number 1.5 into field endpoint.port of type int64"},
      {"port as text", R"({"endpoint":{"port":"1883"}})",
       "json: cannot unmarshal string into field endpoint.port of type int64"},
      {"port out of range", R"({"endpoint":{"port":1e19}})",
       "json: cannot unmarshal number 1e+19 into field endpoint.port*"},
      {"endpoint not an object", R"({"endpoint":"host:1"})",
       "json: cannot unmarshal string into field endpoint of type object"},
      {"version as number", R"({"endpoint":{},"sdkVersion":2})",
       "json: cannot unmarshal number 2 into field sdkVersion of type string"},
  };
  for (const Case& c : cases) {
    gateway::Config from = FromJson(c.json);
    Configuration to;
    std::string got = ConvertConfig(&from, &to).Text();
    // The star is cut off before comparing, so "endpoint.port*" leaves open what follows the field
    // name.
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(ConvertConfigTest, AbsentSourceOrTarget) {
  Configuration to;
  gateway::Config no_value;
  gateway::Config ok = FromJson(R"({"endpoint":{}})");
  EXPECT_EQ(ConvertConfig(nullptr, nullptr).Text(),
            "source cannot be nil or empty");  // source first
  EXPECT_EQ(ConvertConfig(nullptr, &to).Text(), "source cannot be nil or empty");
  EXPECT_EQ(ConvertConfig(&no_value, &to).Text(), "source cannot be nil or empty");
  EXPECT_EQ(ConvertConfig(&ok, nullptr).Text(), "target cannot be nil");
}

TEST(ConvertConfigTest, EmptyStructWithoutRequiredKeys) {
  gateway::Config from;
  // The call is made for its effect: the mutable accessor creates the submessage and marks it as
  // set.
  from.mutable_value();  // present, no fields
  Open to;
  EXPECT_FALSE(ConvertConfig(&from, &to));
  EXPECT_EQ(to.count, 0);
  // ... but a record that needs a key reports it.
  Configuration needs;
  EXPECT_EQ(ConvertConfig(&from, &needs).Text(), "invalid configuration: 'endpoint' is missing");
}

TEST(ConvertConfigTest, NotFiniteNumbersCannotBeRendered) {
  // JSON has no number literal for NaN or infinity, so these values are put into the message
  // directly instead of through FromJson().
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    gateway::Config from = FromJson(R"({"endpoint":{"address":"h"}})");
    // Steps down to the field map inside the endpoint, so that the bad port joins the address
    // already there.
    auto& ep = *(*from.mutable_value()->mutable_fields())["endpoint"]
                    .mutable_struct_value()
                    ->mutable_fields();
    ep["port"].set_number_value(bad);
    Configuration to;
    Error err = ConvertConfig(&from, &to);
    EXPECT_TRUE(err.Text().starts_with("json: unsupported value: ")) << err;
    EXPECT_NE(err.Text().find("endpoint.port"), std::string::npos) << err;
  }
}

// Takes the whole value under "all" as JSON.
struct Raw : Config {
  // A json member can hold a value of any kind, so the kind that arrives can be compared as well
  // as the value.
  nlohmann::json all;
  std::vector<std::string> RequiredFields() const override { return {}; }
  std::vector<JsonField> JsonFields() override { return {{"all", all}}; }
};

// A record receives what the protobuf JSON mapping would have written and the JSON reader read
// back: the same kinds (integer or floating point), values and nesting.
TEST(ConvertConfigTest, ValuesArriveAsTheJsonMappingWritesThem) {
  // The values sit where number formatting tends to change. 9007199254740992 is 2^53, past which a
  // double no longer holds every integer, so the literal ending in 993 is already rounded to 992
  // here. 1e19 is too large for int64 but fits uint64, and 1e21 fits neither.
  const double numbers[] = {0,
                            -0.0,
                            1,
                            -1,
                            0.1,
                            1.0 / 3,
                            1.5,
                            -2.25e-7,
                            123456789012345,
                            999999999999999,
                            1e15,
                            -1e15,
                            9007199254740992.0,
                            9007199254740993.0,
                            1e19,
                            1e21,
                            1.7976931348623157e308,
                            -1.7976931348623157e308,
                            5e-324,
                            2.2250738585072014e-308,
                            0.30000000000000004,
                            100,
                            4294967296.0};
  std::vector<google::protobuf::Value> values;
  for (double d : numbers) values.emplace_back().set_number_value(d);
  // Quote, backslash, newline and the control character need escaping in JSON, while the multibyte
  // characters have to come through whole.
  values.emplace_back().set_string_value("t\u00e9xt \"q\" \\ \n \x01 \xe2\x82\xac");
  values.emplace_back().set_string_value("");
  values.emplace_back().set_bool_value(true);
  values.emplace_back().set_null_value(google::protobuf::NULL_VALUE);
  values.emplace_back();  // no kind set
  {
    google::protobuf::Value nested;
    auto* list = nested.mutable_list_value();
    list->add_values()->set_number_value(2);
    list->add_values();  // no kind set: left out
    list->add_values()->set_number_value(2.5);
    list->add_values()->mutable_list_value();
    // The keys go in as b, a, z. nlohmann::json keeps object keys sorted, so this order does not
    // affect the dumps compared below.
    auto& inner = *list->add_values()->mutable_struct_value()->mutable_fields();
    inner["b"].set_number_value(-3);
    inner["a"].mutable_struct_value();
    inner["z"].set_string_value("x");
    // Indexing alone inserts the key, with an empty Value.
    inner["none"];  // no kind set: left out
    values.push_back(nested);
  }
  for (const google::protobuf::Value& v : values) {
    gateway::Config from;
    (*from.mutable_value()->mutable_fields())["all"] = v;
    std::string rendered;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(from.value(), &rendered).ok());
    // On a non-const json, operator[] adds a missing key as null. If the rendering leaves "all"
    // out, the expected value is therefore null, the same as an untouched Raw::all.
    const nlohmann::json want = nlohmann::json::parse(rendered)["all"];
    Raw to;
    ASSERT_FALSE(ConvertConfig(&from, &to)) << rendered;
    // dump() tells an integer 2 from a floating 2.0, whereas type_name() calls both "number".
    EXPECT_EQ(to.all.dump(), want.dump()) << rendered;
    EXPECT_EQ(to.all.type_name(), std::string(want.type_name())) << rendered;
    if (v.has_number_value()) {
      // Zero and minus zero compare equal as numbers, so the sign is checked on its own.
      EXPECT_EQ(std::signbit(to.all.get<double>()), std::signbit(want.get<double>())) << rendered;
    }
  }
}

TEST(ThingConfigErrorsTest, ComparedByIdentity) {
  EXPECT_EQ(ErrThingConfigNotFound.Text(), "configuration not found");
  EXPECT_EQ(ErrThingConfigEmpty.Text(), "empty configuration");
  // A copy still matches the predefined error, while a new error with the same text does not. Code
  // that wants to be recognized by Is() has to return the predefined object or a copy of it.
  Error returned = ErrThingConfigNotFound;
  EXPECT_TRUE(returned.Is(ErrThingConfigNotFound));
  EXPECT_FALSE(Error("configuration not found").Is(ErrThingConfigNotFound));
  EXPECT_FALSE(ErrThingConfigEmpty.Is(ErrThingConfigNotFound));
}

}  // namespace
}  // namespace tarnwell::things
