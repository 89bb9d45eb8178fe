// The monitor thread on a simulated clock: the requests it serves, reboots
// served once and locked out, the power-chip emulation ending in the
// watchdog's restart, the LEDs, the temperature alarm on the third periodic
// pass, the timed-reboot file and the LAN bridge.
#include "monitor/service-test-support.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "monitor/events-outputs.h"
#include "platform/testing/restart-catcher.h"

namespace zt::qnv::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
namespace ze = zt::qnv::events;

class monitor_thread : public monitor_fixture {};

TEST_F(monitor_thread, a_write_request_is_saved_by_the_monitor) {
  build();
  s->get_datastore().set_hostname("requested");
  s->request_write_config();
  // The host name is applied last.
  ASSERT_TRUE(run_until([&] { return root.read("/etc/config/hosts") == "127.0.0.1 localhost requested\n"; }));
  EXPECT_FALSE(newest_copy().empty());
  EXPECT_NE(records().find("flatfsd -s\n"), std::string::npos);
  // One request, one save.
  std::string copy = newest_copy();
  run_for(10s);
  EXPECT_EQ(newest_copy(), copy);
}

TEST_F(monitor_thread, a_reboot_is_served_once_and_never_comes_back_unrequested) {
  zt::platform::testing::restart_catcher restarts;
  build();
  auto& ds = s->get_datastore();
  CaptureStdout();
  ds.request_reboot(0);
  ASSERT_TRUE(run_until([&] { return restarts.count() == 1; }));
  EXPECT_FALSE(ds.reboot_requested.load()) << "the served request is taken";

  // A second request waits for the lock-out to be lifted.
  ds.request_reboot(0);
  run_for(10s);
  EXPECT_EQ(restarts.count(), 1);
  EXPECT_FALSE(s->lockout_reboots(true)) << "a reboot is pending";
  EXPECT_TRUE(s->lockout_reboots(false));
  ASSERT_TRUE(run_until([&] { return restarts.count() == 2; }));

  // Lifting the lock-out again with nothing requested reboots nothing.
  EXPECT_TRUE(s->lockout_reboots(false));
  run_for(10s);
  EXPECT_EQ(restarts.count(), 2);
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("MONITOR: preparing to reboot, shutdown for 0 seconds\n"), std::string::npos) << out;
  EXPECT_NE(out.find("POWER: unit will reboot now.\n"), std::string::npos) << out;
}

TEST_F(monitor_thread, the_delay_stored_when_the_request_is_served_is_used) {
  // A unit with the power chip: the delay reaches its command.
  root.write("/sys/class/rtc/rtc0/device/sqwfreq", "");
  root.write("/sys/bus/i2c/devices/0-0022/control", "");
  build();
  auto& ds = s->get_datastore();
  CaptureStdout();
  ds.request_reboot(30);
  ds.request_reboot(45);
  ASSERT_TRUE(run_until([&] { return root.read("/sys/bus/i2c/devices/0-0022/control") == "020000002d"; }));
  run_for(5s);
  std::string out = GetCapturedStdout();
  EXPECT_EQ(out.find("MONITOR: preparing to reboot"), out.rfind("MONITOR: preparing to reboot")) << out;
  EXPECT_NE(out.find("MONITOR: preparing to reboot, shutdown for 45 seconds\n"), std::string::npos) << out;
  EXPECT_NE(out.find("POWER: unit will enter sleep mode in 60 seconds for 45 seconds.\n"), std::string::npos) << out;
  EXPECT_EQ(ds.reboot_delay.load(), 0u);
}

// The status LED's changes to mode 2 (the flashes) after a time.
std::vector<std::chrono::nanoseconds> flashes_since(fake_leds& leds, std::chrono::nanoseconds start) {
  std::vector<std::chrono::nanoseconds> out;
  auto changes = leds.changes();
  for (unsigned i = 0; i < changes.size(); ++i) {
    // A flash sets the signal LED off and the status LED to B together.
    if (changes[i].led == 's' && changes[i].mode == 2 && changes[i].at >= start && i > 0 &&
        changes[i - 1].led == 'g' && changes[i - 1].mode == 0)
      out.push_back(changes[i].at - start);
  }
  return out;
}

