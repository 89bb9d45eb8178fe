// The reset button on a Belvin, its switch line held low in the register
// file: the monitor notices the press, the responder counts the ticks it is
// held on a simulated clock, shows the armed action on both LEDs (which no
// one else may change meanwhile) and runs the action at the release.
#include "monitor/system/reset-button-responder.h"

#include <atomic>
#include <sstream>
#include <functional>
#include <thread>

#include "hardware/hardware-test-support.h"
#include "hardware/product-codes.h"
#include "monitor/network/interface-test-support.h"
#include "monitor/product-leds.h"
#include "monitor/service-test-support.h"
#include "monitor/system/power-controller.h"

namespace zt::qnv::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
namespace zp = zt::platform;

constexpr unsigned SWITCH = 2;  // the Belvin's third revision

// The responder's own lines of a captured output: the monitor thread's
// passes (the firewall's, say) may print theirs meanwhile.
std::string responder_lines(const std::string& out) {
  std::istringstream in(out);
  std::string line, mine;
  while (std::getline(in, line))
    if (line.rfind("RESET-BUTTON: ", 0) == 0) mine += line + "\n";
  return mine;
}
constexpr std::chrono::milliseconds TICK{100};

// The simulated clock as the responder sees it: its 100-ms sleeps are
// counted, so that the test moves the clock only while the responder waits
// and each move is exactly one tick.
class tick_clock : public zp::clock {
 public:
  explicit tick_clock(zp::simulated_clock& base) : base_(base) {}
  std::chrono::nanoseconds monotonic() override { return base_.monotonic(); }
  timespec wall() override { return base_.wall(); }
  void sleep(std::chrono::nanoseconds d) override {
    const bool tick = d == TICK;
    if (tick) {
      ++started;
      ++asleep;
    }
    base_.sleep(d);
    if (tick) --asleep;
  }
  bool simulated() const override { return true; }

  std::atomic<int> started{0}, asleep{0};

 private:
  zp::simulated_clock& base_;
};

