/*
 * Checks how parsed JSON is written into typed members. Each test struct returns a list that pairs
 * names with its members, and DecodeJsonObject() matches the keys of a JSON object to that list,
 * then stores the values or returns an error with the path, the JSON kind and the wanted type. The
 * tests cover number ranges, nested records and containers, key case, error paths and numbers that
 * were built in code instead of parsed.
 */
#include "framework/wot/things/json_field.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::things {
namespace {

using nlohmann::json;

struct Limits {
  uint8_t u8 = 0;
  int8_t i8 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool flag = false;
  std::vector<JsonField> JsonFields() {
    return {{"u8", u8},   {"i8", i8},   {"u64", u64},  {"i64", i64},
            {"f32", f32}, {"f64", f64}, {"flag", flag}};
  }
};

TEST(JsonFieldTest, NumbersEnterOnlyWhenIntegralAndInRange) {
  struct Case {
    std::string json;
    std::string err;  // empty: accepted
  };
  // A floating number may enter an integer field if it has no fraction and fits: 127.0 suits int8,
  // 128.0 does not. As doubles, 1.8446744073709552e19 is exactly 2^64 and 9.223372036854776e18 is
  // exactly 2^63, each one past the maximum of its type. The negative counterpart, -2^63, is the
  // int64 minimum and fits. 1e39 exceeds the float maximum of about 3.4e38.
  const Case cases[] = {
      {R"({"u8":255})", ""},
      {R"({"u8":256})", "json: cannot unmarshal number 256 into field u8 of type uint8"},
      {R"({"u8":-1})", "json: cannot unmarshal number -1 into field u8 of type uint8"},
      {R"({"i8":-128})", ""},
      {R"({"i8":-129})", "json: cannot unmarshal number -129 into field i8 of type int8"},
      {R"({"i8":127.0})", ""},
      {R"({"i8":128.0})", "json: cannot unmarshal number 128.0 into field i8 of type int8"},
      {R"({"u64":18446744073709551615})", ""},
      {R"({"u64":1.8446744073709552e19})",
       "json: cannot unmarshal number 1.8446744073709552e+19 into field u64 of type uint64"},
      {R"({"i64":-9223372036854775808})", ""},
      {R"({"i64":9.223372036854776e18})",
       "json: cannot unmarshal number 9.223372036854776e+18 into field i64 of type int64"},
      {R"({"i64":-9.223372036854776e18})", ""},
      {R"({"i64":0.5})", "json: cannot unmarshal number 0.5 into field i64 of type int64"},
      {R"({"i64":true})", "json: cannot unmarshal bool into field i64 of type int64"},
      {R"({"f32":1e39})", "json: cannot unmarshal number 1e+39 into field f32 of type float32"},
      {R"({"f64":1e300,"f32":0.5})", ""},
      {R"({"flag":1})", "json: cannot unmarshal number 1 into field flag of type bool"},
  };
  for (const Case& c : cases) {
    Limits l;
    EXPECT_EQ(DecodeJsonObject(json::parse(c.json), l.JsonFields()).Text(), c.err) << c.json;
  }
  // The rows above show only that a number is accepted. This checks that the extremes also arrive
  // unchanged, including those given in floating form.
  Limits l;
  ASSERT_FALSE(DecodeJsonObject(
      json::parse(R"({"u64":18446744073709551615,"i64":-9.223372036854776e18,"i8":-2.0})"),
      l.JsonFields()));
  EXPECT_EQ(l.u64, UINT64_MAX);
  EXPECT_EQ(l.i64, INT64_MIN);
  EXPECT_EQ(l.i8, -2);
}

struct Inner {
  std::string name;
  std::vector<JsonField> JsonFields() { return {{"name", name}}; }
};

struct Shapes {
  // Starts with three elements so that merging with the two from the JSON would leave a trace.
  std::vector<int> list{9, 9, 9};
  std::map<std::string, Inner> by_name;
  std::optional<Inner> maybe;
  std::vector<Inner> items;
  json raw;
  std::string value, capital_value;  // two fields whose names differ only in case
  std::vector<JsonField> JsonFields() {
    return {{"list", list}, {"byName", by_name}, {"maybe", maybe},        {"items", items},
            {"raw", raw},   {"value", value},    {"Value", capital_value}};
  }
};

TEST(JsonFieldTest, ContainersRecordsAndCase) {
  Shapes s;
  s.by_name["kept"].name = "old";
  // Case is ignored at each level: "LIST" and "byname" match outer fields, "NAME" matches a field
  // of the nested record.
  ASSERT_FALSE(DecodeJsonObject(json::parse(R"({
      "LIST": [1, 2],
      "byname": {"new": {"NAME": "n"}},
      "Maybe": {"name": "m"},
      "items": [{"name": "a"}, {}],
      "raw": {"any": [true]},
      "Value": "exact",
      "VALUE": "folded"
    })"),
                                s.JsonFields()));
  EXPECT_EQ(s.list, (std::vector<int>{1, 2}));  // replaced, not merged
  ASSERT_EQ(s.by_name.size(), 2u);              // entries added
  EXPECT_EQ(s.by_name["kept"].name, "old");
  EXPECT_EQ(s.by_name["new"].name, "n");
  ASSERT_TRUE(s.maybe.has_value());
  EXPECT_EQ(s.maybe->name, "m");
  // The empty object in the source counts as an element too.
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[0].name, "a");
  EXPECT_EQ(s.raw, json::parse(R"({"any":[true]})"));
  // nlohmann::json iterates keys in byte order, so "VALUE" comes before "Value" whatever the
  // source order. Neither may end up in the other's field.
  EXPECT_EQ(s.capital_value, "exact");  // the exact match wins
  EXPECT_EQ(s.value, "folded");         // otherwise the first field equal without regard to case
}

