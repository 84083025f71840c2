#include "framework/encoding/proto/to_value.h"

#include <gtest/gtest.h>

#include <any>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

namespace tarnwell::proto {
namespace {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;

// Compact JSON form of a Value with sorted keys, to compare whole results in one line.
std::string Json(const Value& v) {
  // The text is parsed and dumped again because map fields have no fixed order in protobuf, while
  // nlohmann::json keeps object keys sorted. A failed EXPECT does not leave the function, so if
  // nothing was written the parse throws on the empty text. Values without a JSON form, such as
  // NaN, are therefore checked without this helper.
  std::string out;
  auto st = google::protobuf::util::MessageToJsonString(v, &out);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return nlohmann::json::parse(out).dump();
}

// Fields() pairs each member with a name. The names are capitalised here but arrive in lower case,
// so "Status" is stored as "status".
struct State {
  std::string status;
  std::string reason;
  auto Fields() const { return std::make_tuple(Field("Status", status), Field("Reason", reason)); }
};

struct Embedded {
  int x = 0;
  auto Fields() const { return std::make_tuple(Field("X", x)); }
};

// A record with a reference member, a nested record, and an embedded record that it leaves out.
struct Outer : Embedded {
  std::shared_ptr<State> last;
  State current;
  std::vector<uint8_t> payload;
  // Hides the Fields() inherited from Embedded, so x stays out of the result unless it is listed
  // here.
  auto Fields() const {
    return std::make_tuple(Field("Last", last), Field("Current", current),
                           Field("PayLoad", payload));
  }
};

// Has a String() method but no Fields(). It is converted as a text because EnableTextValue is
// switched on for it below.
struct Tag {
  std::string s;
  const std::string& String() const { return s; }
};

}  // namespace

template <>
inline constexpr bool kEnableTextValue<Tag> = true;

namespace {

TEST(ToValueTest, Scalars) {
  struct Case {
    const char* name;
    Value got;
    std::string want;
  };
  // The casts to const char* make the argument a pointer, since a bare literal has an array type.
  // A null pointer gives null, not an empty text. The std::string is built with its length of 3,
  // so the zero byte inside it is part of the value and not its end.
  const Case cases[] = {
      {"nothing", ToValue(), "null"},
      {"nullptr", ToValue(nullptr), "null"},
      {"nullopt", ToValue(std::nullopt), "null"},
      {"monostate", ToValue(std::monostate{}), "null"},
      {"true", ToValue(true), "true"},
      {"false", ToValue(false), "false"},
      {"int", ToValue(-42), "-42"},
      {"int8", ToValue(int8_t{-8}), "-8"},
      {"uint16", ToValue(uint16_t{65535}), "65535"},
      {"char is a byte value", ToValue('A'), "65"},
      {"std::byte", ToValue(std::byte{7}), "7"},
      {"double", ToValue(0.5), "0.5"},
      {"literal", ToValue("online"), "\"online\""},
      {"std::string", ToValue(std::string("a\0b", 3)), "\"a\\u0000b\""},
      {"string_view", ToValue(std::string_view("view")), "\"view\""},
      {"const char*", ToValue(static_cast<const char*>("ptr")), "\"ptr\""},
      {"null const char*", ToValue(static_cast<const char*>(nullptr)), "null"},
      {"opted-in text type", ToValue(Tag{"warning"}), "\"warning\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Json(c.got), c.want) << c.name;
  }
}

TEST(ToValueTest, NumbersAreNearestDouble) {
  // 2^64 - 1 needs 64 significant bits and a double has 53, so it rounds up to 2^64.
  EXPECT_EQ(ToValue(std::numeric_limits<uint64_t>::max()).number_value(),
            18446744073709551616.0);  // 2^64
  // -2^63 is a power of two and is held exactly.
  EXPECT_EQ(ToValue(std::numeric_limits<int64_t>::min()).number_value(), -9223372036854775808.0);
  // 2^53 + 1 lies halfway between the doubles 2^53 and 2^53 + 2, and the tie goes to the even one,
  // 2^53.
  EXPECT_EQ(ToValue(int64_t{(1LL << 53) + 1}).number_value(), 9007199254740992.0);  // rounded
  // The float nearest to 0.1 is not the double nearest to 0.1, so the result is compared with the
  // widened float and not with 0.1.
  EXPECT_EQ(ToValue(0.1f).number_value(), static_cast<double>(0.1f));  // widened exactly
  EXPECT_EQ(ToValue(std::numeric_limits<unsigned char>::max()).number_value(), 255.0);
  // Not-finite numbers convert; only their JSON rendering is impossible.
  EXPECT_TRUE(std::isnan(ToValue(std::nan("")).number_value()));
}

TEST(ToValueTest, SequencesAndMaps) {
  struct Case {
    const char* name;
    Value got;
    std::string want;
  };
  const int carray[] = {3, 4};
  // vector<bool> hands out proxy objects instead of bool references, so it needs a row of its own.
  std::vector<bool> bits{true, false};
  // A Struct has text keys, so other key types are written as text: 1 gives "1", true gives
  // "true", and the char 'a' gives "97", matching how chars convert as values. Vectors of bytes or
  // chars stay lists of numbers and do not become texts.
  const Case cases[] = {
      {"empty vector", ToValue(std::vector<int>{}), "[]"},
      {"bytes give numbers", ToValue(std::vector<uint8_t>{1, 2}), "[1,2]"},
      {"chars give numbers", ToValue(std::vector<char>{'a'}), "[97]"},
      {"strings", ToValue(std::vector<std::string>{"a", "b"}), "[\"a\",\"b\"]"},
      {"std::array", ToValue(std::array<double, 2>{1.5, 2}), "[1.5,2]"},
      {"C array", ToValue(carray), "[3,4]"},
      {"list", ToValue(std::list<bool>{true}), "[true]"},
      {"vector<bool>", ToValue(bits), "[true,false]"},
      {"set", ToValue(std::set<int>{2, 1}), "[1,2]"},
      {"nested", ToValue(std::vector<std::vector<int>>{{1}, {}}), "[[1],[]]"},
      {"empty map", ToValue(std::map<std::string, int>{}), "{}"},
      {"string keys", ToValue(std::map<std::string, int>{{"A", 1}, {"b", 2}}), "{\"A\":1,\"b\":2}"},
      {"int keys", ToValue(std::map<int, std::string>{{1, "x"}, {2, "y"}}),
       "{\"1\":\"x\",\"2\":\"y\"}"},
      {"negative and uint64 keys", ToValue(std::map<int64_t, int>{{-3, 0}}), "{\"-3\":0}"},
      {"uint64 max key",
       ToValue(std::map<uint64_t, int>{{std::numeric_limits<uint64_t>::max(), 0}}),
       "{\"18446744073709551615\":0}"},
      {"bool keys", ToValue(std::map<bool, int>{{true, 1}, {false, 0}}),
       "{\"false\":0,\"true\":1}"},
      {"float keys", ToValue(std::map<double, int>{{0.5, 1}}), "{\"0.5\":1}"},
      {"char keys", ToValue(std::map<char, int>{{'a', 1}}), "{\"97\":1}"},
      {"text-type keys", ToValue(std::map<std::string_view, Tag>{{"k", Tag{"v"}}}),
       "{\"k\":\"v\"}"},
      {"unordered map of lists",
       ToValue(std::unordered_map<std::string, std::vector<int>>{{"k", {1}}}), "{\"k\":[1]}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Json(c.got), c.want) << c.name;
  }
}

TEST(ToValueTest, EmptySequenceAndMapAreNotNull) {
  Value list = ToValue(std::vector<int>{});
  // The kind has to be set even when there is no element to add. The accessors return an empty
  // default for a Value of another kind, so the sizes alone would not show the difference.
  ASSERT_EQ(list.kind_case(), Value::kListValue);
  EXPECT_EQ(list.list_value().values_size(), 0);
  Value map = ToValue(std::map<int, int>{});
  ASSERT_EQ(map.kind_case(), Value::kStructValue);
  EXPECT_EQ(map.struct_value().fields_size(), 0);
}

TEST(ToValueTest, RecordsUseLowerCaseNames) {
  Value v = ToValue(State{"online", ""});
  ASSERT_EQ(v.kind_case(), Value::kStructValue);
  const auto& f = v.struct_value().fields();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f.at("status").string_value(), "online");
  // string_value() also returns "" for a Value that holds no text, so the kind is checked first to
  // prove that the empty member was kept.
  ASSERT_EQ(f.at("reason").kind_case(), Value::kStringValue);
  EXPECT_EQ(f.at("reason").string_value(), "");

  Outer o;
  // Gives the embedded member a value that would show up as "x" if the embedded record were
  // flattened into the result.
  o.x = 9;
  o.current = {"error", "boom"};
  o.payload = {1};
  // The empty reference gives null, the embedded record is not flattened.
  EXPECT_EQ(
      Json(ToValue(o)),
      "{\"current\":{\"reason\":\"boom\",\"status\":\"error\"},\"last\":null,\"payload\":[1]}");
  o.last = std::make_shared<State>(State{"offline", "gone"});
  EXPECT_EQ(Json(ToValue(o).struct_value().fields().at("last")),
            "{\"reason\":\"gone\",\"status\":\"offline\"}");
}

TEST(ToValueTest, References) {
  // A raw pointer, both smart pointers and an optional are looked through, so the four calls give
  // the same text as the record itself.
  State s{"online", "Connected"};
  const std::string want = "{\"reason\":\"Connected\",\"status\":\"online\"}";
  EXPECT_EQ(Json(ToValue(&s)), want);
  EXPECT_EQ(Json(ToValue(std::make_shared<State>(s))), want);
  EXPECT_EQ(Json(ToValue(std::make_unique<State>(s))), want);
  EXPECT_EQ(Json(ToValue(std::optional<State>(s))), want);
  EXPECT_EQ(Json(ToValue(std::optional<int>(5))), "5");

  EXPECT_EQ(Json(ToValue(static_cast<State*>(nullptr))), "null");
  EXPECT_EQ(Json(ToValue(std::shared_ptr<State>())), "null");
  EXPECT_EQ(Json(ToValue(std::optional<std::string>())), "null");
  EXPECT_EQ(Json(ToValue(static_cast<const Struct*>(nullptr))), "null");
  // The null pointer keeps its place in the list, so positions and length match the source.
  EXPECT_EQ(Json(ToValue(std::vector<int*>{nullptr})), "[null]");

  // An empty reference to a Value stays empty ("absent"), not null.
  EXPECT_EQ(ToValue(static_cast<const Value*>(nullptr)).kind_case(), Value::KIND_NOT_SET);
  EXPECT_EQ(ToValue(std::shared_ptr<Value>()).kind_case(), Value::KIND_NOT_SET);
}

TEST(ToValueTest, Variants) {
  using V = std::variant<std::monostate, int, std::string, State>;
  // A default-made variant holds its first alternative, here monostate, which converts to null.
  // Otherwise the alternative held at the time decides the kind.
  EXPECT_EQ(Json(ToValue(V{})), "null");
  EXPECT_EQ(Json(ToValue(V{3})), "3");
  EXPECT_EQ(Json(ToValue(V{std::string("x")})), "\"x\"");
  EXPECT_EQ(Json(ToValue(std::vector<V>{1, State{"a", "b"}})),
            "[1,{\"reason\":\"b\",\"status\":\"a\"}]");
}

// Builds a new Struct with two fields on every call, so a test can empty one without touching
// another.
Struct Doc() {
  Struct s;
  (*s.mutable_fields())["temp"].set_number_value(21.5);
  (*s.mutable_fields())["name"].set_string_value("press");
  return s;
}

TEST(ToValueTest, MessagesMovedFromRvaluesCopiedFromLvalues) {
  // Struct: an rvalue is moved in (the source is left empty), an lvalue is copied.
  Struct moved = Doc();
  Value v = ToValue(std::move(moved));
  ASSERT_EQ(v.kind_case(), Value::kStructValue);
  EXPECT_EQ(v.struct_value().fields_size(), 2);
  EXPECT_EQ(moved.fields_size(), 0);  // NOLINT(bugprone-use-after-move): the move is the point

  Struct kept = Doc();
  Value copy = ToValue(kept);
  EXPECT_EQ(kept.fields_size(), 2);
  (*kept.mutable_fields())["extra"].set_bool_value(true);
  EXPECT_EQ(copy.struct_value().fields_size(), 2);  // a copy: later changes do not show

  // The moved Struct's storage is the result's: its map node is reused, not rebuilt.
  Struct big = Doc();
  const Value* node = &big.fields().at("temp");
  Value big_value = ToValue(std::move(big));
  EXPECT_EQ(&big_value.struct_value().fields().at("temp"), node);

  // ListValue and Value.
  ListValue list;
  list.add_values()->set_string_value("x");
  Value lv = ToValue(std::move(list));
  ASSERT_EQ(lv.kind_case(), Value::kListValue);
  EXPECT_EQ(lv.list_value().values(0).string_value(), "x");
  EXPECT_EQ(list.values_size(), 0);  // NOLINT(bugprone-use-after-move)

  Value in;
  in.set_string_value("same");
  EXPECT_EQ(ToValue(in).string_value(), "same");
  EXPECT_EQ(ToValue(std::move(in)).string_value(), "same");

  Value unset;
  EXPECT_EQ(ToValue(unset).kind_case(), Value::KIND_NOT_SET);

  // Containers of documents passed as rvalues move their elements too.
  std::vector<Struct> docs;
  docs.push_back(Doc());
  Value dv = ToValue(std::move(docs));
  EXPECT_EQ(dv.list_value().values(0).struct_value().fields_size(), 2);
  EXPECT_EQ(docs[0].fields_size(), 0);  // NOLINT(bugprone-use-after-move)
}

// Unsupported kinds are refused when the program is compiled.
struct NoFields {
  int x;
};
struct BadRecord {
  std::complex<double> c;
  auto Fields() const { return std::make_tuple(Field("C", c)); }
};
static_assert(kValueConvertible<State>);
static_assert(kValueConvertible<std::map<uint64_t, std::vector<std::optional<State>>>>);
static_assert(kValueConvertible<const Struct&>);
static_assert(!kValueConvertible<std::complex<double>>);
static_assert(!kValueConvertible<long double>);
static_assert(!kValueConvertible<std::any>);
static_assert(!kValueConvertible<void*>);
static_assert(!kValueConvertible<int**>);                  // reference to a reference
static_assert(!kValueConvertible<std::shared_ptr<int*>>);  // reference to a reference
static_assert(!kValueConvertible<std::optional<std::unique_ptr<int>>>);
static_assert(!kValueConvertible<void (*)()>);  // functions
static_assert(!kValueConvertible<std::function<void()>>);
static_assert(!kValueConvertible<NoFields>);              // a record that does not describe itself
static_assert(!kValueConvertible<BadRecord>);             // ... or has an unsupported field
static_assert(!kValueConvertible<std::map<State, int>>);  // keys without a text form
static_assert(!kValueConvertible<std::vector<std::complex<float>>>);
static_assert(!kValueConvertible<std::variant<int, std::any>>);

}  // namespace
}  // namespace tarnwell::proto
