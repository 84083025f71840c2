#pragma once
// Errors of the device link.
//
// ErrConnectionTimeout and ErrPropDeletionNotAllowed are single objects compared by identity
// (Error::Is); ErrPropNotFound makes a new error for a property name.

#include <string_view>

#include "framework/kit/error.h"

namespace tarnwell::device {

// "connection timeout": Connect got no outcome from the MQTT client in time.
extern const Error ErrConnectionTimeout;
// "property deletion is not allowed for this technology type".
extern const Error ErrPropDeletionNotAllowed;
// "property '<name>' not found".
Error ErrPropNotFound(std::string_view name);

}  // namespace tarnwell::device
