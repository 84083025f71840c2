/*
 * Lower-cases only A to Z, independent of locale, so UTF-8 bytes in names survive unchanged.
 */
#include "framework/encoding/proto/to_value.h"

namespace tarnwell::proto::detail {

std::string LowerCase(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tarnwell::proto::detail
