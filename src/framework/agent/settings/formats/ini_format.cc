#include "framework/agent/settings/formats/ini_format.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <ini.h>

#include "framework/agent/settings/formats/text_checks.h"

namespace tarnwell::settings::formats {
namespace {

// The parser keeps the current section name and the key a continuation line belongs to in
// 50-byte buffers and silently cuts longer names (possibly inside a UTF-8 sequence). A name of
// 49 bytes may already be such a cut one, so names are limited to 48 bytes and longer ones are
// refused rather than stored under a wrong key.
constexpr size_t kMaxName = 48;

enum class NameError { kNone, kSection, kKey };

struct State {
  nlohmann::json root = nlohmann::json::object();
  // The section and key of the last value, to join continuation lines to it.
  std::string last_section, last_name;
  bool have_last = false;
  NameError name_error = NameError::kNone;
  std::string long_section;  // what the parser kept of a section name that is too long
};

int OnValue(void* user, const char* section, const char* name, const char* value) {
  auto& st = *static_cast<State*>(user);
  if (name == nullptr) return 1;  // a section header without keys yet
  if (std::strlen(section) > kMaxName) {
    st.name_error = NameError::kSection;
    st.long_section = section;
    return 0;
  }
  if (std::strlen(name) > kMaxName) {
    st.name_error = NameError::kKey;
    return 0;
  }
  std::string sec(section), key(name);
  nlohmann::json& target = (sec.empty() || sec == "DEFAULT") ? st.root : st.root[sec];
  if (!target.is_object()) target = nlohmann::json::object();
  if (st.have_last && st.last_section == sec && st.last_name == key && target.contains(key) &&
      target[key].is_string()) {
    // inih reports a continuation line (or a repeated key) as another value of the same key.
    target[key] = target[key].get<std::string>() + "\n" + value;
  } else {
    target[key] = std::string(value);
  }
  st.last_section = std::move(sec);
  st.last_name = std::move(key);
  st.have_last = true;
  return 1;
}

// The parser reports a name error at the line of the key; for a section name the header is
// the line to show: the nearest line above that opens the same (cut) section name.
int SectionHeaderLine(std::string_view text, int key_line, const std::string& cut_name) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size() && static_cast<int>(lines.size()) < key_line;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::string opening = "[" + cut_name;
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0; --i) {
    std::string_view line = lines[i];
    if (i == 0 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
      line.remove_prefix(1);
    if (line.substr(0, opening.size()) == opening) return i + 1;
  }
  return key_line;
}

}  // namespace

Result<nlohmann::json> ParseIni(std::string_view text) {
  if (Error err = CheckUtf8(text)) return {{}, err};
  // The parser's default is a fixed 200-byte line buffer, which would reject a long value
  // (a long token) as a malformed line. A growing heap buffer has no such limit. Set once,
  // before the first parse; nothing else in the program uses this parser.
  static std::once_flag unlimited_lines;
  std::call_once(unlimited_lines, [] {
    ini_use_stack = false;
    ini_allow_realloc = true;
    ini_max_line = INT_MAX / 2;
    // The first error ends the parse, so an error the handler reports is the one at the
    // line number the parser returns.
    ini_stop_on_first_error = true;
  });
  State st;
  std::string copy(text);  // the parser needs a terminated string
  int rc = ini_parse_string(copy.c_str(), OnValue, &st);
  if (rc > 0 && st.name_error == NameError::kSection) {
    return {{},
            Error("line " + std::to_string(SectionHeaderLine(text, rc, st.long_section)) +
                  ": section name longer than " + std::to_string(kMaxName) + " bytes")};
  }
  if (rc > 0 && st.name_error == NameError::kKey) {
    return {{},
            Error("line " + std::to_string(rc) + ": key name longer than " +
                  std::to_string(kMaxName) + " bytes")};
  }
  if (rc > 0)
    return {{}, Error("line " + std::to_string(rc) + ": not a section header or key = value")};
  if (rc < 0) return {{}, Error("cannot parse the file")};
  return {std::move(st.root), {}};
}

}  // namespace tarnwell::settings::formats