TEST_F(monitor_thread, a_sleep_without_power_chip_ends_in_the_watchdog_restart) {
  zt::platform::testing::restart_catcher restarts;
  // An Alvora: the line without the chip.
  factory(FactoryConfig::FEATURE_TEMPERATURE_SENSORS, FactoryConfig::DEFAULT_PRODUCT_CODE);
  build();
  CaptureStdout();
  run_for(3s);
  auto start = clock.monotonic();
  s->get_datastore().request_reboot(10);
  ASSERT_TRUE(run_until([&] { return monitor_ended(); }, 30s));
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("MONITOR: preparing to reboot, shutdown for 10 seconds\n"), std::string::npos) << out;
  EXPECT_NE(out.find("POWER: unit entering sleep mode for 10 seconds.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("zt::alvr::monitor: finished.\n"), std::string::npos) << out;
  // One short flash every 3 s, four for 10 s.
  auto flashes = flashes_since(leds, start);
  ASSERT_EQ(flashes.size(), 4u);
  for (unsigned i = 1; i < flashes.size(); ++i) {
    EXPECT_GE(flashes[i] - flashes[i - 1], 2900ms);
    EXPECT_LE(flashes[i] - flashes[i - 1], 3200ms);
  }
  EXPECT_EQ(restarts.count(), 0) << "the monitor itself restarts nothing";

  // The main thread's next feed finds the ended thread and restarts.
  auto& quick = quick_clock();
  zt::platform::use_clock(&quick);
  watchdog::start_thread_watch();
  CaptureStdout();
  watchdog::toggle();
  EXPECT_NE(GetCapturedStdout().find("WATCHDOG: MON died, rebooting.\n"), std::string::npos);
  EXPECT_EQ(restarts.count(), 1);
}

TEST_F(monitor_thread, a_cancelled_sleep_resumes_the_ticks) {
  build();
  s->get_datastore().post_result.store(1);
  run_for(3s);
  auto start = clock.monotonic();
  s->emulate_power_chip(10);
  ASSERT_TRUE(run_until([&] { return flashes_since(leds, start).size() == 2; }));
  s->cancel_emulate_power_chip();
  // Back to the normal ticks: the status LED shows normal operation again.
  leds.clear();
  ASSERT_TRUE(run_until([&] { return leds.last_status() == 3; }, 10s));
  run_for(15s);
  EXPECT_FALSE(monitor_ended());
  EXPECT_TRUE(flashes_since(leds, start).empty());
}

TEST_F(monitor_thread, a_negative_count_down_ends_the_monitor_at_once) {
  build();
  s->emulate_power_chip(-1);
  // At the next tick, without a flash.
  auto start = clock.monotonic();
  ASSERT_TRUE(run_until([&] { return monitor_ended(); }, 5s));
  EXPECT_TRUE(flashes_since(leds, start).empty());
}

TEST_F(monitor_thread, the_status_led_shows_the_power_on_result) {
  build(false);
  // Starting: the two LEDs alternate.
  service_test_access::set_state(*s, service::starting);
  ASSERT_TRUE(run_until([&] {
    auto c = leds.changes();
    return c.size() >= 8;
  }));
  auto c = leds.changes();
  std::vector<std::pair<char, int>> seen;
  for (unsigned i = 0; i < 4; ++i) seen.push_back({c[i].led, c[i].mode});
  // Either half of the pattern may come first.
  std::vector<std::pair<char, int>> a{{'g', 0}, {'s', 2}, {'g', 2}, {'s', 0}};
  std::vector<std::pair<char, int>> b{{'g', 2}, {'s', 0}, {'g', 0}, {'s', 2}};
  EXPECT_TRUE(seen == a || seen == b);

  service_test_access::set_state(*s, service::running);
  ASSERT_TRUE(run_until([&] { return leds.last_status() == 2; })) << "a failed or missing POST is a fault";
  s->get_datastore().post_result.store(1);
  ASSERT_TRUE(run_until([&] { return leds.last_status() == 3; }));
}

// The alarm's channels as the later managers will take them.
struct alarm_channels : snmp_temperature_trap, dnp3_temperature_event, status_sms_sender, status_email_sender {
  void send_temperature_trap(int millidegrees) override { add("snmp " + std::to_string(millidegrees)); }
  void temp_event() override { add("dnp3"); }
  void distribute_status_sms() override { add("sms"); }
  void GenerateSystemStatusEmail(const std::string& text) override { add("email " + text); }
  void add(const std::string& what) {
    std::lock_guard<std::mutex> g(lock);
    sent.push_back(what);
  }
  // What was sent once the e-mail, the last channel of an event, went out.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(lock);
    bool whole = std::any_of(sent.begin(), sent.end(), [](const std::string& w) { return w.rfind("email ", 0) == 0; });
    if (!whole) return {};
    auto out = sent;
    sent.clear();
    return out;
  }
  std::mutex lock;
  std::vector<std::string> sent;
};

