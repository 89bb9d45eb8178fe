// The serial ports: their test on pseudo-terminals, missing devices and
// files that are no port; control lines from the status files; the console
// port's RI and DCD outputs on its GPIO lines.
#include "hardware/uarts.h"

#include "hardware/hardware-test-support.h"
#include "platform/serial-port.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>

namespace zs = zthw::Serial;
namespace zk = zthw::ks8695;
namespace zp = zt::platform;
using zthw::testing::register_file;

namespace {

// A pseudo-terminal linked at a unit path, as socat makes them.
class linked_pty {
 public:
  linked_pty(const zp::testing::temp_root& root, const std::string& unit_path) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    char name[256];
    ttyname_r(slave_, name, sizeof name);
    std::filesystem::create_directories(std::filesystem::path(root(unit_path)).parent_path());
    std::filesystem::create_symlink(name, root(unit_path));
  }
  ~linked_pty() {
    ::close(slave_);
    ::close(master_);
  }

 private:
  int master_ = -1, slave_ = -1;
};

TEST(SerialPorts, PostPassesOnAPortAndFailsOnAMissingOrFalseOne) {
  zp::testing::temp_root root;
  linked_pty s1(root, "/dev/ttyS1"), am0(root, "/dev/ttyAM0");
  root.write("/dev/ttyS0", "not a port");
  zs::UART8250 s1_port("S1", "/dev/ttyS1", 1), s0_port("S2", "/dev/ttyS0", 0), s5_port("S5", "/dev/ttyS5", 5);
  zs::ks8695Uart console("S0", nullptr, nullptr);
  struct row {
    zs::HWSerialPort* port;
    bool passes;
    zs::SerialPortClass role;
  };
  const row rows[] = {{&s1_port, true, zs::DTE}, {&s0_port, false, zs::DTE}, {&s5_port, false, zs::DTE},
                      {&console, true, zs::DCE}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.port->DeviceName());
    EXPECT_FALSE(r.port->HardwareFault()) << "no fault before the first test";
    EXPECT_EQ(r.port->Post(), r.passes);
    EXPECT_EQ(r.port->HardwareFault(), !r.passes);
    EXPECT_EQ(r.port->PortClass(), r.role);
  }
  EXPECT_EQ(console.DeviceName(), "/dev/ttyAM0");
  EXPECT_EQ(console.DisplayName(), "S0");
  // A port that comes back passes its next test.
  std::filesystem::remove(root("/dev/ttyS0"));
  linked_pty s0(root, "/dev/ttyS0");
  EXPECT_TRUE(s0_port.Post());
  EXPECT_FALSE(s0_port.HardwareFault());
}

TEST(SerialPorts, ControlLinesOfEachPortFromItsDriversFile) {
  zp::testing::temp_root root;
  register_file regs(root);
  zk::ks8695 chip;
  ASSERT_TRUE(chip.Init());
  zk::ks8695Gpio ri(&chip, 4), dcd(&chip, 5);
  ri.Mode(true);
  dcd.Mode(true);
  zs::ks8695Uart console("S0", &ri, &dcd);
  zs::UART8250 s1("S1", "/dev/ttyS1", 1), s0("S2", "/dev/ttyS0", 0);
  root.write(zp::SERIAL_STATUS_8250,
             "serinfo:1.0 driver revision:\n"
             "0: uart:16550A port:000003F8 irq:4 tx:0 rx:0 DSR\n"
             "1: uart:16550A port:000002F8 irq:3 tx:0 rx:0 RTS|CTS|DTR\n");
  // The console driver's file lists RI and CD too: the outputs decide those.
  root.write(zp::SERIAL_STATUS_KS8695, "0: uart:KS8695 mmio:0x03FFE000 irq:29 tx:0 rx:0 CTS|CD|RI\n");
  ri.State(true);
  dcd.State(true);
  struct row {
    const zs::RS232Interface* port;
    const char* active;  // of RTS CTS DTR DSR DCD RI
  };
  const row rows[] = {{&s1, "111000"}, {&s0, "000100"}, {&console, "010000"}};
  for (const row& r : rows) {
    std::string active;
    for (int l = zs::LINE_RTS; l <= zs::LINE_RI; ++l)
      active += r.port->ControlLineState(static_cast<zs::SerialPortLine>(l)) ? '1' : '0';
    EXPECT_EQ(active, r.active);
  }
  // No status file: every line inactive.
  std::filesystem::remove(root(zp::SERIAL_STATUS_8250));
  EXPECT_FALSE(s1.ControlLineState(zs::LINE_RTS));
}

TEST(SerialPorts, ConsoleOutputsAreActiveLow) {
  zp::testing::temp_root root;
  register_file regs(root, zthw::testing::bits({4, 5}));
  zk::ks8695 chip;
  zk::ks8695Gpio ri(&chip, 4), dcd(&chip, 5);
  zs::ks8695Uart console("S0", &ri, &dcd);
  // Before the chip is mapped the outputs do nothing and read inactive.
  console.RI(true);
  EXPECT_FALSE(console.ControlLineState(zs::LINE_RI));
  EXPECT_TRUE(regs.level(4));
  ASSERT_TRUE(chip.Init());
  ri.Mode(true);
  dcd.Mode(true);
  console.RI(true);
  EXPECT_FALSE(regs.level(4));
  EXPECT_TRUE(console.ControlLineState(zs::LINE_RI));
  EXPECT_FALSE(console.ControlLineState(zs::LINE_DCD));
  console.DCD(true);
  EXPECT_FALSE(regs.level(5));
  EXPECT_TRUE(console.ControlLineState(zs::LINE_DCD));
  console.RI(false);
  EXPECT_TRUE(regs.level(4));
  EXPECT_FALSE(console.ControlLineState(zs::LINE_RI));
  EXPECT_TRUE(console.ControlLineState(zs::LINE_DCD));
}

}  // namespace
