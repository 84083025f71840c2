/*
 * Collects errors in one shared object and checks the text it renders: empty for none, the bare
 * message for one, a count and a sorted, numbered list for more. Absent errors are dropped,
 * sorting leaves the stored order alone, and a returned error keeps the text it had when it was
 * taken.
 */
#include "framework/warn/multi_error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarnwell::warn {
namespace {

TEST(MultiErrorTest, Text) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // "" stands for an absent error
    std::string want;
  };
  // Numbers are padded to two columns, so " 9: i" lines up with "10: j", and no newline follows
  // the last entry.
  const Case cases[] = {
      {"none", {}, ""},
      {"only absent", {"", ""}, ""},
      {"one alone, no count", {"", "device 7: timeout", ""}, "device 7: timeout"},
      {"sorted, numbered", {"B", "A"}, "2 Errors:\n 1: A\n 2: B"},
      {"duplicates kept", {"x", "x"}, "2 Errors:\n 1: x\n 2: x"},
      {"byte order: upper before lower", {"b", "B", "a"}, "3 Errors:\n 1: B\n 2: a\n 3: b"},
      {"ten",
       {"j", "i", "h", "g", "f", "e", "d", "c", "b", "a"},
       "10 Errors:\n 1: a\n 2: b\n 3: c\n 4: d\n 5: e\n 6: f\n 7: g\n 8: h\n 9: i\n10: j"},
  };
  for (const Case& c : cases) {
    auto m = NewMultiError();
    for (const std::string& t : c.texts) {
      m->Append(t.empty() ? Error() : Error(t));
    }
    EXPECT_EQ(m->Text(), c.want) << c.name;
    // An empty want also means that Empty() holds and that the returned error tests false.
    EXPECT_EQ(m->Empty(), c.want.empty()) << c.name;
    Error ret = m->Return();
    EXPECT_EQ(static_cast<bool>(ret), !c.want.empty()) << c.name;
    EXPECT_EQ(ret.Text(), c.want) << c.name;
  }
}

TEST(MultiErrorTest, KeepsCollectedOrderAndAcceptsSeveralAtOnce) {
  auto m = NewMultiError();
  m->Append(Error("z"), Error(), Error("a"));
  (void)m->Text();
  // Text() has run by now, so sorting the stored list in place would show up here as "a" before
  // "z".
  const auto errors = m->Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Text(), "z");
  EXPECT_EQ(errors[1].Text(), "a");
}

TEST(MultiErrorTest, ReturnIsASnapshot) {
  auto m = NewMultiError();
  m->Append(Error("first"));
  Error one = m->Return();
  m->Append(Error("second"));
  Error two = m->Return();
  EXPECT_EQ(one.Text(), "first");
  EXPECT_EQ(two.Text(), "2 Errors:\n 1: first\n 2: second");
}

TEST(MultiErrorTest, ConcurrentAppendAndRead) {
  auto m = NewMultiError();
  {
    // The threads join when this vector goes out of scope, so the count below is taken after all 4
    // * 100 appends.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([m, t] {
        for (int i = 0; i < 100; ++i) {
          m->Append(Error("e" + std::to_string(t)));
          (void)m->Text();
          (void)m->Empty();
        }
      });
    }
  }
  EXPECT_EQ(m->Errors().size(), 400u);
}

}  // namespace
}  // namespace tarnwell::warn
