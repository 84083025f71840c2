// Reads of a link's socket through the read-ahead buffer: the bytes the library reads are the
// socket's, in order, whichever way they are cut; other descriptors are not touched.

#include "device/link_read_ahead.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwell::device::testing {
namespace {

// A connected pair of non-blocking stream sockets: [0] is read, [1] written.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(::write(fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Bytes still in the socket (not yet read by anybody).
  int Unread() const {
    int n = -1;
    EXPECT_EQ(::ioctl(fd[0], FIONREAD, &n), 0);
    return n;
  }
  std::string Read(size_t count) const {
    std::string out(count, '\0');
    const ssize_t n = ::read(fd[0], out.data(), count);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
};

TEST(ReadAheadTest, OneReadTakesWhatTheSocketHoldsAndServesTheRestInOrder) {
  Pair link, other;
  link.Send("0123456789");
  other.Send("xyz");
  {
    ReadAhead ahead(link.fd[0], nullptr);
    EXPECT_EQ(link.Read(1), "0");
    EXPECT_EQ(link.Unread(), 0);  // taken by the first read
    EXPECT_EQ(ahead.Pending(), 9u);
    EXPECT_EQ(other.Read(2), "xy");  // another socket is read as it is
    EXPECT_EQ(other.Unread(), 1);
    EXPECT_EQ(link.Read(2), "12");
    EXPECT_EQ(link.Read(100), "3456789");  // no more than the buffer holds
    EXPECT_EQ(ahead.Pending(), 0u);
    errno = 0;
    char c;
    EXPECT_EQ(::read(link.fd[0], &c, 1), -1);  // then the socket's own answer
    EXPECT_EQ(errno, EAGAIN);
    link.Send("ab");
    EXPECT_EQ(link.Read(1), "a");
    EXPECT_EQ(ahead.Pending(), 1u);
  }
  // Without a ReadAhead the socket is read directly: the byte left in the buffer is gone with it.
  link.Send("cd");
  EXPECT_EQ(link.Read(1), "c");
  EXPECT_EQ(link.Unread(), 1);
}

TEST(ReadAheadTest, StashedBytesComeBeforeTheSocketsNextOnes) {
  Pair link;
  link.Send("hello world");
  std::string stash;
  {
    ReadAhead ahead(link.fd[0], &stash);
    EXPECT_EQ(link.Read(6), "hello ");
    ahead.Stash(&stash);
    EXPECT_EQ(ahead.Pending(), 0u);
  }
  EXPECT_EQ(stash, "world");
  link.Send("!");
  ReadAhead again(link.fd[0], &stash);
  EXPECT_TRUE(stash.empty());
  EXPECT_EQ(link.Read(3), "wor");
  EXPECT_EQ(link.Read(10), "ld");
  EXPECT_EQ(link.Read(10), "!");
}

TEST(ReadAheadTest, ANestedReadAheadSharesTheBufferOfItsSocketAndKeepsOthersApart) {
  Pair a, b;
  a.Send("AAAA1111");
  b.Send("BBBB2222");
  std::string stash_b;
  ReadAhead outer(a.fd[0], nullptr);
  EXPECT_EQ(a.Read(4), "AAAA");
  {
    ReadAhead same(a.fd[0], nullptr);  // the same link read again from inside its own read
    EXPECT_EQ(same.Pending(), 4u);
    EXPECT_EQ(a.Read(2), "11");
    {
      ReadAhead another(b.fd[0], &stash_b);
      EXPECT_EQ(b.Read(4), "BBBB");
      EXPECT_EQ(a.Read(1), "1");  // still through the buffer its socket shares
      another.Stash(&stash_b);
    }
    EXPECT_EQ(stash_b, "2222");
  }
  EXPECT_EQ(outer.Pending(), 1u);
  EXPECT_EQ(a.Read(8), "1");
}

TEST(ReadAheadTest, ALargeReadWithNothingAheadGoesStraightToTheCaller) {
  Pair link;
  std::string big;
  for (size_t i = 0; i < 3 * kReadAheadBytes; ++i) big.push_back(static_cast<char>('a' + i % 26));
  link.Send(big);
  ReadAhead ahead(link.fd[0], nullptr);
  std::string got = link.Read(2 * kReadAheadBytes);
  EXPECT_EQ(got, big.substr(0, got.size()));
  EXPECT_EQ(ahead.Pending(), 0u);
  while (got.size() < big.size()) {
    const std::string more = link.Read(7);
    ASSERT_FALSE(more.empty());
    got += more;
  }
  EXPECT_EQ(got, big);
}

}  // namespace
}  // namespace tarnwell::device::testing
