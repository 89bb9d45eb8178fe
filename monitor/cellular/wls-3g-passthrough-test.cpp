// Pass-through client pairs on a real event loop over pseudo-terminals: bytes
// cross in order and complete while one side stalls, and a diagnostic port of
// the older modules first gets its mode command.
#include "monitor/cellular/wls-3g-passthrough.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/testing/temp-root.h"

namespace zt::qnv::wls_3g {
namespace {

using namespace std::chrono_literals;

// A terminal linked at a unit path; the test holds the far (master) side.
struct terminal {
  terminal(zt::platform::testing::temp_root& root, std::string const& path) : path(path) {
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t;
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    std::filesystem::create_directories(root("/dev"));
    std::filesystem::create_symlink(::ttyname(slave), root(path));
  }
  ~terminal() {
    ::close(master);
    ::close(slave);
  }
  // Everything that arrives within the time (real), up to want bytes.
  std::string read_for(size_t want, std::chrono::milliseconds limit) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  std::string path;
  int master = -1, slave = -1;
};

class Passthrough : public ::testing::Test {
 protected:
  Passthrough() : module_(root_, "/dev/ttyUSB1"), serial_(root_, "/dev/ttyAM0") {
    setenv("ZT_ROOT", root_.path().c_str(), 1);
    a_.insert(loop_);
    b_.insert(loop_);
    loop_.start();
  }
  zt::platform::testing::temp_root root_;
  terminal module_, serial_;
  zlb::async::core loop_{100};
  passthrough_client a_{nullptr}, b_{nullptr};
};

TEST_F(Passthrough, BytesCrossInOrderAndWaitForAStalledSide) {
  a_.start(b_, 10, false, passthrough_client::module_port, "/dev/ttyUSB1", B115200);
  b_.start(a_, 10, false, passthrough_client::serial_port, "/dev/ttyAM0", B115200);
  ASSERT_FALSE(a_.dead());
  ASSERT_FALSE(b_.dead());

  // Far more than both buffers and the terminals hold (a terminal keeps up
  // to 64 KiB each way besides its line's 4 KiB), while nobody reads the
  // serial side: the module side must stop reading, not drop.
  std::string sent;
  for (int i = 0; sent.size() < 512 * 1024; ++i) sent += "line " + std::to_string(i) + "\r\n";
  size_t written = 0;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (written < sent.size() && std::chrono::steady_clock::now() < until) {
    ssize_t n = ::write(module_.master, sent.data() + written, std::min<size_t>(1024, sent.size() - written));
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    // The module's terminal is full: the pipe has pushed back.
    break;
  }
  ASSERT_GT(written, 0u);
  ASSERT_LT(written, sent.size()) << "the stalled side pushed back on the sender";
  // Now the serial side reads everything: what was written comes out whole.
  std::string got;
  until = std::chrono::steady_clock::now() + 20s;
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < until) {
    while (written < sent.size()) {
      ssize_t n = ::write(module_.master, sent.data() + written, std::min<size_t>(1024, sent.size() - written));
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    got += serial_.read_for(sent.size() - got.size(), 20ms);
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "bytes lost or reordered";

  // And back the other way.
  const std::string reply = "AT\r";
  ASSERT_EQ(::write(serial_.master, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  EXPECT_EQ(module_.read_for(reply.size(), 5s), reply);
}

TEST_F(Passthrough, AnOlderModulesDiagnosticPortGetsItsModeCommandFirst) {
  a_.start(b_, 3, true, passthrough_client::module_port, "/dev/ttyUSB1", B115200);
  b_.start(a_, 3, false, passthrough_client::serial_port, "/dev/ttyAM0", B115200);
  const std::string hello = "hi";
  ASSERT_EQ(::write(serial_.master, hello.data(), hello.size()), 2);
  const std::string command(reinterpret_cast<char const*>(passthrough_client::diagnostic_command), 19);
  std::string got = module_.read_for(21, 5s);
  EXPECT_EQ(got, command + hello);
  // A newer module's diagnostic port gets nothing extra.
  a_.start(b_, 10, true, passthrough_client::module_port, "/dev/ttyUSB1", B115200);
  ASSERT_EQ(::write(serial_.master, hello.data(), hello.size()), 2);
  EXPECT_EQ(module_.read_for(2, 5s), hello);
}

TEST_F(Passthrough, ADeviceThatCannotOpenOrThatClosesEndsTheClient) {
  a_.start(b_, 10, false, passthrough_client::module_port, "/dev/ttyUSB9", B115200);
  EXPECT_TRUE(a_.dead());
  // A network peer that closes.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  b_.start(a_, pair[0]);
  EXPECT_FALSE(b_.dead());
  ::close(pair[1]);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!b_.dead() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(b_.dead());
}

}  // namespace
}  // namespace zt::qnv::wls_3g
