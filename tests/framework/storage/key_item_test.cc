#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>

#include "framework/storage/item.h"
#include "framework/storage/key.h"

namespace tarnwell::storage {
namespace {

struct Point {
  int x, y;
  bool operator==(const Point&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Point& p) {
    return os << "{" << p.x << " " << p.y << "}";
  }
};

}  // namespace
}  // namespace tarnwell::storage

// Must come before the first use that would instantiate std::hash for Point, so the namespaces are
// closed here and reopened below.
template <>
struct std::hash<tarnwell::storage::Point> {
  size_t operator()(const tarnwell::storage::Point& p) const {
    return std::hash<int>{}(p.x * 31 + p.y);
  }
};

namespace tarnwell::storage {
namespace {

TEST(KeyTest, EqualityIncludesType) {
  EXPECT_EQ(Key(uint64_t{5}), Key(uint64_t{5}));
  EXPECT_FALSE(Key(uint64_t{5}) == Key(int64_t{5}));
  EXPECT_FALSE(Key(uint64_t{5}) == Key(uint64_t{6}));
  EXPECT_EQ(Key("a"), Key(std::string("a")));  // C strings are stored as std::string
  EXPECT_EQ(Key(), Key(nullptr));
  EXPECT_FALSE(Key() == Key(0));
  // Four keys go in and the repeated uint64_t 5 collapses, while the int64_t 5 stays separate: 3
  // remain.
  std::unordered_set<Key> set{Key(uint64_t{5}), Key(int64_t{5}), Key(uint64_t{5}),
                              Key(Point{1, 2})};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(*Key(uint64_t{9}).As<uint64_t>(), 9u);
  EXPECT_EQ(Key(uint64_t{9}).As<int64_t>(), nullptr);
}

TEST(KeyTest, TextAndTypeName) {
  struct Case {
    Key key;
    std::string text, type;
  };
  // The first row is the largest uint64_t, which would print as -1 after a detour through a signed
  // type. A plain stream insertion would write int8_t as a character, so "-3" needs a numeric
  // conversion.
  const Case cases[] = {
      {uint64_t{18446744073709551615ull}, "18446744073709551615", "uint64_t"},
      {int8_t{-3}, "-3", "int8_t"},
      {true, "true", "bool"},
      {0.25, "0.25", "double"},
      {std::string("dev"), "dev", "std::string"},
      {Point{1, 2}, "{1 2}", "tarnwell::storage::(anonymous namespace)::Point"},
      {nullptr, "<nil>", "<nil>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.key.Text(), c.text);
    EXPECT_EQ(c.key.TypeName(), c.type);
  }
}

struct Base {
  virtual ~Base() = default;
};
struct Left {
  virtual ~Left() = default;
  int l = 1;
};
// Multiple inheritance: the most derived object does not start at the base's address.
struct Derived : Left, Base {
  int d = 2;
};

TEST(ItemTest, ReferencesKeepTheObjectAndItsConcreteType) {
  auto d = std::make_shared<Derived>();
  std::shared_ptr<Base> as_base = d;
  Item item(as_base);
  EXPECT_TRUE(item.IsReference());
  EXPECT_EQ(item.Type(), typeid(Derived));
  EXPECT_TRUE(item.Is<Derived>());
  EXPECT_TRUE(item.Is<Base>());
  EXPECT_FALSE(item.Is<Left>());
  EXPECT_EQ(item.As<Derived>(), d);
  EXPECT_EQ(item.As<Base>(), as_base);
  EXPECT_EQ(item.As<Left>(), nullptr);
  EXPECT_EQ(item.TypeName(), "std::shared_ptr<tarnwell::storage::(anonymous namespace)::Derived>");
  EXPECT_EQ(item.ReferredTypeName(), "tarnwell::storage::(anonymous namespace)::Derived");
  EXPECT_TRUE(item.SameAs(Item(d)));
  EXPECT_FALSE(item.SameAs(Item(std::make_shared<Derived>())));

  Item null(std::shared_ptr<Base>{});
  EXPECT_TRUE(null.Present());
  EXPECT_EQ(null.Type(), typeid(Base));
  EXPECT_EQ(null.As<Base>(), nullptr);
}

TEST(ItemTest, ValuesAndAbsent) {
  Item v(std::string("x"));
  EXPECT_FALSE(v.IsReference());
  EXPECT_EQ(*v.As<std::string>(), "x");
  EXPECT_EQ(v.TypeName(), "std::string");
  Item absent;
  EXPECT_FALSE(absent.Present());
  EXPECT_EQ(absent.TypeName(), "<nil>");
  EXPECT_EQ(absent.As<int>(), nullptr);
}

}  // namespace
}  // namespace tarnwell::storage
