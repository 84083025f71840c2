#pragma once
// ScalarText: the text of a YAML scalar as the document means it.
//
// yaml-cpp writes the escapes \N (next line, U+0085) and \_ (no-break space, U+00A0) of a
// double-quoted scalar as the single bytes 0x85 and 0xA0, which are not UTF-8; every other
// escape comes out as UTF-8. ScalarText gives those two as UTF-8 and everything else as the
// reader gave it. A lone byte that no such escape in the scalar's own source accounts for is
// left as it is, for the caller's UTF-8 check to refuse. Pure function; thread-safe.

#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace tarnwell::yaml {

// scalar is a scalar node of the document loaded from source (the same text, byte for byte).
std::string ScalarText(const YAML::Node& scalar, std::string_view source);

}  // namespace tarnwell::yaml
