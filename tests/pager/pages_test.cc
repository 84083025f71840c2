/*
 * Checks SplitIntoPages, which cuts a text into numbered pages for a console of a given width and
 * height. A table pins the exact pages of chosen texts, while a second test runs pseudo-random
 * texts through several console sizes and checks general properties. Both read the result through
 * PageTexts, which verifies the numbering and keeps the texts. The expected values follow one
 * rule: a line holds at most width - 1 characters and a page at most height - 2 lines, and neither
 * limit drops below one.
 */
#include "framework/pager/pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwell::pager {
namespace {

std::vector<std::string> PageTexts(const Pages& pages) {
  std::vector<std::string> out;
  int expected_number = 1;
  for (const auto& [number, text] : pages) {
    EXPECT_EQ(number, expected_number++) << "page numbers must run 1, 2, ...";
    out.push_back(text);
  }
  return out;
}

std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

struct SplitCase {
  const char* name;
  int width;
  int height;
  std::string text;
  std::vector<std::string> pages;
};

TEST(SplitIntoPagesTest, Cases) {
  // A line wraps as soon as it is full, not when the next character arrives. At width 5, "abcd"
  // fills its four places and wraps at once, so the break that follows ends an empty line and x
  // lands on the third.
  const std::vector<SplitCase> cases = {
      {"empty text gives no pages", 80, 25, "", {}},
      {"80x25 holds 23 lines per page", 80, 25, Lines(1, 46), {Lines(1, 23), Lines(24, 46)}},
      {"80x25 24th line begins page 2", 80, 25, Lines(1, 24), {Lines(1, 23), "l24\n"}},
      {"80x25 line of 80 characters wraps after 79",
       80,
       25,
       std::string(80, 'x') + "\n",
       {std::string(79, 'x') + "\nx\n"}},
      {"long line continues on the next line", 10, 5, "abcdefghijKLM\n", {"abcdefghi\njKLM\n"}},
      {"wrap that fills the page carries the rest to the next page",
       10,
       5,
       "1\n2\nabcdefghijklm\n",
       {"1\n2\nabcdefghi\n", "jklm\n"}},
      {"last line without a line break ends the last page", 80, 25, "one\ntwo", {"one\ntwo\n"}},
      {"last line without a line break begins a page of its own",
       80,
       5,
       "a\nb\nc\nd",
       {"a\nb\nc\n", "d\n"}},
      {"text ending exactly at a page end gives no extra page", 80, 5, "a\nb\nc\n", {"a\nb\nc\n"}},
      {"line of exactly W-1 characters then a break gives an empty line",
       5,
       10,
       "abcd\nx",
       {"abcd\n\nx\n"}},
      {"empty lines are lines", 80, 4, "\n\n\n", {"\n\n", "\n"}},
      {"multi-byte characters count once and are never cut",
       4,
       10,
       "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f",
       {"\xc3\xa4\xc3\xb6\xc3\xbc\n\xc3\x9f\n"}},
      {"invalid UTF-8 bytes count as one character each",
       3,
       10,
       "\xff\xfe\xc3",
       {"\xff\xfe\n\xc3\n"}},
      {"console too small still keeps every character", 1, 1, "abc", {"a\n", "b\n", "c\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PageTexts(SplitIntoPages(c.text, c.width, c.height)), c.pages);
  }
}

// Number of UTF-8 code points in s.
int CodePoints(const std::string& s) {
  int n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx, so counting the others counts characters: e2 82
  // ac adds one, for e2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string WithoutLineBreaks(std::string s) {
  std::erase(s, '\n');
  return s;
}

// Any text, any console: pages respect the size and lose no character.
TEST(SplitIntoPagesTest, PagesFitTheConsoleAndKeepEveryCharacter) {
  // Deterministic mix of short, empty, exactly-wide and overlong lines, with multi-byte
  // characters and with and without a final line break.
  std::vector<std::string> texts;
  unsigned state = 12345;
  // Unsigned arithmetic wraps without error, so each run sees the same sequence; the shift drops
  // the low bits, which vary least in such a generator.
  auto next = [&state] { return (state = state * 1103515245u + 12345u) >> 16; };
  for (int t = 0; t < 20; ++t) {
    std::string text;
    const unsigned lines = next() % 120;
    for (unsigned l = 0; l < lines; ++l) {
      const unsigned len = next() % 200;
      for (unsigned i = 0; i < len; ++i) text += (next() % 10 == 0) ? "\xe2\x82\xac" : "k";
      // Odd-numbered texts lack the final break. Zero lines leave the text empty, which must give
      // no pages.
      if (l + 1 < lines || t % 2 == 0) text += '\n';
    }
    texts.push_back(text);
  }

  for (auto [width, height] : {std::pair{80, 25}, {20, 5}, {2, 3}, {132, 50}}) {
    for (const auto& text : texts) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
      const Pages pages = SplitIntoPages(text, width, height);
      std::string joined;
      for (const auto& page : PageTexts(pages)) {
        ASSERT_FALSE(page.empty());
        ASSERT_EQ(page.back(), '\n');
        int lines = 0;
        size_t start = 0;
        // The page is known to end in a break here, so no trailing line escapes the count.
        for (size_t nl = page.find('\n'); nl != std::string::npos; nl = page.find('\n', start)) {
          EXPECT_LE(CodePoints(page.substr(start, nl - start)), width - 1);
          ++lines;
          start = nl + 1;
        }
        EXPECT_LE(lines, height - 2);
        joined += page;
      }
      // Only the last page may be short.
      for (const auto& [number, page] : pages) {
        // Numbers start at 1, so the last page's number equals the size and is exempt.
        if (number < static_cast<int>(pages.size())) {
          EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), height - 2);
        }
      }
      // Wrapping adds breaks of its own, so just the other characters can be compared.
      EXPECT_EQ(WithoutLineBreaks(joined), WithoutLineBreaks(text));
    }
  }
}

}  // namespace
}  // namespace tarnwell::pager
