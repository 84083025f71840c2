#pragma once
// Reads of a device link's socket through a buffer.
//
// libmosquitto reads a packet with one read() for its type, one for each byte of its remaining
// length and one or more for the rest: four system calls for a document of 200 bytes, each a trip
// through the socket's lock. While a ReadAhead lives on a thread, read() of its socket on that
// thread (also inside a ReadAhead of another socket made meanwhile) is served from a buffer that
// one read() of up to kReadAheadBytes fills, so a packet costs one system call and a burst of small
// packets one for all. This program defines read() for that (for every other descriptor and thread
// it is the C library's, or a sanitizer's), exported like socketpair() (link_descriptors.h).
//
// Bytes the buffer holds are bytes epoll no longer reports: whoever reads through a ReadAhead
// reads on while Pending(), or moves what is left out with Stash() (a link that is held keeps
// them until it reads again) and hands them to the next ReadAhead of the same connection.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace tarnwell::device {

inline constexpr size_t kReadAheadBytes = 4096;

class ReadAhead {
 public:
  // `fd` < 0: nothing is read ahead. `stashed` (may be null) holds bytes of the same connection
  // that an earlier ReadAhead left; they are served first, and *stashed is emptied.
  ReadAhead(int fd, std::string* stashed);
  // Bytes left are dropped: the caller's connection has ended, or it stashed them.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  int Fd() const { return fd_; }
  ReadAhead* Outer() const { return outer_; }
  // Bytes read from the socket that nobody has read from the buffer yet.
  size_t Pending() const { return Buffer().end_ - Buffer().begin_; }
  // Appends the pending bytes to *into and empties the buffer.
  void Stash(std::string* into);

  // read() of Fd() on this thread.
  ssize_t Read(void* buf, size_t count);

 private:
  // The one that reads the socket: this, or an outer ReadAhead of the same socket (a link
  // read again from inside one of its own handlers shares its buffer).
  ReadAhead& Buffer() { return same_ != nullptr ? *same_ : *this; }
  const ReadAhead& Buffer() const { return same_ != nullptr ? *same_ : *this; }

  const int fd_;
  ReadAhead* const outer_;  // the thread's ReadAhead before this one
  ReadAhead* same_ = nullptr;
  std::unique_ptr<char[]> own_;  // for one made while the thread's buffer is in use
  char* data_ = nullptr;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace tarnwell::device
