/*
 * Reads attributes of the form key = value into one flat JSON object and rejects blocks, lists,
 * objects and heredocs with messages of their own. Parser moves through the text once: Parse
 * drives the loop, calling String for quoted keys and Value for the right-hand side, which uses
 * String in turn. Characters are consumed through Next, which keeps the line number for errors in
 * step. The first error ends parsing and the partial object is dropped.
 */
#include "framework/agent/settings/formats/hcl_format.h"

#include <cctype>
#include <charconv>
#include <string>

#include "framework/agent/settings/formats/text_checks.h"

namespace tarnwell::settings::formats {
namespace {

size_t Digits(std::string_view s, size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

// -?[0-9]+
bool IsInteger(std::string_view s) {
  // With "-12" start is 1 and end is 3, the size; a lone "-" has end equal to start and fails.
  size_t start = (!s.empty() && s[0] == '-') ? 1 : 0;
  size_t end = Digits(s, start);
  return end > start && end == s.size();
}

// -?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?
bool IsNumber(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  size_t end = Digits(s, i);
  if (end == i) return false;
  i = end;
  if (i < s.size() && s[i] == '.') {
    end = Digits(s, i + 1);
    if (end == i + 1) return false;
    i = end;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    end = Digits(s, i);
    // An exponent needs digits, so "1e" and "1e+" fail, while "1.5e-3" ends at index 6, its size,
    // and passes.
    if (end == i) return false;
    i = end;
  }
  return i == s.size();
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<nlohmann::json> Parse() {
    nlohmann::json root = nlohmann::json::object();
    while (true) {
      // Line breaks may pass between attributes; the other calls give false, so that a break
      // inside an attribute is noticed.
      if (auto err = SkipSpaceAndComments(true)) return {{}, err};
      if (AtEnd()) break;
      int line = line_;
      std::string key;
      if (Peek() == '"') {
        auto s = String();
        if (s.err) return {{}, s.err};
        key = std::move(s.value);
      } else if (IsIdentStart(Peek())) {
        while (!AtEnd() && IsIdentChar(Peek())) key += Next();
      } else {
        return {{}, Fail(line, "expected an attribute name")};
      }
      if (auto err = SkipSpaceAndComments(false)) return {{}, err};
      // Catches block headers such as server { or server "a" {, which would otherwise get the
      // vaguer message about a missing '='.
      if (Peek() == '{' || Peek() == '"' || IsIdentStart(Peek())) {
        return {{}, Fail(line, "blocks are not supported, only attributes (key = value)")};
      }
      if (Peek() != '=') return {{}, Fail(line, "expected '=' after \"" + key + "\"")};
      Next();
      if (auto err = SkipSpaceAndComments(false)) return {{}, err};
      auto value = Value();
      if (value.err) return {{}, value.err};
      // Dots in a key stay part of it, so a.b = 1 gives the flat key "a.b". A repeated key
      // overwrites the earlier value.
      root[key] = std::move(value.value);
      if (auto err = SkipSpaceAndComments(false)) return {{}, err};
      // Rejects a = 1 b = 2 on one line; the line break itself is left for the next round to skip.
      if (!AtEnd() && Peek() != '\n')
        return {{}, Fail(line_, "expected a line break after the value of \"" + key + "\"")};
    }
    return {std::move(root), {}};
  }

 private:
  static bool IsIdentStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
  }
  static bool IsIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Yields '\0' at the end of the text, which lets tests for '=' or '{' run without an AtEnd
  // check.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  char Next() {
    char c = text_[pos_++];
    if (c == '\n') ++line_;
    return c;
  }
  Error Fail(int line, const std::string& what) const {
    return Error("line " + std::to_string(line) + ": " + what);
  }

  // Skips blanks and comments; line breaks too when newlines is set.
  Error SkipSpaceAndComments(bool newlines) {
    while (!AtEnd()) {
      char c = Peek();
      if (c == ' ' || c == '\t' || c == '\r' || (newlines && c == '\n')) {
        Next();
      } else if (c == '#' || text_.substr(pos_, 2) == "//") {
        while (!AtEnd() && Peek() != '\n') Next();
      } else if (text_.substr(pos_, 2) == "/*") {
        int line = line_;
        size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Fail(line, "unterminated comment");
        while (pos_ < end + 2) Next();
      } else {
        break;
      }
    }
    return {};
  }

  Result<std::string> String() {
    int line = line_;
    Next();  // opening quote
    std::string out;
    while (true) {
      // Tested before Next, so a raw line break inside the quotes is an error; such text has to be
      // written with \n.
      if (AtEnd() || Peek() == '\n') return {{}, Fail(line, "unterminated string")};
      char c = Next();
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (AtEnd()) return {{}, Fail(line, "unterminated string")};
      char e = Next();
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'u': {
          // A character outside the BMP is written as a UTF-16 pair: \uD83D\uDE00.
          auto cp = ParseHex4(text_.substr(pos_));
          if (!cp) return {{}, Fail(line, "invalid unicode escape")};
          for (int k = 0; k < 4; ++k) Next();
          if (IsHighSurrogate(*cp)) {
            auto low =
                text_.substr(pos_, 2) == "\\u" ? ParseHex4(text_.substr(pos_ + 2)) : std::nullopt;
            if (!low || !IsLowSurrogate(*low))
              return {{}, Fail(line, "invalid unicode escape: lone surrogate")};
            for (int k = 0; k < 6; ++k) Next();
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          } else if (IsLowSurrogate(*cp)) {
            return {{}, Fail(line, "invalid unicode escape: lone surrogate")};
          }
          AppendUtf8(out, *cp);
          break;
        }
        default:
          return {{}, Fail(line, std::string("unknown escape \\") + e)};
      }
    }
    return {std::move(out), {}};
  }

  Result<nlohmann::json> Value() {
    int line = line_;
    char c = Peek();
    if (c == '"') {
      auto s = String();
      if (s.err) return {{}, s.err};
      return {std::move(s.value), {}};
    }
    if (c == '[' || c == '{')
      return {{}, Fail(line, "lists and objects are not supported as values")};
    if (c == '<' && text_.substr(pos_, 2) == "<<")
      return {{}, Fail(line, "heredocs are not supported")};
    std::string word;
    // Takes the whole run before judging it, so "12abc" is reported as one unsupported word rather
    // than as 12 with trailing text.
    while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '.' ||
                        Peek() == '-' || Peek() == '+' || Peek() == '_')) {
      word += Next();
    }
    if (word == "true") return {true, {}};
    if (word == "false") return {false, {}};
    if (IsInteger(word)) {
      int64_t i = 0;
      // Out-of-range text such as 9223372036854775808 fails here and goes on to the double below.
      // "007" is read as decimal and gives 7.
      auto r = std::from_chars(word.data(), word.data() + word.size(), i);
      if (r.ec == std::errc() && r.ptr == word.data() + word.size()) return {i, {}};
    }
    if (IsNumber(word)) {
      // Integers past 64 bits are kept as numbers when a double holds them.
      if (auto d = ParseFiniteDouble(word)) return {*d, {}};
      return {{}, Fail(line, "number out of range: " + word)};
    }
    // Reached at a line end, or at a character that starts no value, such as a single quote.
    if (word.empty()) return {{}, Fail(line, "expected a value")};
    return {
        {},
        Fail(line, "unsupported value \"" + word + "\"; expected a string, a number or a boolean")};
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<nlohmann::json> ParseHcl(std::string_view text) {
  if (Error err = CheckUtf8(text)) return {{}, err};
  return Parser(text).Parse();
}

}  // namespace tarnwell::settings::formats