class reset_button : public monitor_fixture {
 protected:
  reset_button() {
    // A Belvin of the third board revision without the expansion board.
    zp::factory_image image;
    image.set(FactoryConfig::ITEM_PLATFORM, 2).set(FactoryConfig::ITEM_PRODUCT_CODE, BELVIN_REV3_CODE_A);
    image.set(FactoryConfig::ITEM_VARIANT, 0).set(FactoryConfig::ITEM_MODULE_TYPE, 0);
    EXPECT_TRUE(image.write(root(zp::FACTORY_DEVICE)));
    root.write(power::SQWFREQ_PATH, "");
    root.write(power::CONTROL_PATH, "0100000000");
  }
  void start() {
    build();
    // The LAN on eth0 at the default address, and an interface of the test's
    // own whose /16 holds it.
    using kernel = interface::testing::fake_kernel;
    kernel_.set("eth0", {true, kernel::UP, 0x0A0A0A0A, 0, 0xFFFFFF00, {}});
    kernel_.set("eth9", {true, kernel::UP, 0x0A0AC801, 0, 0xFFFF0000, {}});
    kernel_.set("lo", {true, kernel::UP, 0x7F000001, 0, 0xFF000000, {}});
    auto& registry = s->get_arena().interfaces;
    registry.set_probe(&kernel_);
    registry.register_interface(interface::IFACE_WAN, "WAN", "eth9", interface::CLASS_WAN, true);
    zp::use_clock(&ticks);
    // The monitor drives the product's LEDs, as in the unit.
    mine = std::make_unique<product_leds>(*s->get_arena().board_support);
    s->links.leds.store(mine.get());
    s->get_datastore().post_result.store(1);
    // A periodic pass reads the interfaces.
    run_for(12s);
  }
  // The stand-ins' records of ifconfig.
  std::vector<std::string> ifconfig_records() {
    std::vector<std::string> out;
    std::istringstream in(records());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("ifconfig ", 0) == 0) out.push_back(line);
    return out;
  }
  ~reset_button() override {
    zp::use_clock(nullptr);
    if (s) s->get_arena().interfaces.set_probe(nullptr);
    s.reset();
  }

  // The LEDs as the responder shows them: both alike, "B" (mode 2), "A"
  // (mode 3) or "-" (off); "?" when they differ.
  char shown() {
    auto mode = [&](unsigned a, unsigned b) { return regs.level(a) ? 'A' : regs.level(b) ? 'B' : '-'; };
    char status = mode(14, 15), signal = mode(6, 7);
    return status == signal ? status : '?';
  }
  bool wait_real(const std::function<bool()>& done) {
    for (int i = 0; i < 20000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Presses the button until the responder has counted held ticks, then
  // releases it and lets the action run; the LEDs of every tick. A wait
  // that fails is told in the text returned (its caller may be capturing
  // the output, where a failure's message would be lost), and the hold
  // stops there.
  std::string hold(int held) {
    regs.set_input(SWITCH, false);
    const int before = ticks.started.load();
    // The monitor's next tick notices the press; the simulated time it
    // takes a busy host to run that tick adds no tick of the hold.
    if (!run_until([&] { return ticks.started.load() > before; })) return "[the press was not noticed]";
    std::string seen;
    for (int n = 1; n <= held; ++n) {
      if (!wait_real([&] { return ticks.started.load() == before + n && ticks.asleep.load() == 1; })) {
        regs.set_input(SWITCH, true);
        return seen + "[tick " + std::to_string(n) + ": " + std::to_string(ticks.started.load() - before) +
               " ticks started, " + std::to_string(ticks.asleep.load()) + " asleep]";
      }
      seen += shown();
      if (n == held) regs.set_input(SWITCH, true);
      clock.advance(TICK);
    }
    if (!wait_real([] { return !reset_button_responder::running(); })) return seen + "[no release seen]";
    // The action and the LEDs let go; the monitor's next ticks.
    run_for(3s);
    return seen;
  }

  // The switch released (high) until a test presses it.
  zthw::testing::register_file regs{root, zthw::testing::bits({SWITCH})};
  tick_clock ticks{clock};
  std::unique_ptr<product_leds> mine;
  interface::testing::fake_kernel kernel_;
};

// Every armed level in one long hold, then each action by its hold.
TEST_F(reset_button, the_hold_table_tick_by_tick) {
  start();
  const std::string pattern = "BA-A-A-A-A-A-A-A-A-B-B-B-B-B-B-B-B-B-B-B-A-A-";
  // Checked once the output is no longer captured, where a failure's
  // message shows.
  CaptureStdout();
  // 4.5 s: one tick B at 2 s and at 4 s; nothing is armed at the release.
  const std::string long_hold = hold(45);
  // 0.5 s: the default address beside the configured one.
  const std::string tap = hold(5);
  // 3 s: the one-minute shutdown.
  const std::string shutdown = hold(30);
  std::string out = GetCapturedStdout();
  EXPECT_EQ(long_hold, pattern);
  EXPECT_EQ(tap, pattern.substr(0, 5));
  EXPECT_EQ(shutdown, pattern.substr(0, 30));

  // The tap took the other interface in the default's subnet down first.
  EXPECT_NE(out.find("RESET-BUTTON: disabling 10.10.10.10 on interface WAN\n"
                     "RESET-BUTTON: /sbin/ifconfig eth9 down\n"
                     "RESET-BUTTON: /sbin/ifconfig eth0 add 10.10.10.10 netmask 255.255.255.0\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(ifconfig_records(),
            (std::vector<std::string>{"ifconfig eth9 down", "ifconfig eth0 add 10.10.10.10 netmask 255.255.255.0"}))
      << "only the tap ran it";
  EXPECT_NE(out.find("RESET-BUTTON: shutdown for 1 minute\n"
                     "POWER: unit will enter sleep mode in 60 seconds for 60 seconds.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(root.read(power::CONTROL_PATH), "020000003c");
  EXPECT_EQ(out.find("POWER:"), out.rfind("POWER:")) << out;
}

TEST_F(reset_button, a_press_while_one_is_held_starts_nothing_and_a_lan_switched_off_gets_no_address) {
  start();
  {
    auto& registry = s->get_arena().interfaces;
    zlb::os::mutex_guard g(registry.get_lock());
    registry.find_interface(interface::IFACE_LAN)->mode = interface::MODE_OFF;
  }
  regs.set_input(SWITCH, false);
  ASSERT_TRUE(run_until([&] { return ticks.started.load() > 0; }));
  const unsigned created = zlb::os::thread_created.load();
  reset_button_responder::selected(s->get_arena());
  EXPECT_EQ(zlb::os::thread_created.load(), created);
  // Released before 2 s: the default address, but the LAN is off.
  CaptureStdout();
  regs.set_input(SWITCH, true);
  ASSERT_TRUE(run_until([] { return !reset_button_responder::running(); }));
  run_for(3s);
  EXPECT_EQ(responder_lines(GetCapturedStdout()), "RESET-BUTTON: Unable to set 10.10.10.10, LAN not enabled\n");
  EXPECT_EQ(ifconfig_records(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zt::qnv::testing
