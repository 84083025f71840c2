#pragma once
// Shows the embedded user documentation in the console, page by page, until the user quits.

#include "base/error.h"

namespace tarnwell {

// Returns the pager's error, if any.
Error ShowUserDocs();

}  // namespace tarnwell
