// Fuzz target: bytes from the module into a driver on a recording manager.
// The input is cut at 0xFF bytes; between the pieces the driver's timer runs
// out and its port turns writable, so the pieces reach the initialisation,
// the poll states and the requested-command paths alike.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

#include "monitor/cellular/at-parser-test-support.h"
#include "monitor/cellular/at-parser.h"
#include "platform/clock.h"
#include "zlb/async/core.h"

namespace {

struct null_buffer : std::streambuf {
  int overflow(int c) override { return c; }
};

struct port {
  port() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
    termios t;
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    path = ::ttyname(slave);
  }
  void drain() const {
    char b[4096];
    while (::read(master, b, sizeof b) > 0) {
    }
  }
  int master = -1, slave = -1;
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static null_buffer quiet;
  static std::streambuf* unused = std::cout.rdbuf(&quiet);
  static zt::platform::simulated_clock clock(true);
  static bool installed = (zt::platform::use_clock(&clock), true);
  static port pty;
  (void)unused;
  (void)installed;

  zt::qnv::wls_3g::testing::recording_manager manager;
  manager.sim.pin_enabled = true;
  manager.sim.pin_text = "1234";
  zlb::async::core loop(-1);
  {
    zt::qnv::wls_3g::at_parser driver(manager);
    driver.initialise(loop);
    driver.set_module_type(5, "WLS-3G");
    driver.start(pty.path, true);
    driver.timeout();  // opens the port
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t from = 0;
    for (;;) {
      size_t cut = text.find('\xff', from);
      driver.receive_bytes(std::string_view(text).substr(from, cut == std::string::npos ? cut : cut - from));
      if (cut == std::string::npos) break;
      from = cut + 1;
      driver.timeout();
      driver.writable();
      pty.drain();
      auto& d = manager.record;
      if (d.rssi != 99 && (d.rssi < -2147483647 || d.rssi > d.rssi_max)) std::abort();
      if (d.sim_state < 0 || d.sim_state > 6) std::abort();
    }
    pty.drain();
    driver.stop();
  }
  return 0;
}
