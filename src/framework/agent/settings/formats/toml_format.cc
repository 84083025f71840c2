/*
 * Parses the text with toml++ and rebuilds the resulting table as a JSON tree, node by node. Parse
 * errors arrive as exceptions and are turned into an Error that carries the line and column.
 */
#include "framework/agent/settings/formats/toml_format.h"

#include <sstream>
#include <string>

#include <toml++/toml.h>

namespace tarnwell::settings::formats {
namespace {

// Calls itself for each member and element, so the recursion is as deep as the document. Integers
// and floating-point numbers are tested separately and keep their kinds: 1 stays an integer and
// 1.0 a double.
nlohmann::json Convert(const toml::node& node) {
  if (auto t = node.as_table()) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : *t) obj[std::string(k.str())] = Convert(v);
    return obj;
  }
  if (auto a = node.as_array()) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& v : *a) arr.push_back(Convert(v));
    return arr;
  }
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return i->get();
  if (auto f = node.as_floating_point()) return f->get();
  if (auto b = node.as_boolean()) return b->get();
  // Dates and times: their TOML text.
  std::ostringstream os;
  // The lambda is generic because visit must compile for every node type, although the types
  // handled above have already returned.
  node.visit([&os](const auto& n) { os << n; });
  return os.str();
}

}  // namespace

Result<nlohmann::json> ParseToml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return {Convert(table), {}};
  } catch (const toml::parse_error& e) {
    // Refers into the exception, so it is usable only inside this handler.
    const auto& where = e.source().begin;
    return {{},
            Error("line " + std::to_string(where.line) + ", column " +
                  std::to_string(where.column) + ": " + std::string(e.description()))};
  }
}

}  // namespace tarnwell::settings::formats