TEST(JsonFieldTest, ErrorsNameThePath) {
  Shapes s;
  // A path writes a list index in brackets, counted from zero, and a map key after a dot. When the
  // outermost value itself has the wrong kind there is no field to name, and the path reads
  // <record>.
  EXPECT_EQ(DecodeJsonObject(json::parse(R"({"items":[{"name":"a"},{"name":3}]})"), s.JsonFields())
                .Text(),
            "json: cannot unmarshal number 3 into field items[1].name of type string");
  EXPECT_EQ(
      DecodeJsonObject(json::parse(R"({"byName":{"k":{"name":false}}})"), s.JsonFields()).Text(),
      "json: cannot unmarshal bool into field byName.k.name of type string");
  EXPECT_EQ(DecodeJsonObject(json::parse(R"({"list":{}})"), s.JsonFields()).Text(),
            "json: cannot unmarshal object into field list of type []int32");
  EXPECT_EQ(DecodeJsonObject(json::parse(R"([1])"), s.JsonFields()).Text(),
            "json: cannot unmarshal array into field <record> of type object");
}

// nlohmann keeps a parsed negative number (and -0) in signed storage, and a number built in
// code from a signed type there whatever its sign: the sign must be read from the value.
TEST(JsonFieldTest, SignedStorageIsNotTakenForANegativeNumber) {
  struct Case {
    json value;
    std::string err;  // empty: accepted
  };
  // Braces around a single pair of key and value make nlohmann build an object. The rows pair
  // signed storage with values on both sides of each limit: 5 enters u8 although it is stored
  // signed, 256 and -1 do not.
  const Case cases[] = {
      {json::parse(R"({"u8":-0})"), ""},
      {json{{"u8", int64_t{5}}}, ""},
      {json{{"u8", int64_t{256}}}, "json: cannot unmarshal number 256 into field u8 of type uint8"},
      {json{{"u8", int64_t{-1}}}, "json: cannot unmarshal number -1 into field u8 of type uint8"},
      {json{{"i8", int64_t{300}}}, "json: cannot unmarshal number 300 into field i8 of type int8"},
      {json{{"i8", int64_t{127}}}, ""},
      {json{{"u64", int64_t{INT64_MAX}}}, ""},
  };
  for (const Case& c : cases) {
    // Guards the premise of the test: parsing a plain 5 would give unsigned storage, and such a
    // row would prove nothing here.
    ASSERT_EQ(c.value.begin()->type(), json::value_t::number_integer) << c.value;
    Limits l;
    // No accepted row contains 99, so a decoder that reports success without storing anything
    // fails the comparisons below.
    l.u8 = 99;
    l.i8 = 99;
    EXPECT_EQ(DecodeJsonObject(c.value, l.JsonFields()).Text(), c.err) << c.value;
    if (c.err.empty()) {
      const json& v = *c.value.begin();
      if (c.value.contains("u8")) {
        EXPECT_EQ(l.u8, v.get<int64_t>()) << c.value;
      }
      if (c.value.contains("i8")) {
        EXPECT_EQ(l.i8, v.get<int64_t>()) << c.value;
      }
      if (c.value.contains("u64")) {
        EXPECT_EQ(l.u64, static_cast<uint64_t>(INT64_MAX)) << c.value;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwell::things
