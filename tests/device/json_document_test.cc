#include "device/json_document.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/equality.h"

namespace tarnwell::device {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

Struct Parse(const std::string& json) {
  Struct s;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &s).ok()) << json;
  return s;
}

std::string Nested(int depth, const std::string& open, const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return "{\"a\":" + s + "}";
}

TEST(JsonDocumentTest, DecodesObjectsAndRefusesEverythingElse) {
  struct Case {
    std::string payload;
    bool ok;
    std::string want;  // JSON of the expected Struct when ok
  } cases[] = {
      {R"({"a":1,"b":"x","c":true,"d":null,"e":[1,"y"],"f":{"g":2.5}})", true,
       R"({"a":1,"b":"x","c":true,"d":null,"e":[1,"y"],"f":{"g":2.5}})"},
      {"{}", true, "{}"},
      {"null", true, "{}"},
      {" \n null\t", true, "{}"},
      {"", false, ""},
      {"   ", false, ""},
      {"[]", false, ""},
      {"[1,2]", false, ""},
      {"\"text\"", false, ""},
      {"42", false, ""},
      {"true", false, ""},
      {"nul", false, ""},
      {"{\"a\":", false, ""},
      {"{\"a\":1}x", false, ""},
      {"{\"a\":1,\"a\":2}", false, ""},
      {"{\"a\":1e400}", false, ""},
      {"{\"a\":\"\xff\"}", false, ""},
      {Nested(30, "{\"a\":", "}"), true, Nested(30, "{\"a\":", "}")},
      {Nested(40, "{\"a\":", "}"), false, ""},
      {Nested(1000, "[", "]"), false, ""},
      {Nested(100000, "{\"a\":", "}"), false, ""},
  };
  for (const auto& c : cases) {
    Struct got;
    (*got.mutable_fields())["stale"].set_bool_value(true);
    Error err = DecodeJsonObject(c.payload, &got);
    const std::string label = c.payload.substr(0, 60);
    if (c.ok) {
      EXPECT_FALSE(err) << label << ": " << err;
      EXPECT_TRUE(protocol::Equal(got, Parse(c.want))) << label;
    } else {
      EXPECT_TRUE(err) << label;
      EXPECT_FALSE(err.Text().empty()) << label;
      EXPECT_EQ(got.fields_size(), 0) << label;
    }
  }
}

// The expected Struct of a document, built through nlohmann's parser: a path that shares
// nothing with the decoder or with protobuf's JSON reader.
Value ToValue(const nlohmann::json& j) {
  Value v;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      v.set_null_value(google::protobuf::NULL_VALUE);
      break;
    case nlohmann::json::value_t::boolean:
      v.set_bool_value(j.get<bool>());
      break;
    case nlohmann::json::value_t::string:
      v.set_string_value(j.get<std::string>());
      break;
    case nlohmann::json::value_t::array:
      v.mutable_list_value();  // an empty list is still a list
      for (const auto& e : j) *v.mutable_list_value()->add_values() = ToValue(e);
      break;
    case nlohmann::json::value_t::object:
      v.mutable_struct_value();
      for (const auto& [k, e] : j.items())
        (*v.mutable_struct_value()->mutable_fields())[k] = ToValue(e);
      break;
    default:
      v.set_number_value(j.get<double>());
  }
  return v;
}

// Apart from the bare null, decoding is exactly the protobuf JSON mapping: it accepts and
// refuses what the mapping does, and builds the same Struct as an independent reading.
TEST(JsonDocumentTest, AgreesWithTheProtobufMapping) {
  struct Case {
    std::string payload;
    bool ok;
    std::string strict = "";  // the document in strict JSON where the payload is not
  } cases[] = {
      {R"({"temperature":21.5,"unit":"C","ok":true,"tags":["a","b"],"nested":{"x":null}})", true},
      {R"({"big":123456789012345678901234567890,"neg":-0,"exp":1e-7,"int":-42})", true},
      {R"({"unicode":"\u00e9\ud83d\ude00","escaped":"a\"b\\c\n","raw":"é✓"})", true},
      {R"({"deep":{"a":[{"b":[[],{}]}]}})", true},
      // protobuf's reader is lenient here, and so is the decoder.
      {R"({"a":1,})", true, R"({"a":1})"},
      {R"({a:1})", true, R"({"a":1})"},
      {"[]", false},
      {"1", false},
      {"", false},
      {"{", false},
      {R"({"a":"\ud800"})", false},
  };
  for (const auto& c : cases) {
    Struct ours, theirs;
    Error err = DecodeJsonObject(c.payload, &ours);
    bool mapping_ok = google::protobuf::util::JsonStringToMessage(c.payload, &theirs).ok();
    EXPECT_EQ(mapping_ok, c.ok) << "protobuf's mapping, " << c.payload;
    EXPECT_EQ(!err, c.ok) << c.payload << ": " << err;
    if (!c.ok || err) continue;
    Value want = ToValue(nlohmann::json::parse(c.strict.empty() ? c.payload : c.strict));
    EXPECT_TRUE(protocol::Equal(ours, want.struct_value())) << c.payload;
  }
}

