/*
 * Range and character checks on a port or host that hand back an empty Error when the value passes
 * and otherwise stop at the first broken rule.
 */
#include "framework/wot/things/endpoint_checks.h"

#include <string>

namespace tarnwell::things {
namespace {

Error Invalid(std::string_view key, const std::string& what) {
  return Error("invalid configuration: '" + std::string(key) + "' " + what);
}

}  // namespace

Error CheckPort(int64_t port, std::string_view key) {
  if (port < 1 || port > 65535) {
    return Invalid(key, "must be an integer from 1 to 65535, not " + std::to_string(port));
  }
  return {};
}

Error CheckHost(std::string_view host, std::string_view key) {
  if (host.empty()) return Invalid(key, "must not be empty");
  if (host.size() > kMaxHostLength) {
    return Invalid(key, "is " + std::to_string(host.size()) +
                            " bytes long, more than a host name can be (" +
                            std::to_string(kMaxHostLength) + ")");
  }
  for (char c : host) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and be refused by the 0x20
    // test; as unsigned it is 195 and passes.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F)
      return Invalid(key, "must not contain blanks or control characters");
  }
  return {};
}

}  // namespace tarnwell::things
