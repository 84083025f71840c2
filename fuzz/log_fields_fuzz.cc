// The log field encoder: whatever the texts and numbers, the fields of an entry form one line
// holding one valid JSON object (nlohmann's strict parser also refuses invalid UTF-8).

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/logger/field_encoder.h"
#include "fuzz/fuzz_checks.h"

using tarnwell::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Layout: 8 bytes of a double, 8 of an integer, then key and value texts split at the
  // first 0 byte.
  if (size < 16) return 0;
  double d;
  long long i;
  std::memcpy(&d, data, 8);
  std::memcpy(&i, data + 8, 8);
  const std::string_view rest = tarnwell::fuzz::AsText(data + 16, size - 16);
  const size_t cut = rest.find('\0');
  const std::string key(rest.substr(0, cut));
  const std::string value(cut == std::string_view::npos ? std::string_view()
                                                        : rest.substr(cut + 1));

  std::string b = "{";
  tarnwell::logger::internal::AppendFields(b, key.c_str(), value, "n", i, "u",
                                           static_cast<unsigned long long>(i), "f", d, "t", key);
  b += '}';
  Check(b.find('\n') == std::string::npos && b.find('\r') == std::string::npos,
        "the fields stay on one line", b);
  auto parsed = nlohmann::json::parse(b, nullptr, false);
  Check(!parsed.is_discarded() && parsed.is_object(), "the fields are one valid JSON object", b);
  Check(parsed["n"] == i, "integers are written exactly", b);  // a fuzzed first key "n" is replaced

  std::string text;
  tarnwell::logger::internal::AppendEscapedText(text, value);
  Check(text.find('\n') == std::string::npos, "escaped text stays on one line", text);
  Check(tarnwell::fuzz::IsValidUtf8(text), "escaped text is valid UTF-8", text);
  return 0;
}
