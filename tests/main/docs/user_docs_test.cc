#include "main/docs/user_docs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarnwell::docs {
namespace {

struct Document {
  const char* file;
  std::string_view (*text)();
  // Headings in order, as level and title; the first one is the document's title.
  std::vector<std::pair<int, std::string>> headings;
  // Names an operator must find in it.
  std::vector<std::string> mentions;
};

const std::vector<Document>& Documents() {
  static const std::vector<Document> kDocs = {
      {"about_agent.md",
       DocsAboutAgent,
       {{1, "About this agent"}, {2, "Technology"}, {2, "Related links"}},
       {"Osrik Tarnwell", "Halcyra", "https://"}},
      {"compatibility.md",
       DocsCompatibility,
       {{1, "Compatibility"}, {2, "Halcyra"}, {2, "Environments"}},
       {"Halcyra v4.0", "Linux", "Windows", "Darwin", "ARM64"}},
      {"device_settings.md",
       DocsDeviceSettings,
       {{1, "Device settings"},
        {2, "Thing"},
        {3, "Configuration"},
        {2, "Properties"},
        {3, "Predefined"},
        {2, "Actions"}},
       {"endpoint", "address", "port", "sdkVersion", "data", "alarm", "plcStatus", "configUpdate",
        "mn/data", "mn/alarm", "mn/plcStatus", "mn/configUpdate", "connect", "disconnect",
        "allData", "control", "params", "\"0\"", "\"1\""}},
      {"how_to_execute.md",
       DocsHowToExecute,
       {{1, "Executing this version"},
        {2, "Input parameters"},
        {2, "Version"},
        {2, "Default"},
        {2, "Enable debug"},
        {2, "Config file"}},
       {"osrik-tarnwell", "--help", "--version", "--user-docs", "--id", "--token", "--gateway",
        "--debug", "--config-file", "id:", "token:", "gateway:", "debug:", "TARNWELL_ID",
        "00000000-0000-0000-0000-000000000000"}},
  };
  return kDocs;
}

std::string ReadSource(const std::string& file) {
  // Binary mode keeps line endings untouched, which the byte-for-byte comparison needs. A file
  // that cannot be opened yields an empty string, which the calling test rejects.
  std::ifstream in(std::string(TARNWELL_DOCS_SOURCE_DIR) + "/" + file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> LinesOf(std::string_view text) {
  std::vector<std::string> lines;
  std::stringstream ss{std::string(text)};
  // getline removes the line feed, and a final one adds no extra entry: "a\n\nb\n" gives "a", ""
  // and "b".
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// Markdown headings outside fenced code blocks.
std::vector<std::pair<int, std::string>> Headings(std::string_view text) {
  std::vector<std::pair<int, std::string>> out;
  bool in_code = false;
  for (const auto& line : LinesOf(text)) {
    // A fence toggles the state, so a line such as "# comment" inside a code example is not taken
    // for a heading.
    if (line.rfind("```", 0) == 0) in_code = !in_code;
    if (in_code || line.empty() || line[0] != '#') continue;
    // The index of the first character other than '#' is the level: "## Version" gives 2, and the
    // title starts at 3. A line of only '#' or one without the space, such as "#tag", is skipped.
    const size_t level = line.find_first_not_of('#');
    if (level == std::string::npos || line[level] != ' ') continue;
    out.emplace_back(static_cast<int>(level), line.substr(level + 1));
  }
  return out;
}

TEST(UserDocsTest, EmbeddedTextsAreTheMarkdownFilesByteForByte) {
  for (const auto& doc : Documents()) {
    SCOPED_TRACE(doc.file);
    const std::string source = ReadSource(doc.file);
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(doc.text(), source);
  }
}

TEST(UserDocsTest, UserDocsJoinsTheFourInOrderWithOneLineBreak) {
  // The texts end in a line break themselves, so the one added between them leaves an empty line.
  // Nothing is added after the last.
  EXPECT_EQ(UserDocs(), std::string(DocsAboutAgent()) + "\n" + std::string(DocsCompatibility()) +
                            "\n" + std::string(DocsDeviceSettings()) + "\n" +
                            std::string(DocsHowToExecute()));
  EXPECT_EQ(&UserDocs(), &UserDocs());  // built once
}

TEST(UserDocsTest, DocumentsKeepTheirStructureAndContent) {
  for (const auto& doc : Documents()) {
    SCOPED_TRACE(doc.file);
    const std::string_view text = doc.text();
    // This must stop the test, because back() on an empty view is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.substr(0, 2), "# ");
    EXPECT_EQ(Headings(text), doc.headings);
    for (const auto& name : doc.mentions) {
      EXPECT_NE(text.find(name), std::string_view::npos) << name;
    }
  }
}

// True when a UUID-shaped text (8-4-4-4-12 hexadecimal digits) starts at s[at].
bool UuidAt(std::string_view s, size_t at) {
  static constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  // The subtraction is unsigned, so at must not exceed s.size(). The caller's loop bound ensures
  // that.
  if (s.size() - at < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = s[at + i];
    // An 'x' in the shape accepts any hexadecimal digit. The cast matters because isxdigit is
    // undefined for negative values, which bytes above 127 can be where char is signed.
    if (kShape[i] == '-' ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

TEST(UserDocsTest, TokenExamplesAreTheZeroPlaceholder) {
  const std::string& docs = UserDocs();
  int found = 0;
  for (size_t at = 0; at < docs.size(); ++at) {
    if (!UuidAt(docs, at)) continue;
    ++found;
    EXPECT_EQ(docs.substr(at, 36), "00000000-0000-0000-0000-000000000000");
    // Together with the loop's own increment this moves 36 characters on, to just after the match.
    at += 35;
  }
  // Without this, documents holding no UUID at all would pass.
  EXPECT_GT(found, 0);
}

// On an 80-column console the pager fills a row with 79 characters and then begins a
// new row, so a line of 79 would be followed by an empty row. Lines of at most 78 are
// shown as written, never broken in the middle of a word.
TEST(UserDocsTest, LinesFitAnEightyColumnConsole) {
  for (const auto& doc : Documents()) {
    SCOPED_TRACE(doc.file);
    for (const auto& line : LinesOf(doc.text())) {
      // size() counts bytes, so a character outside ASCII counts more than once and the limit errs
      // on the strict side.
      EXPECT_LE(line.size(), 78u) << line;
      EXPECT_EQ(line.find('\t'), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace tarnwell::docs
