#include "framework/wot/things/json_field.h"

namespace tarnwell::things {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The exact pass covers all fields first: with fields "port" and "Port", the key "Port" reaches
// the second, though the first also matches once case is ignored.
const JsonField* Find(const std::vector<JsonField>& fields, std::string_view key) {
  for (const JsonField& f : fields) {
    if (f.Name() == key) return &f;
  }
  for (const JsonField& f : fields) {
    if (EqualFoldAscii(f.Name(), key)) return &f;
  }
  return nullptr;
}

}  // namespace

namespace json_detail {

std::string KindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number " + v.dump();
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

Error Mismatch(const nlohmann::json& v, const std::string& path, const std::string& type) {
  return Error("json: cannot unmarshal " + KindOf(v) + " into field " +
               (path.empty() ? "<record>" : path) + " of type " + type);
}

}  // namespace json_detail

Error DecodeJsonObject(const nlohmann::json& object, const std::vector<JsonField>& fields,
                       const std::string& path) {
  if (!object.is_object()) return json_detail::Mismatch(object, path, "object");
  for (const auto& [key, value] : object.items()) {
    const JsonField* field = Find(fields, key);
    if (field == nullptr) continue;
    std::string field_path =
        path.empty() ? std::string(field->Name()) : path + "." + std::string(field->Name());
    if (Error err = field->Decode(value, field_path)) return err;
  }
  return {};
}

}  // namespace tarnwell::things
