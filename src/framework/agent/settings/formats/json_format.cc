#include "framework/agent/settings/formats/json_format.h"

#include <string>

#include "framework/agent/settings/formats/config_format.h"

namespace tarnwell::settings::formats {

namespace {

// Thrown by the parser's callback at the first object or array past the nesting limit.
struct TooDeep {};

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) {
  // The callback sees the number of containers around the one that starts (0 for the
  // top-level object), so the parser stops at the first level past the limit.
  auto limit = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth + 1 > kMaxNesting) {
      throw TooDeep{};
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return {{}, NestedTooDeep()};
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string msg = e.what();
    if (!msg.empty() && msg[0] == '[') {
      if (auto end = msg.find("] "); end != std::string::npos) msg.erase(0, end + 2);
    }
    return {{}, Error(msg)};
  }
  if (!doc.is_object()) return {{}, Error("the top level of the document is not an object")};
  return {std::move(doc), {}};
}

}  // namespace tarnwell::settings::formats
