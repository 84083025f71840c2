/*
 * Parses dotenv text in one forward pass over a Cursor, which counts lines for the error messages.
 * Each round of the main loop consumes an empty line, a comment or one whole entry with its line
 * break, so the next round starts on a new line. Quoted and unquoted values take separate branches
 * that meet where the entry is stored. The first error discards what was read.
 */
#include "framework/agent/settings/formats/dotenv_format.h"

#include <cctype>
#include <string>

#include "framework/agent/settings/formats/text_checks.h"

namespace tarnwell::settings::formats {
namespace {

bool IsDotenvBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

Error LineError(int line, std::string_view what) {
  return Error("line " + std::to_string(line) + ": " + std::string(what));
}

// Reads the text from pos on as one line of the file; pos moves past the line break.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Yields '\0' at the end, so callers can compare the result without testing AtEnd first.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  char Next() {
    char c = text_[pos_++];
    if (c == '\n') ++line_;
    return c;
  }
  void SkipBlanks() {
    while (!AtEnd() && IsDotenvBlank(Peek())) Next();
  }
  // Skips the rest of the line (a comment), including its line break.
  void SkipLine() {
    while (!AtEnd() && Next() != '\n') {
    }
  }
  int Line() const { return line_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<nlohmann::json> ParseDotenv(std::string_view text) {
  if (Error err = CheckUtf8(text)) return {{}, err};
  nlohmann::json root = nlohmann::json::object();
  Cursor in(text);
  while (!in.AtEnd()) {
    in.SkipBlanks();
    if (in.AtEnd()) break;
    if (in.Peek() == '\n') {
      in.Next();
      continue;
    }
    if (in.Peek() == '#') {
      in.SkipLine();
      continue;
    }
    // Kept from the start of the entry, because a quoted value may span lines and its error should
    // point there.
    int line = in.Line();
    std::string key;
    while (!in.AtEnd() && IsKeyChar(in.Peek())) key += in.Next();
    // Just a prefix when a blank follows: "export=1" defines a key named export.
    if (key == "export" && IsDotenvBlank(in.Peek())) {
      in.SkipBlanks();
      key.clear();
      while (!in.AtEnd() && IsKeyChar(in.Peek())) key += in.Next();
    }
    if (key.empty()) return {{}, LineError(line, "expected KEY=value")};
    in.SkipBlanks();
    if (in.Peek() != '=' && in.Peek() != ':') return {{}, LineError(line, "expected KEY=value")};
    in.Next();
    in.SkipBlanks();

    std::string value;
    char quote = in.Peek();
    if (quote == '\'' || quote == '"') {
      in.Next();
      bool closed = false;
      while (!in.AtEnd()) {
        char c = in.Next();
        if (c == quote) {
          closed = true;
          break;
        }
        // Escapes apply in double quotes only, and an escaped quote does not end the value.
        if (quote == '"' && c == '\\' && !in.AtEnd()) {
          char e = in.Next();
          switch (e) {
            case 'n':
              value += '\n';
              break;
            case 'r':
              value += '\r';
              break;
            case 't':
              value += '\t';
              break;
            default:
              value += e;  // \" \\ \$ and the rest stand for themselves
          }
          continue;
        }
        value += c;
      }
      if (!closed) return {{}, LineError(line, "unterminated quoted value")};
      // Only blanks or a comment may follow the closing quote; the '\r' of a CRLF line break
      // counts as a blank.
      in.SkipBlanks();
      if (in.Peek() == '#') {
        in.SkipLine();
      } else if (!in.AtEnd() && in.Next() != '\n') {
        return {{}, LineError(line, "unexpected text after the quoted value")};
      }
    } else {
      // Unquoted: up to the line break or a comment that follows a blank.
      while (!in.AtEnd() && in.Peek() != '\n') {
        char c = in.Next();
        // "a#b" keeps the hash, "a #b" gives "a", and "#b" gives an empty value.
        if (c == '#' && (value.empty() || IsDotenvBlank(value.back()))) {
          in.SkipLine();
          break;
        }
        value += c;
      }
      // Takes the entry's own line break; after a comment that is already gone, and at most an
      // empty line is consumed.
      if (!in.AtEnd() && in.Peek() == '\n') in.Next();
      while (!value.empty() && IsDotenvBlank(value.back())) value.pop_back();
    }
    // A repeated key overwrites the earlier value.
    root[key] = std::move(value);
  }
  return {std::move(root), {}};
}

}  // namespace tarnwell::settings::formats
