#pragma once
// Errors of the device link.
//
// ErrConnectionTimeout and ErrPropDeletionNotAllowed are single objects compared by identity
// (Error::Is); ErrPropNotFound makes a new error for a property name. The two property errors
// are the shared ones of the properties module, so the agent and the device hand out the same
// object.

#include "base/error.h"
#include "framework/wot/properties/errors.h"

namespace tarnwell::device {

// "connection timeout": Connect got no outcome from the MQTT client in time.
extern const Error ErrConnectionTimeout;
// "connection canceled": Connect gave up waiting because the device or its link was ended.
extern const Error ErrConnectionCanceled;
// "property deletion is not allowed for this technology type".
using properties::ErrPropDeletionNotAllowed;
// "property '<name>' not found".
using properties::ErrPropNotFound;

}  // namespace tarnwell::device
