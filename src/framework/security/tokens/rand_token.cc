#include "framework/security/tokens/rand_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tarnwell::tokens {
namespace {

// Fills buf from getrandom(); returns how many bytes were filled.
size_t FillGetrandom(unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(buf + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(got);
  }
  return done;
}

// Falls back to /dev/urandom for what getrandom() could not give (old kernels, seccomp).
void FillUrandom(unsigned char* buf, size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, buf + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  ::close(fd);
}

}  // namespace

std::string RandToken(std::size_t n) {
  std::vector<unsigned char> bytes(n, 0);
  size_t filled = FillGetrandom(bytes.data(), n);
  if (filled < n) FillUrandom(bytes.data() + filled, n - filled);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace tarnwell::tokens
