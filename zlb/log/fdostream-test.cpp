// Streams over raw file descriptors.
#include "zlb/log/fdostream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// The fixture's streams write into a pipe, and drain collects from its other end whatever has
// arrived so far. The pipe is non-blocking, so with the write end still open an empty pipe ends
// the loop with -1 instead of hanging the test. The failure test needs no pipe and uses a
// descriptor that cannot be written.
std::string drain(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

class FdStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe2(fds_, O_NONBLOCK), 0); }
  void TearDown() override {
    close(fds_[0]);
    // The close test sets this to -1, so the descriptor is not closed twice.
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
};

TEST_F(FdStream, WritesReachTheDescriptorAtOnce) {
  {
    zt::qnv::fdostream out(fds_[1]);
    out << "value " << 42;
    EXPECT_EQ(drain(fds_[0]), "value 42");  // no buffering in between
    out.put('!');
    out.write("ab", 2);
    EXPECT_TRUE(out.good());
  }
  // Destroying the stream left the descriptor open.
  ASSERT_EQ(write(fds_[1], "+", 1), 1);
  EXPECT_EQ(drain(fds_[0]), "!ab+");
}

TEST_F(FdStream, CloseFlushesAndClosesTheDescriptor) {
  zt::qnv::fdostream out(fds_[1]);
  out << "bye" << std::endl;
  out.close();
  EXPECT_EQ(fcntl(fds_[1], F_GETFD), -1);
  fds_[1] = -1;
  EXPECT_EQ(drain(fds_[0]), "bye\n");
}

TEST(FdStreamFailure, FailedWritesFailTheStream) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Two streams, because the first failure stops a stream from writing again: put goes through
  // overflow, write through xsputn.
  zt::qnv::fdostream chars(fd), block(fd);
  chars.put('x');
  EXPECT_TRUE(chars.bad());
  block.write("xyz", 3);
  EXPECT_TRUE(block.bad());
  close(fd);
}

}  // namespace
