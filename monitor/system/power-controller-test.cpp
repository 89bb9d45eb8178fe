// The power functions and the scheduled sleep controller: the chip's
// commands in its attributes and their read-back, the emulation on the line
// without the chip, the schedule's corrections and its decisions on a
// simulated clock, and the status LED blinking while a power-down is under
// way.
#include "monitor/system/power-controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "monitor/service-test-support.h"
#include "platform/testing/restart-catcher.h"

namespace zt::qnv::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
namespace zp = zt::platform;

// 2024-03-01 00:00:00 on the unit's clock, which holds local time.
constexpr long MIDNIGHT = 1709251200;

class power_test : public unit_fixture {
 protected:
  // A unit with the power controller; with the chip unless alvora.
  void build(bool alvora = false) {
    factory(FactoryConfig::FEATURE_POWER_CONTROLLER, alvora ? FactoryConfig::DEFAULT_PRODUCT_CODE : 2050);
    s = std::make_unique<service>("/web");
    ASSERT_NE(s->get_arena().power, nullptr);
  }
  void chip_attributes() {
    root.write(power::SQWFREQ_PATH, "");
    root.write(power::CONTROL_PATH, "0100000000");
  }
  // The clock of the schedule: the wall time and the uptime given.
  void clock_at(long wall, long uptime_s) {
    clock_ = std::make_unique<zp::simulated_clock>(true, std::chrono::seconds(uptime_s));
    clock_->set_wall(timespec{wall, 0});
    zp::use_clock(clock_.get());
  }
  power::control& controller() { return *s->get_arena().power; }
  power::data& schedule() { return controller().get_data(); }
  std::string control_file() { return root.read(power::CONTROL_PATH); }
  int countdown() { return service_test_access::countdown(*s); }

  ~power_test() override {
    zp::use_clock(nullptr);
    s.reset();
  }

  std::unique_ptr<service> s;
  std::unique_ptr<zp::simulated_clock> clock_;
};

TEST_F(power_test, a_restart_now_goes_through_the_reboot_handler_on_either_line) {
  for (bool alvora : {false, true}) {
    SCOPED_TRACE(alvora ? "without the chip" : "with the chip");
    build(alvora);
    zp::testing::restart_catcher restarts;
    clock_at(MIDNIGHT, 3600);
    CaptureStdout();
    EXPECT_TRUE(power::reboot_now(s->get_arena(), 0));
    EXPECT_EQ(GetCapturedStdout(), "POWER: unit will reboot now.\n");
    EXPECT_EQ(restarts.count(), 1);
    EXPECT_NE(records().find("flatfsd -b\n"), std::string::npos);
    zp::use_clock(nullptr);
    s.reset();
  }
}

TEST_F(power_test, the_chip_is_commanded_and_confirmed) {
  chip_attributes();
  build();
  CaptureStdout();
  EXPECT_TRUE(power::reboot_now(s->get_arena(), 3600));
  EXPECT_EQ(GetCapturedStdout(), "POWER: unit will enter sleep mode in 60 seconds for 3600 seconds.\n");
  EXPECT_EQ(control_file(), "0200000e10");
  EXPECT_EQ(root.read(power::SQWFREQ_PATH), "1\n");
  EXPECT_TRUE(controller().power_down());
  EXPECT_EQ(countdown(), 300) << "the fall-back, should the power stay on";

  CaptureStdout();
  power::cancel_reboot_now(s->get_arena(), true);
  EXPECT_EQ(GetCapturedStdout(), "POWER: scheduled sleep cancelled.\n");
  EXPECT_EQ(control_file(), "0100000000");
  EXPECT_FALSE(controller().power_down());
  EXPECT_EQ(countdown(), 0);
  // The start clears what the chip still holds, silently.
  root.write(power::CONTROL_PATH, "0200000e10");
  CaptureStdout();
  controller().start();
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(control_file(), "0100000000");
}

TEST_F(power_test, the_line_without_the_chip_emulates_it) {
  build(true);
  CaptureStdout();
  EXPECT_TRUE(power::reboot_now(s->get_arena(), 60));
  EXPECT_EQ(GetCapturedStdout(), "POWER: unit entering sleep mode for 60 seconds.\n");
  EXPECT_EQ(countdown(), 60);
  EXPECT_TRUE(controller().power_down());
  EXPECT_FALSE(std::filesystem::exists(root(power::CONTROL_PATH))) << "no chip is touched";
}

