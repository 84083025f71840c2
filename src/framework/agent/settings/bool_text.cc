/*
 * Compares the whole text with two fixed lists, so "tRUE" or " true" yields nullopt rather than
 * false.
 */
#include "framework/agent/settings/bool_text.h"

namespace tarnwell::settings {

std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False")
    return false;
  return std::nullopt;
}

}  // namespace tarnwell::settings
