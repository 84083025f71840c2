#pragma once
// The shared configuration errors. Each is one object, compared by identity (Error::Is).

#include "base/error.h"

namespace tarnwell::things {

// A configuration command without a value, or a device that needs a configuration and has none.
inline const Error ErrThingConfigNotFound{"configuration not found"};
// A configuration whose Struct has no fields.
inline const Error ErrThingConfigEmpty{"empty configuration"};

}  // namespace tarnwell::things
