#include "device/link_read_ahead.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "device/link_descriptors.h"

namespace tarnwell::device {
namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);

ReadFunction NextRead() {
  static const ReadFunction kNext = reinterpret_cast<ReadFunction>(NextDefinition("read"));
  return kNext;
}

ssize_t SocketRead(int fd, void* buf, size_t count) {
  if (const auto next = NextRead(); next != nullptr) return next(fd, buf, count);
  return static_cast<ssize_t>(::syscall(SYS_read, fd, buf, count));
}

thread_local ReadAhead* active = nullptr;
// The loop thread's buffer; a ReadAhead made inside another one on the same thread (a handler
// that resumes another link) gets one of its own.
thread_local bool buffer_in_use = false;

char* SharedBuffer() {
  static char buffer[kReadAheadBytes];
  return buffer;
}

}  // namespace

ReadAhead::ReadAhead(int fd, std::string* stashed) : fd_(fd), outer_(active) {
  if (fd_ < 0) return;
  for (ReadAhead* a = outer_; a != nullptr && same_ == nullptr; a = a->outer_) {
    if (a->fd_ == fd_) same_ = &a->Buffer();
  }
  if (same_ == nullptr) {
    if (buffer_in_use) {
      own_ = std::make_unique<char[]>(kReadAheadBytes);
      data_ = own_.get();
    } else {
      buffer_in_use = true;
      data_ = SharedBuffer();
    }
  }
  ReadAhead& b = Buffer();
  if (stashed != nullptr && !stashed->empty() && b.begin_ == b.end_) {
    // A stash is at most one buffer: what one read() brought.
    b.begin_ = 0;
    b.end_ = std::min(stashed->size(), kReadAheadBytes);
    std::memcpy(b.data_, stashed->data(), b.end_);
    stashed->clear();
  }
  active = this;
}

ReadAhead::~ReadAhead() {
  if (fd_ < 0) return;
  active = outer_;
  if (same_ == nullptr && !own_) buffer_in_use = false;
}

void ReadAhead::Stash(std::string* into) {
  ReadAhead& b = Buffer();
  into->append(b.data_ + b.begin_, b.end_ - b.begin_);
  b.begin_ = b.end_ = 0;
}

ssize_t ReadAhead::Read(void* buf, size_t count) {
  ReadAhead& b = Buffer();
  if (b.begin_ == b.end_) {
    b.begin_ = b.end_ = 0;
    // A large read (the body of a large document) goes straight to the caller's memory.
    if (count >= kReadAheadBytes) return SocketRead(fd_, buf, count);
    const ssize_t n = SocketRead(fd_, b.data_, kReadAheadBytes);
    if (n <= 0) return n;
    b.end_ = static_cast<size_t>(n);
  }
  const size_t n = std::min(count, b.end_ - b.begin_);
  std::memcpy(buf, b.data_ + b.begin_, n);
  b.begin_ += n;
  return static_cast<ssize_t>(n);
}

}  // namespace tarnwell::device

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  for (auto* a = tarnwell::device::active; a != nullptr; a = a->Outer()) {
    if (a->Fd() == fd) return a->Read(buf, count);
  }
  return tarnwell::device::SocketRead(fd, buf, count);
}
