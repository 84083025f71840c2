#include "framework/agent/settings/formats/ini_format.h"

#include <climits>
#include <mutex>
#include <string>

#include <ini.h>

#include "framework/agent/settings/formats/text_checks.h"

namespace tarnwell::settings::formats {
namespace {

struct State {
  nlohmann::json root = nlohmann::json::object();
  // The section and key of the last value, to join continuation lines to it.
  std::string last_section, last_name;
  bool have_last = false;
};

int OnValue(void* user, const char* section, const char* name, const char* value) {
  auto& st = *static_cast<State*>(user);
  if (name == nullptr) return 1;  // a section header without keys yet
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

}  // namespace

Result<nlohmann::json> ParseIni(std::string_view text) {
  if (Error err = CheckUtf8(text)) return {{}, err};
  // The parser's default is a fixed 200-byte line buffer, which would reject a long value
  // (a long token) as a malformed line. A growing heap buffer has no such limit. Set once,
  // before the first parse; nothing else in the program uses this parser.
  static std::once_flag unlimitedLines;
  std::call_once(unlimitedLines, [] {
    ini_use_stack = false;
    ini_allow_realloc = true;
    ini_max_line = INT_MAX / 2;
  });
  State st;
  std::string copy(text);  // the parser needs a terminated string
  int rc = ini_parse_string(copy.c_str(), OnValue, &st);
  if (rc > 0)
    return {{}, Error("line " + std::to_string(rc) + ": not a section header or key = value")};
  if (rc < 0) return {{}, Error("cannot parse the file")};
  return {std::move(st.root), {}};
}

}  // namespace tarnwell::settings::formats
