#include "framework/agent/settings/formats/properties_format.h"

#include <algorithm>
#include <string>
#include <vector>

#include "framework/agent/settings/formats/config_format.h"
#include "framework/agent/settings/formats/text_checks.h"

namespace tarnwell::settings::formats {
namespace {

bool IsPropertiesBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Splits the text into logical lines: a line ending in an odd number of backslashes goes on
// in the next line, whose leading blanks are dropped. Returns each line with its number.
std::vector<std::pair<int, std::string>> LogicalLines(std::string_view text) {
  std::vector<std::pair<int, std::string>> lines;
  std::string current;
  int number = 0, start = 0;
  bool continuing = false;
  size_t pos = 0;
  // The bound includes text.size() so that an empty text, or the end after a final line break,
  // still yields one empty line; a continuation that is waiting there gets closed by it.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    if (continuing) {
      while (!line.empty() && IsPropertiesBlank(line.front())) line.remove_prefix(1);
    } else {
      start = number;
      current.clear();
    }
    size_t slashes = 0;
    while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
    // Backslashes pair up as escaped backslashes, so an odd one is left over to join the lines.
    // With three at the end, one is removed here and the other two later become a single backslash
    // in Unescape.
    continuing = slashes % 2 == 1;
    if (continuing) line.remove_suffix(1);
    current += line;
    if (!continuing) lines.emplace_back(start, current);
    if (end == text.size()) break;
    pos = end + 1;
  }
  // Reached when the very last line ends in a joining backslash and no line break follows: what
  // was collected is still returned.
  if (continuing) lines.emplace_back(start, current);
  return lines;
}

// Resolves the escapes of a key or value.
Error Unescape(std::string_view in, int line, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A backslash with nothing after it stands for itself.
    if (c != '\\' || i + 1 == in.size()) {
      out += c;
      continue;
    }
    c = in[++i];
    switch (c) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        // A character outside the BMP is written as a UTF-16 pair: \uD83D\uDE00.
        auto cp = ParseHex4(in.substr(i + 1));
        if (!cp) return Error("line " + std::to_string(line) + ": invalid unicode escape");
        // Leaves i on the last hex digit; the loop's own increment then moves past it.
        i += 4;
        if (IsHighSurrogate(*cp)) {
          auto low = in.substr(i + 1, 2) == "\\u" ? ParseHex4(in.substr(i + 3)) : std::nullopt;
          if (!low || !IsLowSurrogate(*low)) {
            return Error("line " + std::to_string(line) +
                         ": invalid unicode escape: lone surrogate");
          }
          i += 6;
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        } else if (IsLowSurrogate(*cp)) {
          return Error("line " + std::to_string(line) + ": invalid unicode escape: lone surrogate");
        }
        AppendUtf8(out, *cp);
        break;
      }
      default:
        out += c;  // \\, \=, \:, \# and any other character stand for themselves
    }
  }
  return {};
}

// Sets a dotted key as nested objects, replacing a text that stood where an object is needed.
// A key of n parts nests n levels (the top-level object is the first).
Error SetNested(nlohmann::json& root, const std::string& key, std::string value, int line) {
  if (std::count(key.begin(), key.end(), '.') + 1 > kMaxNesting) {
    return NestedTooDeep("line " + std::to_string(line) + ": ");
  }
  nlohmann::json* node = &root;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string part =
        key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) {
      (*node)[part] = std::move(value);
      return {};
    }
    nlohmann::json& child = (*node)[part];
    if (!child.is_object()) child = nlohmann::json::object();
    node = &child;
    start = dot + 1;
  }
}

}  // namespace

Result<nlohmann::json> ParseProperties(std::string_view text) {
  if (Error err = CheckUtf8(text)) return {{}, err};
  nlohmann::json root = nlohmann::json::object();
  for (const auto& [number, line] : LogicalLines(text)) {
    size_t i = 0;
    while (i < line.size() && IsPropertiesBlank(line[i])) ++i;
    if (i == line.size() || line[i] == '#' || line[i] == '!') continue;
    size_t key_start = i;
    while (i < line.size() && line[i] != '=' && line[i] != ':' && !IsPropertiesBlank(line[i])) {
      if (line[i] == '\\') ++i;  // an escaped separator belongs to the key
      ++i;
    }
    std::string_view raw_key =
        std::string_view(line).substr(key_start, std::min(i, line.size()) - key_start);
    while (i < line.size() && IsPropertiesBlank(line[i])) ++i;
    if (i < line.size() && (line[i] == '=' || line[i] == ':')) ++i;
    while (i < line.size() && IsPropertiesBlank(line[i])) ++i;
    std::string key, value;
    if (auto err = Unescape(raw_key, number, key)) return {{}, err};
    if (i < line.size()) {
      if (auto err = Unescape(std::string_view(line).substr(i), number, value)) return {{}, err};
    }
    if (key.empty()) return {{}, Error("line " + std::to_string(number) + ": missing key")};
    if (auto err = SetNested(root, key, std::move(value), number)) return {{}, err};
  }
  return {std::move(root), {}};
}

}  // namespace tarnwell::settings::formats
