/*
 * Parses the text with the JSON library and accepts the result when its top level is an object; a
 * parse exception is caught here and comes back as an Error with the library's message.
 */
#include "framework/agent/settings/formats/json_format.h"

#include <string>

namespace tarnwell::settings::formats {

Result<nlohmann::json> ParseJson(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string msg = e.what();
    if (!msg.empty() && msg[0] == '[') {
      if (auto end = msg.find("] "); end != std::string::npos) msg.erase(0, end + 2);
    }
    return {{}, Error(msg)};
  }
  // Valid JSON such as an array or a bare number stops here; an empty object passes.
  if (!doc.is_object()) return {{}, Error("the top level of the document is not an object")};
  return {std::move(doc), {}};
}

}  // namespace tarnwell::settings::formats