// A control attribute that reads back other characters than were written:
// a pipe served by a thread, as a chip that kept the old command would.
void serve_other_readback(const std::string& fifo) {
  std::string got(10, '\0');
  int in = ::open(fifo.c_str(), O_RDONLY);
  ssize_t n = ::read(in, got.data(), got.size());
  (void)n;
  ::close(in);
  int out = ::open(fifo.c_str(), O_WRONLY);
  ssize_t m = ::write(out, "0100000000", 10);
  (void)m;
  ::close(out);
}

TEST_F(power_test, every_failure_of_the_chip_has_its_line_and_clears_the_flag) {
  build();
  const std::string sqw_missing = "POWER: failed to set sleep time, cannot open /sys/class/rtc/rtc0/device/sqwfreq\n";
  struct failure {
    const char* name;
    std::function<void()> prepare;
    std::string line;
  } failures[] = {
      {"no clock attribute", [] {}, sqw_missing},
      {"control not writable",
       [&] {
         root.write(power::SQWFREQ_PATH, "");
         std::filesystem::create_directories(root(power::CONTROL_PATH));
       },
       "POWER: failed to set sleep time, cannot write to /sys/bus/i2c/devices/0-0022/control\n"},
      {"short read-back",
       [&] {
         std::filesystem::remove_all(root(power::CONTROL_PATH));
         std::filesystem::create_symlink("/dev/null", root(power::CONTROL_PATH));
       },
       "POWER: failed to set sleep time!\n"},
  };
  for (const failure& f : failures) {
    SCOPED_TRACE(f.name);
    f.prepare();
    controller().set_power_down(false);
    CaptureStdout();
    EXPECT_FALSE(power::reboot_now(s->get_arena(), 3600));
    EXPECT_EQ(GetCapturedStdout(), f.line);
    EXPECT_FALSE(controller().power_down());
    EXPECT_EQ(countdown(), 0);
  }
  std::filesystem::remove(root(power::CONTROL_PATH));
  ASSERT_EQ(::mkfifo(root(power::CONTROL_PATH).c_str(), 0600), 0);
  std::thread chip(serve_other_readback, root(power::CONTROL_PATH));
  CaptureStdout();
  EXPECT_FALSE(power::reboot_now(s->get_arena(), 3600));
  chip.join();
  EXPECT_EQ(GetCapturedStdout(),
            "POWER: failed to confirm the sleep time, set 0200000e10, readback 0100000000\n");
  EXPECT_FALSE(controller().power_down());
}

TEST_F(power_test, the_schedule_is_corrected_when_read) {
  build();
  struct correction {
    const char* record;
    int cycle, on, start;
  } corrections[] = {
      {"e=0;c=1440;o=62;s=0", 1440, 60, 0},
      {"e=0;c=1440;o=0;s=0", 1440, 1435, 0},
      {"e=0;c=1440;o=60;s=1440", 1440, 60, 0},
      {"e=0;c=60;o=60;s=10", 60, 60, 0},
      {"e=0;c=120;o=130;s=7", 120, 115, 5},
      {"e=0;c=360;o=300;s=100", 360, 300, 60},
      // Cycles the schedule cannot run with become the day.
      {"e=0;c=0;o=60;s=0", 1440, 60, 0},
      {"e=0;c=45;o=30;s=0", 1440, 30, 0},
      // Missing keys keep their values.
      {"e=0", 1440, 30, 0},
  };
  for (const correction& c : corrections) {
    SCOPED_TRACE(c.record);
    s->get_arena().store.get(power::data::ELEMENT)->set(c.record);
    controller().update();
    power::data& d = controller().get_data();
    EXPECT_EQ(d.cycle.load(), c.cycle);
    EXPECT_EQ(d.on_time.load(), c.on);
    EXPECT_EQ(d.start.load(), c.start);
  }
}

