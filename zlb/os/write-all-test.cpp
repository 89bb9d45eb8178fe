// Whole writes: all of a text larger than the descriptor takes at once, in
// order; failures reported, never taken for a finished write.
#include "zlb/os/write-all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace {

struct pipe_ends {
  int read = -1;
  int write = -1;
  explicit pipe_ends(bool nonblocking) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)), 0);
    read = fds[0];
    write = fds[1];
  }
  // An end holding -1 is skipped, so a test that closes one itself must set it to -1.
  ~pipe_ends() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// A text of several pipe buffers, no two neighbouring blocks alike.
std::string large_text() {
  std::string text;
  for (int i = 0; text.size() < 1024 * 1024; ++i) text += std::to_string(i) + ",";
  return text;
}

// Stops at end of file or at any error. An empty non-blocking pipe ends it with EAGAIN; a blocking
// one whose write end is open would hang it.
std::string drain(int fd) {
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  return got;
}

TEST(WriteAll, ANonBlockingDescriptorTakesAllInOrderWhileTheWaitMakesRoom) {
  pipe_ends p(true);
  const std::string text = large_text();
  std::string received;
  int waits = 0;
  // Writer and reader share one thread, so the pipe is emptied only inside the wait function, each
  // time it is full.
  ASSERT_TRUE(zlb::os::write_all(p.write, text.data(), text.size(), [&](int fd) {
    EXPECT_EQ(fd, p.write);
    ++waits;
    received += drain(p.read);
    return true;
  }));
  // What was written after the last wait is still in the pipe.
  received += drain(p.read);
  EXPECT_GT(waits, 0);
  EXPECT_EQ(received, text);
}

TEST(WriteAll, AFullDescriptorIsAFailureUnlessWaitedFor) {
  const std::string text = large_text();
  {
    pipe_ends p(true);
    errno = 0;
    EXPECT_FALSE(zlb::os::write_all(p.write, text));
    EXPECT_EQ(errno, EAGAIN);
  }
  {
    pipe_ends p(true);
    // A wait function that refuses ends the call at the first full pipe.
    EXPECT_FALSE(zlb::os::write_all(p.write, text.data(), text.size(), [](int) { return false; }));
  }
}

TEST(WriteAll, AClosedPeerIsAFailureWithItsReason) {
  // By default SIGPIPE would end the process before write could return EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  pipe_ends p(false);
  ::close(p.read);
  p.read = -1;
  errno = 0;
  EXPECT_FALSE(zlb::os::write_all(p.write, std::string_view("text")));
  EXPECT_EQ(errno, EPIPE);
  // With size 0 the loop is never entered, so the closed peer goes unnoticed.
  EXPECT_TRUE(zlb::os::write_all(p.write, std::string_view()));
}

}  // namespace
