// The diagnostic bridge on a loop of its own: a TCP tool on the loopback
// address against the module's diagnostic port, a pseudo-terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "monitor/cellular/wls-3g-passthrough.h"
#include "platform/testing/temp-root.h"

namespace zt::qnv::wls_3g {
namespace {

using namespace std::chrono_literals;

// Everything readable on fd within the time, up to want bytes; stops at end
// of file (eof set).
std::string read_for(int fd, size_t want, std::chrono::milliseconds limit, bool* eof = nullptr) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  // Each pass waits at most 20 ms in poll, so the time limit is checked even when nothing arrives.
  // One read takes up to 4096 bytes, so the result can be longer than want.
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // An error other than EAGAIN or EINTR counts as the end too. After a plain timeout eof is
      // left untouched, so the caller sets it to false beforehand to tell the two apart.
      if (eof) *eof = true;
      break;
    }
  }
  return got;
}

// The assertion leaves only this helper: after a short write the test is marked failed, but the
// caller runs on.
void put(int fd, std::string const& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // Raw mode keeps the terminal layer from echoing or translating bytes, so both sides see
    // exactly what was written.
    termios t;
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    std::filesystem::create_directories(root_("/dev"));
    std::filesystem::create_symlink(::ttyname(slave_), root_("/dev/ttyUSB3"));
    // The log is redirected before the loop starts, so lines written through cout from then on
    // land in log_.
    saved_ = std::cout.rdbuf(log_.rdbuf());
    bridge_.insert(loop_);
    // Port 0 lets the kernel pick a free port; connect_tool asks listening_port() which one it
    // was.
    bridge_.listen_at("127.0.0.1", 0);
    loop_.start();
  }
  void TearDown() override {
    // The bridge stops first, while the pseudo-terminal is still open and log_ still takes its
    // lines.
    bridge_.stop();
    std::cout.rdbuf(saved_);
    ::close(master_);
    ::close(slave_);
  }
  int connect_tool() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(bridge_.listening_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // The log as the loop has written it so far.
  std::string logged() {
    // The guard is held while log_ is read, because the running loop may write to the same stream.
    zlb::async::core::guard g(loop_);
    return log_.str();
  }
  // A round trip tool -> module -> tool through the bridge.
  void exchange(int tool, std::string const& out, std::string const& back) {
    put(tool, out);
    // Comparing everything read also catches stray bytes ahead of the expected ones.
    EXPECT_EQ(read_for(master_, out.size(), 10s), out);
    put(master_, back);
    EXPECT_EQ(read_for(tool, back.size(), 10s), back);
  }

  zt::platform::testing::temp_root root_;
  int master_ = -1, slave_ = -1;
  std::ostringstream log_;
  std::streambuf* saved_ = nullptr;
  // Members are destroyed in reverse order: the bridge goes before the loop it was inserted into,
  // and log_ outlives both.
  zlb::async::core loop_{100};
  diagnostic::server bridge_{nullptr};
};

TEST_F(Bridge, TheToolsBytesAreTheFirstTheModuleSeesOnItsTypes) {
  for (int type : {5, 7, 10}) {
    bridge_.start("/dev/ttyUSB3", type);
    ASSERT_EQ(bridge_.listening_on(), "127.0.0.1");
    int tool = connect_tool();
    // The length 9 is given because the text holds a zero byte; without it the string would end
    // after the first character.
    exchange(tool, std::string("\x7e\x00\x01 probe", 9), "answer\x7e");
    EXPECT_NE(logged().find("DIAG: connection from 127.0.0.1"), std::string::npos) << logged();
    ::close(tool);
    bridge_.stop();
    // Takes what is left on the module side for 100 ms, so that the next type's exchange starts
    // with that tool's own bytes.
    read_for(master_, 1024, 100ms);
  }
}

TEST_F(Bridge, ASecondToolTakesOverAndTheFirstIsClosed) {
  bridge_.start("/dev/ttyUSB3", 5);
  int first = connect_tool();
  exchange(first, "one", "1");
  int second = connect_tool();
  bool eof = false;
  // No byte is expected here; the call returns early only because the connection ends.
  read_for(first, 1, 10s, &eof);
  EXPECT_TRUE(eof) << "the first connection stays open";
  exchange(second, "two", "2");
  ::close(first);
  ::close(second);
}

TEST_F(Bridge, TheToolClosingEndsThePairAndTheBridgeKeepsListening) {
  bridge_.start("/dev/ttyUSB3", 5);
  int tool = connect_tool();
  exchange(tool, "x", "y");
  ::close(tool);
  // The next tool finds the bridge listening and the module side working.
  tool = connect_tool();
  exchange(tool, "again", "ok");
  ::close(tool);
}

TEST_F(Bridge, AModulePortThatCannotBeOpenedClosesTheConnection) {
  // SetUp links only ttyUSB3, so this port does not exist under the temporary root. The failure
  // shows when a tool connects, and the bridge goes on listening afterwards.
  bridge_.start("/dev/ttyUSB9", 5);
  int tool = connect_tool();
  bool eof = false;
  read_for(tool, 1, 10s, &eof);
  EXPECT_TRUE(eof);
  ::close(tool);
  EXPECT_FALSE(bridge_.listening_on().empty());
}

TEST_F(Bridge, AnAddressInUseIsReportedAndLeavesTheBridgeOff) {
  bridge_.start("/dev/ttyUSB3", 5);
  const unsigned short taken = bridge_.listening_port();
  diagnostic::server other{nullptr};
  other.insert(loop_);
  // Same address and same port as the running bridge, so the second server cannot bind.
  other.listen_at("127.0.0.1", taken);
  other.start("/dev/ttyUSB3", 5);
  EXPECT_NE(logged().find("DIAG: server setup failed: "), std::string::npos) << logged();
  EXPECT_EQ(other.listening_on(), "");
  other.stop();
}

}  // namespace
}  // namespace zt::qnv::wls_3g
