#pragma once
// RandToken: a random identifier drawn from the operating system's secure random source.
// Thread-safe, stateless.

#include <cstddef>
#include <string>

namespace tarnwell::tokens {

// n random bytes as 2n lower-case hexadecimal digits, high half first, in byte order.
// A failing random source is not reported: bytes it did not fill stay zero.
std::string RandToken(std::size_t n);

}  // namespace tarnwell::tokens
