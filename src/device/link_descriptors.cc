#include "device/link_descriptors.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwell::device {
namespace {

thread_local int refusals = 0;

using SocketPairFunction = int (*)(int, int, int, int*);

// The next definition after this program's: the C library's, or a sanitizer's interceptor
// (which does its bookkeeping and calls the C library's).
SocketPairFunction NextSocketPair() {
  static const SocketPairFunction kNext =
      reinterpret_cast<SocketPairFunction>(::dlsym(RTLD_NEXT, "socketpair"));
  return kNext;
}

}  // namespace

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
