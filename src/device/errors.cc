#include "device/errors.h"

#include <string>

namespace tarnwell::device {

const Error ErrConnectionTimeout("connection timeout");
const Error ErrPropDeletionNotAllowed("property deletion is not allowed for this technology type");

Error ErrPropNotFound(std::string_view name) {
  return Error("property '" + std::string(name) + "' not found");
}

}  // namespace tarnwell::device