// Strict JSON is read in one pass without protobuf's reader; everything else goes to that
// reader. Either way the outcome is the mapping's: documents at the border between the two
// routes (numbers past what an integer or a double holds, escapes, bytes JSON does not allow in
// a string, a byte order mark, duplicate keys, leniencies, every nesting depth up to where the
// mapping gives up) are accepted and refused as the mapping does, with the same Struct.
TEST(JsonDocumentTest, BothReadingRoutesGiveTheMappingsOutcome) {
  std::vector<std::string> payloads = {
      R"({"a":9007199254740993,"b":18446744073709551615,"c":18446744073709551616})",
      R"({"a":-9223372036854775808,"b":-9223372036854775809,"c":-0,"d":-0.0,"e":0})",
      R"({"a":1.7976931348623157e308,"b":4.9e-324,"c":2.5E+3,"d":1e-400,"e":-1e400})",
      R"({"a":0.1,"b":123.456e-2,"c":1E2,"d":01})",
      R"({"a":"\u0000","b":"\ud83d\ude00","c":"\udc00","d":"\/\b\f\n\r\t"})",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\xc3\xa9\",\"b\":\"\xed\xa0\x80\"}",
      "\xef\xbb\xbf{\"a\":1}",
      " \t\r\n{\"a\" : [ 1 , 2 ] }\n",
      R"({"a":1,"a":1})",
      R"({"":{"":[]}})",
      R"({"a":'single'})",
      R"({"a":1 /* comment */})",
      R"({"a":[1,2,]})",
      R"({"a":NaN})",
      R"({"a":tru})",
      R"({"a":1}{"b":2})",
      R"({"a":{"b":1}})",
      std::string("{\"a\":1}\0{\"b\":2}", 15),
      std::string("{\"a\":\"x\0y\"}", 12),
  };
  for (int depth = 1; depth <= 60; ++depth) {
    payloads.push_back(Nested(depth, "{\"a\":", "}"));
    payloads.push_back(Nested(depth, "[", "]"));
    payloads.push_back(Nested(depth, "{\"a\":[", "]}"));
  }
  for (const auto& payload : payloads) {
    Struct ours, theirs;
    const Error err = DecodeJsonObject(payload, &ours);
    const bool mapping_ok = google::protobuf::util::JsonStringToMessage(payload, &theirs).ok();
    EXPECT_EQ(!err, mapping_ok) << payload.substr(0, 80) << ": " << err;
    if (mapping_ok && !err) {
      EXPECT_TRUE(protocol::Equal(ours, theirs)) << payload.substr(0, 80);
      // Equal takes 0 and -0 for the same number; the gateway gets the sign too.
      for (const auto& [key, value] : ours.fields()) {
        if (value.kind_case() != Value::kNumberValue) continue;
        EXPECT_EQ(std::signbit(value.number_value()),
                  std::signbit(theirs.fields().at(key).number_value()))
            << payload.substr(0, 80) << " " << key;
      }
    }
  }
}

