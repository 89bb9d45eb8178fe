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

// A bound on waits for what must happen, far above the slowest machine.
constexpr auto generous = 60s;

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

// The numbered lines the module sends, made as far as needed.
struct numbered_lines {
  std::string text;
  int next = 0;
  std::string const& at_least(size_t n) {
    while (text.size() < n) text += "line " + std::to_string(next++) + "\r\n";
    return text;
  }
};

bool can_write(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

TEST_F(Passthrough, BytesCrossInOrderAndWaitForAStalledSide) {
  a_.start(b_, 10, false, passthrough_client::module_port, "/dev/ttyUSB1", B115200);
  b_.start(a_, 10, false, passthrough_client::serial_port, "/dev/ttyAM0", B115200);
  ASSERT_FALSE(a_.dead());
  ASSERT_FALSE(b_.dead());

  // Nobody reads the serial side: the module sends until the whole pipe
  // stands still. That is, with the loop held: the serial terminal takes no
  // more, the module side's buffer is full, and the module's terminal takes
  // no more either (the stalled side pushed back on the sender instead of
  // dropping). However much the kernel's terminals hold, it is reached.
  numbered_lines sent;
  size_t written = 0;
  auto stalled = [&] {
    zlb::async::core::guard hold(loop_);
    unsigned char const* data = nullptr;
    int held = 0;
    a_.get_data(data, held);
    return held == passthrough_client::buffer_size && !can_write(serial_.slave) && !can_write(module_.master);
  };
  auto until = std::chrono::steady_clock::now() + generous;
  while (!stalled()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the pipe never stood still; " << written << " bytes taken";
    ASSERT_LT(written, size_t{64} << 20) << "a stalled side took everything";
    pollfd p{module_.master, POLLOUT, 0};
    if (::poll(&p, 1, 10) != 1) continue;
    std::string const& text = sent.at_least(written + 1024);
    ssize_t n = ::write(module_.master, text.data() + written, text.size() - written);
    if (n > 0) written += static_cast<size_t>(n);
  }
  ASSERT_GT(written, static_cast<size_t>(passthrough_client::buffer_size));

  // The serial side reads again: the pipe moves on, and everything sent
  // before and after the stall comes out whole and in order.
  const size_t total = written + 3 * passthrough_client::buffer_size;
  std::string const& text = sent.at_least(total);
  std::string got;
  until = std::chrono::steady_clock::now() + generous;
  while (got.size() < total) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << got.size() << " of " << total << " bytes came out";
    pollfd p[2] = {{serial_.master, POLLIN, 0}, {module_.master, static_cast<short>(written < total ? POLLOUT : 0), 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    if ((p[0].revents & POLLIN) != 0) {
      char buffer[4096];
      ssize_t n = ::read(serial_.master, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    if ((p[1].revents & POLLOUT) != 0) {
      ssize_t n = ::write(module_.master, text.data() + written, total - written);
      if (n > 0) written += static_cast<size_t>(n);
    }
  }
  ASSERT_EQ(got.size(), total);
  EXPECT_TRUE(got == text.substr(0, total)) << "bytes lost or reordered";

  // And back the other way.
  const std::string reply = "AT\r";
  ASSERT_EQ(::write(serial_.master, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  EXPECT_EQ(module_.read_for(reply.size(), generous), reply);
}

TEST_F(Passthrough, AnOlderModulesDiagnosticPortGetsItsModeCommandFirst) {
  a_.start(b_, 3, true, passthrough_client::module_port, "/dev/ttyUSB1", B115200);
  b_.start(a_, 3, false, passthrough_client::serial_port, "/dev/ttyAM0", B115200);
  const std::string hello = "hi";
  ASSERT_EQ(::write(serial_.master, hello.data(), hello.size()), 2);
  const std::string command(reinterpret_cast<char const*>(passthrough_client::diagnostic_command), 19);
  std::string got = module_.read_for(21, generous);
  EXPECT_EQ(got, command + hello);
  // A newer module's diagnostic port gets nothing extra.
  a_.start(b_, 10, true, passthrough_client::module_port, "/dev/ttyUSB1", B115200);
  ASSERT_EQ(::write(serial_.master, hello.data(), hello.size()), 2);
  EXPECT_EQ(module_.read_for(2, generous), hello);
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
  auto until = std::chrono::steady_clock::now() + generous;
  while (!b_.dead() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(b_.dead());
}

}  // namespace
}  // namespace zt::qnv::wls_3g
