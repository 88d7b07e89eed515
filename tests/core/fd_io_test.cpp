// Whole reads and writes on a descriptor.
#include "core/fd_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/fd.hpp"

namespace {

namespace qc = quelt_lib::core;

struct Pipe {
  qc::UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Four times a pipe's buffer: the writer sees short writes and must go on where each stopped.
TEST(WriteAll, EveryByteArrivesInOrderThroughAPipe) {
  Pipe p;
  const std::string sent = pattern(256 << 10);
  std::string got;
  std::thread reader([&] { EXPECT_EQ(qc::read_up_to(p.read.get(), got, SIZE_MAX), 0); });
  EXPECT_EQ(qc::write_all(p.write.get(), sent), 0);
  p.write.reset();
  reader.join();
  EXPECT_EQ(got, sent);
}

TEST(WriteAll, GivesTheErrnoOfTheFailedWrite) {
  Pipe p;
  EXPECT_EQ(qc::write_all(p.read.get(), "x"), EBADF);  // the read end
  EXPECT_EQ(qc::write_all(p.read.get(), ""), 0);       // nothing to write, nothing tried
}

// A socket whose peer has gone is EPIPE for the writer, not a SIGPIPE that ends the process.
TEST(WriteAll, ASocketWithoutItsPeerIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  qc::UniqueFd mine(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(qc::write_all(mine.get(), "x", {.socket = true}), EPIPE);
}

// On a descriptor that would block: without `wait` the EAGAIN comes back; with it, each wait
// decides whether to write again (every byte then arrives) or to stop with its errno.
TEST(WriteAll, AWriteThatWouldBlockWaitsOrStops) {
  const std::string sent = pattern(256 << 10);
  {
    Pipe p;
    ASSERT_EQ(::fcntl(p.write.get(), F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(qc::write_all(p.write.get(), sent), EAGAIN);
  }
  {
    Pipe p;
    ASSERT_EQ(::fcntl(p.write.get(), F_SETFL, O_NONBLOCK), 0);
    int waits = 0;
    EXPECT_EQ(qc::write_all(p.write.get(), sent, {.wait = [&] { return ++waits == 2 ? ETIMEDOUT : 0; }}), ETIMEDOUT);
    EXPECT_EQ(waits, 2);
  }
  {
    Pipe p;
    ASSERT_EQ(::fcntl(p.write.get(), F_SETFL, O_NONBLOCK), 0);
    std::string got;
    // The waiting side makes room by taking what has arrived so far.
    auto take = [&] {
      char buf[65536];
      const ssize_t n = ::read(p.read.get(), buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return 0;
    };
    EXPECT_EQ(qc::write_all(p.write.get(), sent, {.wait = take}), 0);
    p.write.reset();
    EXPECT_EQ(qc::read_up_to(p.read.get(), got, SIZE_MAX), 0);
    EXPECT_EQ(got, sent);
  }
}

TEST(ReadUpTo, StopsAtTheEndOrTheLimitAndAppends) {
  // What a read leaves unread (at most 50000 bytes) fits in the pipe, so the writer always ends.
  struct Case {
    size_t size, limit, hint;
    std::string before;
    size_t expected;
  } cases[] = {
      {0, 100, 0, "", 0},
      {10, 100, 0, "", 10},
      {10, 10, 11, "", 10},
      {10, 4, 11, "", 4},
      {200000, SIZE_MAX, 0, "", 200000},  // past the first 64 KiB buffer
      {200000, SIZE_MAX, 7, "", 200000},  // a hint far too small
      {200000, 150000, 1 << 30, "", 150000},
      {10, 100, 0, "ab", 12},  // appended after what was there
      {10, 5, 0, "abcdef", 6},  // already past the limit: nothing read
  };
  for (const Case& c : cases) {
    Pipe p;
    const std::string sent = pattern(c.size);
    std::thread writer([&] {
      (void)qc::write_all(p.write.get(), sent);
      p.write.reset();
    });
    std::string out = c.before;
    EXPECT_EQ(qc::read_up_to(p.read.get(), out, c.limit, c.hint), 0) << c.size << " " << c.limit;
    writer.join();
    ASSERT_EQ(out.size(), c.expected) << c.size << " " << c.limit;
    EXPECT_EQ(out.substr(0, c.before.size()), c.before);
    EXPECT_EQ(out.substr(c.before.size()), sent.substr(0, c.expected - std::min(c.expected, c.before.size())));
  }
}

TEST(ReadUpTo, KeepsWhatCameBeforeAFailure) {
  Pipe p;
  std::string out = "kept";
  EXPECT_EQ(qc::read_up_to(p.write.get(), out, 100), EBADF);  // the write end
  EXPECT_EQ(out, "kept");
}

}  // namespace
