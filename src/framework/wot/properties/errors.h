#pragma once
// Property errors shared by the agent and its devices.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::properties {

// "property '<name>' not found": a new error for each name.
inline Error ErrPropNotFound(std::string_view name) {
  return Error("property '" + std::string(name) + "' not found");
}

// The gateway asked to delete a single property; compared by identity.
inline const Error ErrPropDeletionNotAllowed{
    "property deletion is not allowed for this technology type"};

}  // namespace tarnwell::properties