// Deep arrays are refused as cheaply as deep objects, before the protobuf decoder (whose time
// grows with the square of an array's depth) sees them; nothing it would accept is refused.
TEST(JsonDocumentTest, RefusesDeepNestingBeforeDecoding) {
  for (int depth : {10000, 20000, 40000}) {
    Struct got;
    Error err = DecodeJsonObject(Nested(depth, "[", "]"), &got);
    ASSERT_TRUE(err) << depth;
    EXPECT_EQ(err.Text(), "Message too deep. Max recursion depth reached");
    EXPECT_EQ(got.fields_size(), 0);
  }
  // Around the limit both decoders agree that the document is refused or accepted.
  std::string brackets_in_strings = "{\"s\":\"" + std::string(500, '[') + "\",\"t\":'" +
                                    std::string(500, '{') + "',\"u\":\"\\\"" +
                                    std::string(500, '[') + "\"}";
  const std::string payloads[] = {
      Nested(99, "[", "]"),       Nested(100, "[", "]"),        Nested(101, "[", "]"),
      Nested(49, "[", "]"),       Nested(33, "{\"a\":[", "]}"), Nested(50, "{\"a\":[", "]}"),
      Nested(99, "{\"a\":", "}"), Nested(100, "{\"a\":", "}"),  brackets_in_strings,
  };
  for (const auto& payload : payloads) {
    Struct ours, theirs;
    Error err = DecodeJsonObject(payload, &ours);
    auto status = google::protobuf::util::JsonStringToMessage(payload, &theirs);
    EXPECT_EQ(!err, status.ok()) << payload.substr(0, 60);
    if (status.ok()) {
      EXPECT_TRUE(protocol::Equal(ours, theirs)) << payload.substr(0, 60);
    }
  }
  Struct strings;
  EXPECT_FALSE(DecodeJsonObject(brackets_in_strings, &strings));
}

TEST(JsonDocumentTest, DecodesLargeDocuments) {
  std::string big = "{\"values\":[";
  for (int i = 0; i < 200000; ++i) big += (i ? "," : "") + std::to_string(i);
  big += "],\"text\":\"" + std::string(1 << 20, 'x') + "\"}";
  Struct got;
  ASSERT_FALSE(DecodeJsonObject(big, &got));
  EXPECT_EQ(got.fields().at("values").list_value().values_size(), 200000);
}

TEST(JsonDocumentTest, EncodesCompactWithKeysSortedAtEveryLevel) {
  Struct doc =
      Parse(R"({"version":"1","params":{"z":[{"b":1,"a":2}],"m":{"y":true,"x":null}},"id":"ab"})");
  Result<std::string> json = EncodeSortedJson(doc);
  ASSERT_FALSE(json.err) << json.err;
  EXPECT_EQ(json.value,
            R"({"id":"ab","params":{"m":{"x":null,"y":true},"z":[{"a":2,"b":1}]},"version":"1"})");
}

TEST(JsonDocumentTest, EncodesNumbersAndStrings) {
  struct Case {
    Value value;
    std::string want;
  };
  auto number = [](double d) {
    Value v;
    v.set_number_value(d);
    return v;
  };
  auto text = [](std::string s) {
    Value v;
    v.set_string_value(std::move(s));
    return v;
  };
  Case cases[] = {
      {number(1), "1"},
      {number(-2.5), "-2.5"},
      {number(0.1), "0.1"},
      {number(123456789.125), "123456789.125"},
      {number(1e20), "100000000000000000000"},
      {number(1e21), "1e+21"},
      {number(0.000001), "0.000001"},
      {number(1e-7), "1e-7"},
      {number(-1.5e-300), "-1.5e-300"},
      {text("plain é ✓"), "\"plain é ✓\""},
      {text("q\"b\\n\nt\tc\x01"), R"("q\"b\\n\nt\tc\u0001")"},
  };
  for (const auto& c : cases) {
    Struct doc;
    (*doc.mutable_fields())["v"] = c.value;
    Result<std::string> json = EncodeSortedJson(doc);
    ASSERT_FALSE(json.err) << c.want;
    EXPECT_EQ(json.value, "{\"v\":" + c.want + "}");
    // What we write reads back to the same document.
    EXPECT_TRUE(protocol::Equal(Parse(json.value), doc)) << json.value;
  }
}

TEST(JsonDocumentTest, RefusesWhatJsonCannotCarry) {
  auto with_value = [](Value v) {
    Struct doc;
    (*(*doc.mutable_fields())["outer"].mutable_struct_value()->mutable_fields())["v"] =
        std::move(v);
    return doc;
  };
  Value nan, inf, unset, bad_text;
  nan.set_number_value(std::numeric_limits<double>::quiet_NaN());
  inf.set_number_value(-std::numeric_limits<double>::infinity());
  bad_text.set_string_value("\xc3");
  for (const Value& v : {nan, inf, unset, bad_text}) {
    Result<std::string> json = EncodeSortedJson(with_value(v));
    EXPECT_TRUE(json.err) << v.DebugString();
    EXPECT_EQ(json.value, "");
  }
}

}  // namespace
}  // namespace tarnwell::device