TEST_F(power_test, the_schedule_decides_on_the_minute_of_the_day) {
  chip_attributes();
  build();
  struct moment {
    const char* name;
    long wall, uptime;
    long next;                // next shutdown
    const char* command;      // in the chip afterwards
  } moments[] = {
      // Awake for the first hour of the day.
      {"00:30", MIDNIGHT + 30 * 60 + 25, 3600, MIDNIGHT + 3600, "0100000000"},
      // Within the five minutes before the cycle ends: awake, next is 01:00
      // of the next day.
      {"23:57", MIDNIGHT + 1437 * 60 + 20, 3600, MIDNIGHT + 1437 * 60 + 20 + 63 * 60, "0100000000"},
      // Just after a start nothing powers down for five minutes.
      {"02:00 just started", MIDNIGHT + 120 * 60, 120, MIDNIGHT + 120 * 60 + 180, "0100000000"},
      // Asleep: down for the rest of the cycle, 1319 minutes.
      {"02:00", MIDNIGHT + 120 * 60, 3600, MIDNIGHT + 120 * 60, "0200013524"},
  };
  auto& d = controller().get_data();
  d.enabled.store(1);
  for (const moment& m : moments) {
    SCOPED_TRACE(m.name);
    clock_at(m.wall, m.uptime);
    CaptureStdout();
    controller().check();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(d.next_shutdown.load(), m.next);
    EXPECT_EQ(control_file(), m.command) << out;
  }
  EXPECT_TRUE(controller().sleeping());
  // Asleep already: no second power-down.
  root.write(power::CONTROL_PATH, "0100000000");
  controller().check();
  EXPECT_EQ(control_file(), "0100000000");
  // Awake again (the chip did not power down): the sleep is cancelled.
  clock_at(MIDNIGHT + 86400 + 10 * 60, 7200);
  CaptureStdout();
  controller().check();
  EXPECT_EQ(GetCapturedStdout(), "POWER: scheduled sleep cancelled.\n");
  EXPECT_FALSE(controller().sleeping());
  // Switched off, the schedule does nothing.
  d.enabled.store(0);
  clock_at(MIDNIGHT + 120 * 60, 3600);
  controller().check();
  EXPECT_EQ(control_file(), "0100000000");
}

TEST_F(power_test, saving_writes_the_record_and_the_new_schedule_takes_effect_at_once) {
  chip_attributes();
  build();
  clock_at(MIDNIGHT + 120 * 60, 3600);
  auto& d = controller().get_data();
  d.enabled.store(1);
  controller().check();
  ASSERT_TRUE(controller().sleeping());
  // The web area's values, unvalidated: a cycle of 0 must not stop a check.
  d.cycle.store(0);
  controller().check();
  EXPECT_TRUE(controller().sleeping());
  d.on_time.store(180);
  CaptureStdout();
  controller().finalise();
  std::string out = GetCapturedStdout();
  EXPECT_STREQ(s->get_arena().store.get(power::data::ELEMENT)->peek(), "e=1;c=0;o=180;p=5;s=0");
  EXPECT_EQ(d.cycle.load(), 1440);
  // The running sleep is cancelled; 02:00 is now within the three hours
  // awake.
  EXPECT_EQ(out, "POWER: scheduled sleep cancelled.\n");
  EXPECT_FALSE(controller().sleeping());
  EXPECT_EQ(d.next_shutdown.load(), MIDNIGHT + 180 * 60);
}

TEST_F(power_test, the_record_is_read_as_unsigned_numbers_and_written_back_as_it_stands) {
  chip_attributes();
  build();
  // 00:30, within the time awake of each schedule below.
  clock_at(MIDNIGHT + 30 * 60, 3600);
  struct record_case {
    const char* record;
    const char* written;
  } cases[] = {
      // Any number is kept for the flag and the margin; blanks before a
      // number are passed over and a number beyond 32 bits wraps.
      {"e=2;c= 60;o=30;p=-1;s=4294967301;z=3", "e=2;c=60;o=30;p=-1;s=5"},
      {"e=0;c=4294967416;o=4294967356;p=4294967301", "e=0;c=120;o=60;p=5;s=5"},
      {"e=-1;c=-1;o=x", "e=-1;c=1440;o=1435;p=5;s=5"},
  };
  for (const record_case& c : cases) {
    SCOPED_TRACE(c.record);
    s->get_arena().store.get(power::data::ELEMENT)->set(c.record);
    controller().update();
    CaptureStdout();
    controller().finalise();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_STREQ(s->get_arena().store.get(power::data::ELEMENT)->peek(), c.written);
    EXPECT_FALSE(controller().sleeping());
  }
}

class power_monitor : public monitor_fixture {};

TEST_F(power_monitor, the_status_led_blinks_while_a_power_down_is_under_way) {
  factory(FactoryConfig::FEATURE_POWER_CONTROLLER);
  build();
  s->get_datastore().post_result.store(1);
  s->get_arena().power->set_power_down(true);
  // A tick under way may still show the power-on result: count from the
  // next ones.
  run_for(3s);
  leds.clear();
  run_for(12s);
  std::vector<int> modes;
  for (const auto& c : leds.changes())
    if (c.led == 's') modes.push_back(c.mode);
  ASSERT_GE(modes.size(), 4u);
  for (unsigned i = 1; i < modes.size(); ++i) EXPECT_NE(modes[i], modes[i - 1]) << i;
  for (int m : modes) EXPECT_TRUE(m == 3 || m == 0) << m;
  // Cleared, the LED shows the power-on result again.
  s->get_arena().power->set_power_down(false);
  leds.clear();
  run_for(5s);
  EXPECT_EQ(leds.last_status(), 3);
}

}  // namespace
}  // namespace zt::qnv::testing
