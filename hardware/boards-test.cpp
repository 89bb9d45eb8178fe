// The main boards: what Init leaves in the registers of each board, the
// reset switch, LAN power, and the module power sequences with their levels
// and waits on a clock that notes them.
#include "hardware/belvin-boards.h"
#include "hardware/corvath-boards.h"
#include "hardware/serial-board.h"
#include "hardware/unknown-board.h"

#include "hardware/hardware-test-support.h"
#include "platform/host-record.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace zb = zthw::Boards;
namespace zk = zthw::ks8695;
namespace zp = zt::platform;
using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using zthw::testing::bits;
using zthw::testing::register_file;
using zthw::testing::sequence_clock;

namespace {

constexpr std::uint32_t LAN_PAIR = (1u << 20) | (1u << 4);
constexpr std::uint32_t WAN_DOWN = 1u << 4;
const char* const WAN_REQUEST = "interface private eth1 0x89ff 1500130000000000010000000100000001000000\n";

// The operations the tests use of every board, the placeholder's included.
struct any_board {
  std::function<bool()> init;
  std::function<void()> close;
  std::function<void(bool)> lan;
  std::function<bool()> reset_switch;  // null: none
  std::function<void(bool)> module_power;
  std::function<bool()> module_powered;
  zthw::Leds::LEDInterface* status;
  zthw::Leds::LEDInterface* signal;
};

template <class B>
any_board gpio_board(B& b) {
  return {[&b] { return b.Init(); },
          [&b] { b.Close(); },
          [&b](bool on) { b.LANPowerControl(on); },
          [&b] { return b.ReadConfigResetSwitch(); },
          [&b](bool on) { b.ModulePower(on); },
          [&b] { return b.ModulePower(); },
          b.StatusLED(),
          b.SignalLED()};
}

struct board_case {
  const char* name;
  std::function<std::shared_ptr<void>(any_board&)> make;
  std::uint32_t outputs;    // the mode register after Init
  int reset_switch;         // its line, -1: none
  bool wan_up;              // Corvath: forced to 100 Mbit/s full duplex and up
};

template <class B>
std::function<std::shared_ptr<void>(any_board&)> maker() {
  return [](any_board& out) {
    auto b = std::make_shared<B>();
    out = gpio_board(*b);
    return std::shared_ptr<void>(b);
  };
}

std::shared_ptr<void> make_placeholder(any_board& out) {
  auto b = std::make_shared<zb::UnknownKS8695::Rev>();
  out = {[b] { return b->Init(); }, [b] { b->Close(); }, [b](bool on) { b->LANPowerControl(on); }, nullptr, nullptr,
         nullptr, b->StatusLED(), b->SignalLED()};
  return b;
}

const std::uint32_t LEDS = bits({14, 15, 6, 7});
const board_case BOARDS[] = {
    {"UnknownKS8695::Rev", make_placeholder, LEDS, -1, false},
    {"Belvin::Rev1", maker<zb::Belvin::Rev1>(), LEDS | bits({4, 5, 12, 13}), 10, false},
    {"Belvin::Rev3", maker<zb::Belvin::Rev3>(), LEDS | bits({4, 5, 12, 13, 10}), 2, false},
    {"Corvath::Rev2", maker<zb::Corvath::Rev2>(), LEDS | bits({4, 5, 12, 13}), 0, true},
    {"Corvath::Rev3", maker<zb::Corvath::Rev3>(), LEDS | bits({4, 5, 12, 13}), 0, true},
};

TEST(MainBoards, InitSetsDirectionsLedsOffAndPortPower) {
  for (const board_case& c : BOARDS) {
    SCOPED_TRACE(c.name);
    zp::testing::temp_root root;
    // Every line high and an output before: Init must make the switch an
    // input and the LEDs dark, and leave the other lines' levels alone.
    register_file regs(root, 0xFFFFFFFF);
    regs.write(zk::ks8695::GPIO_MODE, 0xFFFF0000 & ~LEDS & ~c.outputs);
    if (c.reset_switch >= 0) regs.write(zk::ks8695::GPIO_MODE, regs.mode() | (1u << c.reset_switch));
    regs.write(zk::ks8695::WAN_POWER, c.wan_up ? WAN_DOWN : 0);
    const std::uint32_t others = regs.mode() & ~c.outputs & ~(c.reset_switch >= 0 ? 1u << c.reset_switch : 0);
    any_board b;
    auto keep = c.make(b);
    ASSERT_TRUE(b.init());
    EXPECT_EQ(regs.mode(), c.outputs | others);
    EXPECT_EQ(regs.data() & LEDS, 0u) << "LEDs off";
    EXPECT_EQ(regs.data() & ~LEDS, 0xFFFFFFFF & ~LEDS);
    EXPECT_EQ(regs.read(zk::ks8695::LAN_POWER_1), LAN_PAIR) << "first LAN pair down";
    EXPECT_EQ(regs.read(zk::ks8695::LAN_POWER_2), 0u);
    EXPECT_EQ(regs.read(zk::ks8695::WAN_POWER), c.wan_up ? 0u : WAN_DOWN);
    EXPECT_EQ(root.read(zp::HOST_RECORD_PATH), c.wan_up ? WAN_REQUEST : "");

    // The second LAN pair follows the board's LAN switch.
    b.lan(false);
    EXPECT_EQ(regs.read(zk::ks8695::LAN_POWER_2), LAN_PAIR);
    b.lan(true);
    EXPECT_EQ(regs.read(zk::ks8695::LAN_POWER_2), 0u);
    EXPECT_EQ(regs.read(zk::ks8695::LAN_POWER_1), LAN_PAIR);

    // The LEDs drive lines 14/15 and 6/7; Close leaves them dark.
    b.status->Mode(3);
    b.signal->Mode(2);
    EXPECT_EQ(regs.data() & LEDS, bits({14, 7}));
    b.close();
    EXPECT_EQ(regs.data() & LEDS, 0u);
  }
}

TEST(MainBoards, ResetSwitchIsPressedWhileItsLineReadsLow) {
  for (const board_case& c : BOARDS) {
    if (c.reset_switch < 0) continue;
    SCOPED_TRACE(c.name);
    zp::testing::temp_root root;
    register_file regs(root, 0xFFFFFFFF);
    any_board b;
    auto keep = c.make(b);
    ASSERT_TRUE(b.init());
    EXPECT_FALSE(b.reset_switch());
    regs.set_input(static_cast<unsigned>(c.reset_switch), false);
    EXPECT_TRUE(b.reset_switch());
    // Other lines low (Belvin::Rev3's line 10 is a module line) change nothing.
    regs.write(zk::ks8695::GPIO_DATA, 1u << c.reset_switch);
    EXPECT_FALSE(b.reset_switch());
  }
}

TEST(MainBoards, FailedStartLeavesTheBoardDark) {
  zp::testing::temp_root root;
  zb::Belvin::Rev3 board;
  CaptureStdout();
  EXPECT_FALSE(board.Init());
  EXPECT_EQ(GetCapturedStdout(), "ks8695: open mem failed: No such file or directory\n");
  EXPECT_FALSE(board.ModulePower());
  // A switch that cannot be read is not pressed.
  EXPECT_FALSE(board.ReadConfigResetSwitch());
}

struct sequence_case {
  const char* name;
  std::function<std::shared_ptr<void>(any_board&)> make;
  bool on;
  std::uint32_t watched;  // the lines compared at each wait
  std::vector<std::pair<std::chrono::milliseconds, std::uint32_t>> waits;  // length, watched levels during it
  std::uint32_t end_levels, end_outputs;  // watched lines at the end
  bool powered;                           // ModulePower() at the end
  bool wan_down;                          // the WAN port at the end
};

const std::uint32_t BELVIN1 = bits({12, 13}), BELVIN3 = bits({12, 13, 10}), CORVATH = bits({12, 13});
const sequence_case SEQUENCES[] = {
    {"Belvin::Rev1 off", maker<zb::Belvin::Rev1>(), false, BELVIN1,
     {{2000ms, bits({12})}, {500ms, 0}}, 0, BELVIN1, false, true},
    {"Belvin::Rev1 on", maker<zb::Belvin::Rev1>(), true, BELVIN1,
     {{2000ms, bits({12})}, {500ms, 0}, {500ms, 0}, {500ms, bits({12})}, {1500ms, BELVIN1}}, BELVIN1, BELVIN1, true,
     true},
    {"Belvin::Rev3 off", maker<zb::Belvin::Rev3>(), false, BELVIN3,
     {{2000ms, bits({12, 10})}, {500ms, bits({10})}}, 0, BELVIN3, false, true},
    {"Belvin::Rev3 on", maker<zb::Belvin::Rev3>(), true, BELVIN3,
     {{2000ms, bits({12, 10})}, {500ms, bits({10})}, {500ms, bits({10})}, {500ms, bits({10, 12})}, {1500ms, BELVIN3}},
     BELVIN3, BELVIN3, true, true},
    {"Corvath::Rev2 off", maker<zb::Corvath::Rev2>(), false, CORVATH, {}, 0, CORVATH, false, true},
    {"Corvath::Rev2 on", maker<zb::Corvath::Rev2>(), true, CORVATH,
     {{250ms, bits({13})}, {250ms, bits({13})}, {250ms, CORVATH}}, CORVATH, bits({12}), true, false},
    {"Corvath::Rev3 off", maker<zb::Corvath::Rev3>(), false, CORVATH, {}, 0, CORVATH, false, true},
    // Both module lines end floating; ModulePower() reads line 13 as an input.
    {"Corvath::Rev3 on", maker<zb::Corvath::Rev3>(), true, CORVATH,
     {{250ms, bits({13})}, {250ms, bits({13})}, {250ms, CORVATH}}, CORVATH, 0, true, false},
};

TEST(MainBoards, ModulePowerSequencesWithTheirLevelsAndWaits) {
  for (const sequence_case& c : SEQUENCES) {
    SCOPED_TRACE(c.name);
    zp::testing::temp_root root;
    register_file regs(root);
    any_board b;
    auto keep = c.make(b);
    ASSERT_TRUE(b.init());
    // The module was on: its lines high.
    regs.write(zk::ks8695::GPIO_DATA, regs.data() | c.watched);
    sequence_clock clock(regs);
    zp::use_clock(&clock);
    b.module_power(c.on);
    zp::use_clock(nullptr);
    std::vector<std::pair<std::chrono::milliseconds, std::uint32_t>> waits;
    for (const auto& w : clock.waits) waits.emplace_back(w.length, w.data & c.watched);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(regs.data() & c.watched, c.end_levels);
    EXPECT_EQ(regs.mode() & c.watched, c.end_outputs);
    EXPECT_EQ(b.module_powered(), c.powered);
    EXPECT_EQ((regs.read(zk::ks8695::WAN_POWER) & WAN_DOWN) != 0, c.wan_down);
  }
}

TEST(MainBoards, CorvathModuleOnAfterOffAndFloatingLineFollowsTheModule) {
  zp::testing::temp_root root;
  register_file regs(root);
  zb::Corvath::Rev3 board;
  ASSERT_TRUE(board.Init());
  zp::simulated_clock clock(true);
  zp::use_clock(&clock);
  board.ModulePower(false);
  EXPECT_FALSE(board.ModulePower());
  board.ModulePower(true);
  zp::use_clock(nullptr);
  EXPECT_TRUE(board.ModulePower());
  // Line 13 is an input now: the module pulling it low is what it reads.
  regs.set_input(13, false);
  EXPECT_FALSE(board.ModulePower());
}

TEST(SerialBoard, PortsByIndexDeviceAndDisplayName) {
  zb::Serial::Rev3 board("S2", "S1");
  ASSERT_NE(board.SerialPort(0), nullptr);
  ASSERT_NE(board.SerialPort(1), nullptr);
  EXPECT_EQ(board.SerialPort(2), nullptr);
  EXPECT_EQ(board.SerialPort(0)->DeviceName(), "/dev/ttyS0");
  EXPECT_EQ(board.SerialPort(0)->DisplayName(), "S2");
  EXPECT_EQ(board.SerialPort(1)->DeviceName(), "/dev/ttyS1");
  EXPECT_EQ(board.SerialPort(1)->DisplayName(), "S1");
  EXPECT_EQ(board.SerialPortByDeviceName("/dev/ttyS1"), board.SerialPort(1));
  EXPECT_EQ(board.SerialPortByDisplayName("S2"), board.SerialPort(0));
  EXPECT_EQ(board.SerialPortByDeviceName("/dev/ttyAM0"), nullptr);
  EXPECT_EQ(board.SerialPortByDisplayName("s1"), nullptr);
}

}  // namespace
