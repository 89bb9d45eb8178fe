// The register window and GPIO lines: nothing happens before the window is
// mapped, every change touches only its own bits (also while other threads
// and the hardware change theirs), the Ethernet power bits, the WAN request.
#include "hardware/ks8695.h"

#include "hardware/hardware-test-support.h"
#include "platform/host-record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zk = zthw::ks8695;
namespace zp = zt::platform;
using zthw::testing::bits;
using zthw::testing::register_file;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

TEST(ks8695, WithoutAMappedWindowLinesChangeNothingAndReadFalse) {
  zp::testing::temp_root root;
  register_file regs(root, bits({3}));
  regs.write(zk::ks8695::GPIO_MODE, bits({3}));
  zk::ks8695 chip;
  zk::ks8695Gpio line(&chip, 3), other(&chip, 9);
  // Not initialised yet.
  line.State(false);
  other.Mode(true);
  other.State(true);
  EXPECT_FALSE(line.State());
  EXPECT_FALSE(line.Mode());
  chip.LANPowerControl(15, false);
  chip.WANPowerControl(false);
  EXPECT_EQ(regs.data(), bits({3}));
  EXPECT_EQ(regs.mode(), bits({3}));
  EXPECT_EQ(regs.read(zk::ks8695::LAN_POWER_1) | regs.read(zk::ks8695::LAN_POWER_2) |
                regs.read(zk::ks8695::WAN_POWER),
            0u);

  ASSERT_TRUE(chip.Init());
  EXPECT_TRUE(line.State());
  EXPECT_TRUE(line.Mode());
}

TEST(ks8695, FailedStartsAreReportedAndLeaveTheLinesDead) {
  zp::testing::temp_root root;
  struct row {
    const char* file;  // content of dev/mem; null: none
    const char* line;
  };
  const std::string short_file(0x100, '\0');
  const row rows[] = {
      {nullptr, "ks8695: open mem failed: No such file or directory\n"},
      {short_file.c_str(), "ks8695: Register Memory Map Failed.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    std::filesystem::remove(root("/dev/mem"));
    if (r.file) root.write("/dev/mem", r.file);
    zk::ks8695 chip;
    zk::ks8695Gpio line(&chip, 14);
    CaptureStdout();
    EXPECT_FALSE(chip.Init());
    EXPECT_EQ(GetCapturedStdout(), r.line);
    line.Mode(true);
    line.State(true);
    EXPECT_FALSE(line.State());
  }
}

TEST(ks8695, LineChangesTouchOnlyTheirOwnBit) {
  zp::testing::temp_root root;
  register_file regs(root, 0xA5A50000);
  zk::ks8695 chip;
  ASSERT_TRUE(chip.Init());
  zk::ks8695Gpio line(&chip, 1);
  line.Mode(true);
  line.State(true);
  EXPECT_EQ(regs.data(), 0xA5A50002u);
  EXPECT_EQ(regs.mode(), 0x2u);
  line.State(false);
  EXPECT_EQ(regs.data(), 0xA5A50000u);
  // An input the hardware drives reads as it is.
  zk::ks8695Gpio input(&chip, 16);
  EXPECT_TRUE(input.State());
  regs.set_input(16, false);
  EXPECT_FALSE(input.State());
  // Floating: an input with its data bit set.
  line.SetFloating();
  EXPECT_FALSE(regs.output(1));
  EXPECT_TRUE(regs.level(1));
  EXPECT_FALSE(line.Mode());
  // The chip closed keeps its window: lines still work.
  chip.Close();
  line.State(false);
  EXPECT_FALSE(regs.level(1));
}

TEST(ks8695, PortPowerBitsOfEachRegister) {
  zp::testing::temp_root root;
  register_file regs(root);
  regs.write(zk::ks8695::LAN_POWER_1, 0x00000001);
  regs.write(zk::ks8695::LAN_POWER_2, 0x80000000);
  zk::ks8695 chip;
  ASSERT_TRUE(chip.Init());
  struct row {
    unsigned ports;
    bool on;
    std::uint32_t first, second, wan;
  };
  const std::uint32_t b20 = 1u << 20, b4 = 1u << 4;
  const row rows[] = {
      {12, false, 0x1, 0x80000000 | b20 | b4, 0},  // the second pair down, the first untouched
      {3, false, 0x1 | b20 | b4, 0x80000000 | b20 | b4, 0},
      {1, true, 0x1 | b4, 0x80000000 | b20 | b4, 0},  // bit 0: bit 20 of the first register
      {8, true, 0x1 | b4, 0x80000000 | b20, 0},       // bit 3: bit 4 of the second
      {15, true, 0x1, 0x80000000, 0},
  };
  for (const row& r : rows) {
    chip.LANPowerControl(r.ports, r.on);
    EXPECT_EQ(regs.read(zk::ks8695::LAN_POWER_1), r.first) << r.ports << " " << r.on;
    EXPECT_EQ(regs.read(zk::ks8695::LAN_POWER_2), r.second) << r.ports << " " << r.on;
  }
  regs.write(zk::ks8695::WAN_POWER, 0x101);
  chip.WANPowerControl(false);
  EXPECT_EQ(regs.read(zk::ks8695::WAN_POWER), 0x111u);
  chip.WANPowerControl(true);
  EXPECT_EQ(regs.read(zk::ks8695::WAN_POWER), 0x101u);
}

TEST(ks8695, WanSpeedRequestGoesToTheDriverOfEth1) {
  zp::testing::temp_root root;
  zk::ks8695 chip;
  EXPECT_TRUE(chip.WANForce100FD());
  EXPECT_EQ(root.read(zp::HOST_RECORD_PATH),
            "interface private eth1 0x89ff 1500130000000000010000000100000001000000\n");
}

// Threads that each drive lines of their own, and the hardware changing an
// input, all on the one data register: every change lands.
TEST(ks8695, ConcurrentChangesOfOneRegisterLoseNoBit) {
  zp::testing::temp_root root;
  register_file regs(root);
  zk::ks8695 chip;
  ASSERT_TRUE(chip.Init());
  constexpr int rounds = 20000;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&chip, t] {
      zk::ks8695Gpio a(&chip, 2 * t), b(&chip, 2 * t + 1);
      a.Mode(true);
      for (int i = 0; i < rounds; ++i) {
        a.State(i % 2 == 0);
        b.State(i % 2 != 0);
      }
      // Last: a low, b high.
    });
  }
  threads.emplace_back([&regs] {
    for (int i = 0; i < rounds; ++i) regs.set_input(20, i % 2 == 0);
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(regs.data(), bits({1, 3, 5, 7}));
  EXPECT_EQ(regs.mode(), bits({0, 2, 4, 6}));
}

}  // namespace
