#pragma once
// Helpers over the generated gateway messages: text form, equality, decoding and
// enum names. Include this header for all of them.

#include "protocol/decode.h"      // IWYU pragma: export
#include "protocol/enum_names.h"  // IWYU pragma: export
#include "protocol/equality.h"    // IWYU pragma: export
#include "protocol/text_form.h"   // IWYU pragma: export
