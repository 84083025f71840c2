#include "device/link_descriptors.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarnwell::device {
namespace {

thread_local int refusals = 0;

using SocketPairFunction = int (*)(int, int, int, int*);

SocketPairFunction NextSocketPair() {
  static const SocketPairFunction kNext =
      reinterpret_cast<SocketPairFunction>(NextDefinition("socketpair"));
  return kNext;
}

}  // namespace

void* NextDefinition(const char* name) {
  // A sanitizer linked into the executable defines the function itself, as a weak alias of its
  // interceptor that this program's definition replaces: its interceptor, found by name, still
  // does its bookkeeping.
  const std::string interceptor = std::string("__interceptor_") + name;
  if (void* f = ::dlsym(RTLD_DEFAULT, interceptor.c_str()); f != nullptr) return f;
  return ::dlsym(RTLD_NEXT, name);
}

NoWakeupPair::NoWakeupPair() { ++refusals; }
NoWakeupPair::~NoWakeupPair() { --refusals; }

}  // namespace tarnwell::device

extern "C" int socketpair(int domain, int type, int protocol, int fds[2]) noexcept {
  if (tarnwell::device::refusals > 0) {
    errno = EMFILE;
    return -1;
  }
  if (const auto next = tarnwell::device::NextSocketPair(); next != nullptr)
    return next(domain, type, protocol, fds);
  return static_cast<int>(::syscall(SYS_socketpair, domain, type, protocol, fds));
}