TEST_F(monitor_thread, the_temperature_alarm_fires_its_outputs_under_the_limits) {
  alarm_channels channels;
  build(false);
  s->links.snmp.store(&channels);
  s->links.dnp3.store(&channels);
  s->links.sms.store(&channels);
  s->links.email.store(&channels);
  auto& ds = s->get_datastore();
  // SNMP on raise, DNP3 and e-mail on both, SMS on clear; one SNMP
  // notification an hour.
  ds.temp_event.set_event_output(ze::output_snmp, ze::fires_on_raise);
  ds.temp_event.set_event_output(ze::output_dnp3, ze::fires_on_both);
  ds.temp_event.set_event_output(ze::output_sms, ze::fires_on_clear);
  ds.temp_event.set_event_output(ze::output_email, ze::fires_on_both);
  ds.snmp_limiter.max_events = 1;
  ds.temp_upper.store(55);
  const std::string sensor = datastore::sensor_path(0x4D);
  root.write(sensor, "60000\n");
  service_test_access::set_sensor(*s, 0x4D);

  auto start = clock.monotonic();
  service_test_access::set_state(*s, service::running);
  std::vector<std::string> sent;
  ASSERT_TRUE(run_until([&] { return !(sent = channels.take()).empty(); }));
  // The first reading comes with the third periodic pass, 10 s apart.
  EXPECT_GE(clock.monotonic() - start, 20s);
  EXPECT_LT(clock.monotonic() - start, 30s);
  EXPECT_EQ(sent, (std::vector<std::string>{"snmp 60000", "dnp3", "email Temperature high 60.00"}));

  root.write(sensor, "55000\n");
  ASSERT_TRUE(run_until([&] { return !(sent = channels.take()).empty(); }));
  EXPECT_EQ(sent, (std::vector<std::string>{"dnp3", "sms", "email Temperature normal 55.00"}));

  // Raised again within the hour: the SNMP limiter holds the notification.
  root.write(sensor, "-2000\n");
  ds.temp_lower.store(0);
  ASSERT_TRUE(run_until([&] { return !(sent = channels.take()).empty(); }));
  EXPECT_EQ(sent, (std::vector<std::string>{"dnp3", "email Temperature low -2.00"}));
  EXPECT_EQ(ds.temp_lowest.load(), -2000);
  EXPECT_EQ(ds.temp_highest.load(), 60000);
}

TEST_F(monitor_thread, the_timed_reboot_file_follows_the_lock_out) {
  build();
  auto& ds = s->get_datastore();
  ds.timed_reboot.store(86400);
  EXPECT_TRUE(s->lockout_reboots(true));
  EXPECT_EQ(root.read("/tmp/timed-reboot"), std::string("0", 2));
  EXPECT_TRUE(s->lockout_reboots(false));
  EXPECT_EQ(root.read("/tmp/timed-reboot"), std::string("86400", 6));
  // Refused while a reboot is requested: the file stays as it is.
  ds.request_reboot(60);
  EXPECT_FALSE(s->lockout_reboots(true));
  EXPECT_EQ(root.read("/tmp/timed-reboot"), std::string("86400", 6));
}

TEST_F(monitor_thread, interfaces_bridged_with_the_lan_are_set_up_on_the_periodic_pass) {
  build();
  // The interface events also rebuild the firewall and the routes; only the
  // bridge's and the interfaces' own commands count here.
  auto records = [this] {
    std::istringstream all(unit_fixture::records());
    std::string kept;
    for (std::string line; std::getline(all, line);)
      if (line.rfind("ip route ", 0) != 0) kept += line + "\n";
    return kept;
  };
  run_for(3s);
  EXPECT_EQ(s->bridge_to_lan("tap0", true), 1);
  EXPECT_EQ(s->bridge_to_lan("tap0", true), 0);
  EXPECT_EQ(s->bridge_to_lan("tap 1'x", true), 1);
  EXPECT_EQ(s->bridge_to_lan("tap9", false), 0);
  // The bridge, then the LAN's settings applied to it.
  // The clock runs on while the monitor works: a slow machine needs more of it.
  ASSERT_TRUE(run_until([&] { return records().find("ifconfig lo mtu 1500\n") != std::string::npos; }, 60s));
  EXPECT_EQ(service_test_access::lan_device(*s), "br0");
  EXPECT_EQ(records(),
            "ifconfig br0 down\n"
            "brctl delbr br0\n"
            "brctl addbr br0\n"
            "brctl setfd br0 0\n"
            "brctl addif br0 eth0\n"
            "ifconfig eth0 0.0.0.0 promisc up\n"
            "brctl addif br0 tap0\n"
            "ifconfig tap0 0.0.0.0 promisc up\n"
            "brctl addif br0 tap\\ 1\\'x\n"
            "ifconfig tap\\ 1\\'x 0.0.0.0 promisc up\n"
            "ifconfig br0 10.10.10.10 netmask 255.255.255.0\n"
            "ifconfig br0 mtu 1500\n"
            "ifconfig lo mtu 1500\n");
  // Built once: nothing changed since.
  run_for(25s);
  std::string built = records();
  EXPECT_EQ(std::count(built.begin(), built.end(), '\n'), 13);

  EXPECT_EQ(s->bridge_to_lan("tap0", false), 1);
  EXPECT_EQ(s->bridge_to_lan("tap 1'x", false), 1);
  ASSERT_TRUE(run_until([&] { return service_test_access::lan_device(*s) == "eth0"; }, 15s));
  EXPECT_NE(records().find("ifconfig br0 down\n"
                           "ifconfig eth0 down\n"
                           "brctl delbr br0\n"
                           "ifconfig eth0 0.0.0.0 -promisc up\n"
                           "ifconfig eth0 down\n"),
            std::string::npos)
      << records();
}

}  // namespace
}  // namespace zt::qnv::testing
