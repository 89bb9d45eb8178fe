// The daemon's own settings: defaults and records, parsing with unknown keys,
// the threshold swap, a save and read through a real store, the files of the
// non-volatile logger and the host name, temperature texts and readings with
// their alarm outputs, and the status log's timing.
#include "monitor/datastore.h"

#include "monitor/release.h"
#include "platform/clock.h"
#include "platform/testing/temp-root.h"
#include "zlb/configs/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace zq = zt::qnv;
namespace zp = zt::platform;
namespace ze = zt::qnv::events;
using namespace std::chrono_literals;

namespace {

// The save-and-read test gives this same path to a second agent, which is how that agent finds
// what the first one wrote.
const char base[] = "/etc/config/qnv";

// GoogleTest builds a new fixture for each test, so nothing set in one test reaches the next. Most
// tests here follow one path: set() puts record text in the store, ds.update() parses it into the
// members, ds.finalise() writes the members back as text, and value() reads that text.
class datastore_test : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the clock exists by the time it is put to use.
  // The destructor takes it out again before the member is destroyed, so no pointer to a dead
  // clock is left behind.
  datastore_test() { zp::use_clock(&clock); }
  ~datastore_test() override { zp::use_clock(nullptr); }

  // A missing entry reads as "(none)", which keeps it apart from an entry holding empty text.
  std::string value(const char* key) {
    auto* e = store.get(key);
    return e ? e->peek() : std::string("(none)");
  }
  // A failed ASSERT returns from this helper alone. The calling test is marked as failed but
  // carries on with the entry unchanged.
  void set(const char* key, const char* text) {
    auto* e = store.get(key);
    ASSERT_NE(e, nullptr) << key;
    ASSERT_TRUE(e->set(text));
  }
  // The mask drops the file type bits and keeps the permission bits. If stat fails, the zeroed
  // structure gives mode 0 beside the recorded failure.
  mode_t mode_of(const std::string& unit_path) {
    struct stat st {};
    EXPECT_EQ(::stat(root(unit_path).c_str(), &st), 0) << unit_path;
    return st.st_mode & 07777;
  }

  // The order of these members matters: the root has to be there before the store is built on a
  // path, and ds is built on the store. Destruction runs the other way round, so ds goes before
  // its store.
  zp::simulated_clock clock{true};
  zp::testing::temp_root root;
  zlb::configs::agent store{base, 3, 5000, true, false, true};
  zq::datastore ds{store};
};

TEST_F(datastore_test, a_new_datastore_saves_its_defaults_and_this_release) {
  EXPECT_STREQ(ds.saved_version(), "") << "never saved by this daemon";
  ds.finalise();
  EXPECT_EQ(value("saved-configuration-version"), zq::RELEASE_NUMBER);
  EXPECT_EQ(value("dns-conf"), "h=;p=0.0.0.0;s=0.0.0.0;d=");
  EXPECT_EQ(value("temp-event-config"), "l=0;u=55");
  EXPECT_EQ(value("qnv-misc-conf"), "r=0");
  EXPECT_EQ(value("global-limiters-config"), "a=3600;b=10;e=3600;f=10;i=3600;j=10");
  EXPECT_EQ(value("sys-nv"), "e=1;r=50;i=10");
  EXPECT_EQ(value("event-gen-sys-temp"), "a=0;b=0;c=0;d=0");
  EXPECT_EQ(ds.post_result.load(), 0);
  EXPECT_EQ(ds.available_vpns.load(), 1u);
  // The extremes start crossed over, far outside the readings used here, so the first valid
  // reading replaces both.
  EXPECT_EQ(ds.temp_lowest.load(), 999999);
  EXPECT_EQ(ds.temp_highest.load(), -999999);
  EXPECT_FALSE(ds.reboot_requested.load());
  EXPECT_FALSE(ds.config_replaced.load());
}

TEST_F(datastore_test, update_reads_every_key_and_ignores_the_others) {
  set("dns-conf", "x=1;h=unit-7;p=10.1.2.3;s=10.1.2.4;d=example.net;q=");
  set("temp-event-config", "u=70;l=-5;z=9");
  set("qnv-misc-conf", "r=86400");
  // c, d, g and h are not limiter keys.
  set("global-limiters-config", "a=60;b=2;c=7;d=7;e=120;f=3;g=7;h=7;i=180;j=0");
  set("sys-nv", "e=7;r=2048;i=0");
  set("event-gen-sys-temp", "a=3;d=1");
  ds.update();

  EXPECT_EQ(ds.get_hostname(), "unit-7");
  EXPECT_EQ(ds.get_primary_dns().get_address_str(), "10.1.2.3");
  EXPECT_EQ(ds.get_secondary_dns().get_address_str(), "10.1.2.4");
  EXPECT_EQ(ds.get_domain(), "example.net");
  EXPECT_EQ(ds.temp_lower.load(), -5);
  EXPECT_EQ(ds.temp_upper.load(), 70);
  EXPECT_EQ(ds.timed_reboot.load(), 86400u);
  // The limiter record pairs its letters, a period and then a count: a and b for SNMP, e and f for
  // SMS, i and j for e-mail. A count of 0 is kept as 0 and does not fall back to the default of
  // 10.
  EXPECT_EQ(ds.snmp_limiter.period, 60u);
  EXPECT_EQ(ds.snmp_limiter.max_events, 2u);
  EXPECT_EQ(ds.sms_limiter.period, 120u);
  EXPECT_EQ(ds.sms_limiter.max_events, 3u);
  EXPECT_EQ(ds.email_limiter.period, 180u);
  EXPECT_EQ(ds.email_limiter.max_events, 0u);
  EXPECT_TRUE(ds.nv_enabled.load()) << "any value but 0 is on";
  EXPECT_EQ(ds.nv_rotate_kib.load(), 2048u);
  EXPECT_EQ(ds.status_interval.load(), 0);
  // The letters stand for outputs and the digits for when they fire: a=3 is SNMP on both raise and
  // clear, d=1 is e-mail on raise. b and c are not in the record and are saved as 0 further down.
  EXPECT_EQ(ds.temp_event.get_event_output(ze::output_snmp), ze::fires_on_both);
  EXPECT_EQ(ds.temp_event.get_event_output(ze::output_email), ze::fires_on_raise);

  // The walk leaves the values as they were.
  EXPECT_EQ(value("dns-conf"), "x=1;h=unit-7;p=10.1.2.3;s=10.1.2.4;d=example.net;q=");

  // Saving rebuilds each record from the members: the unknown x and q disappear, the keys come out
  // in a fixed order whatever order they were read in, and e=7 becomes e=1 because just on or off
  // was kept.
  ds.finalise();
  EXPECT_EQ(value("dns-conf"), "h=unit-7;p=10.1.2.3;s=10.1.2.4;d=example.net");
  EXPECT_EQ(value("temp-event-config"), "l=-5;u=70");
  EXPECT_EQ(value("qnv-misc-conf"), "r=86400");
  EXPECT_EQ(value("global-limiters-config"), "a=60;b=2;e=120;f=3;i=180;j=0");
  EXPECT_EQ(value("sys-nv"), "e=1;r=2048;i=0");
  EXPECT_EQ(value("event-gen-sys-temp"), "a=3;b=0;c=0;d=1");
}

TEST_F(datastore_test, odd_values_are_taken_as_the_readers_always_took_them_and_written_back) {
  // Blanks before a number or an address are passed over; a number beyond
  // 32 bits wraps, a sign wraps an unsigned one; an address that does not
  // read is none.
  set("dns-conf", "h= unit;p= 10.0.0.1;s=1.2;d=");
  set("temp-event-config", "l=4294967286;u= 60");
  set("qnv-misc-conf", "r=-1");
  set("global-limiters-config", "a=4294967296;b=-1;e= 5");
  set("sys-nv", "e=-1;r=4294967297;i=-5");
  ds.update();
  EXPECT_EQ(ds.get_hostname(), " unit");
  // 4294967286 is 2^32 - 10, so 32 signed bits read it as -10.
  EXPECT_EQ(ds.temp_lower.load(), -10);
  EXPECT_EQ(ds.timed_reboot.load(), 4294967295u);
  // The limiter members are wider than 32 bits and hold 2^32 whole. The cut comes at the save,
  // where the low 32 bits are written and a=4294967296 turns into a=0.
  EXPECT_EQ(ds.snmp_limiter.period.load(), 4294967296UL);
  EXPECT_EQ(ds.snmp_limiter.max_events.load(), ~0UL);
  EXPECT_TRUE(ds.nv_enabled.load());
  EXPECT_EQ(ds.nv_rotate_kib.load(), 1u);
  ds.finalise();
  // 1.2 is the old short form of an address, whose last part fills all the remaining bytes, hence
  // 1.0.0.2.
  EXPECT_EQ(value("dns-conf"), "h= unit;p=10.0.0.1;s=1.0.0.2;d=");
  EXPECT_EQ(value("temp-event-config"), "l=-10;u=60");
  EXPECT_EQ(value("qnv-misc-conf"), "r=-1");
  EXPECT_EQ(value("global-limiters-config"), "a=0;b=-1;e=5;f=10;i=3600;j=10");
  EXPECT_EQ(value("sys-nv"), "e=1;r=1;i=-5");

  set("dns-conf", "p=300.1.1.1;s=10.0.0.2:53");
  set("sys-nv", "e=x;i=9999999999");
  // This second update works on the members the first one left, so the missing h and r keep "
  // unit" and 1. Text that is no number reads as 0, and 9999999999 less twice 2^32 gives
  // 1410065407.
  ds.update();
  ds.finalise();
  EXPECT_EQ(value("dns-conf"), "h= unit;p=0.0.0.0;s=10.0.0.2;d=");
  // The port after the colon is kept in the address held in memory, but the saved record leaves it
  // out.
  EXPECT_EQ(ds.get_secondary_dns().get_host_port(), 53);
  EXPECT_EQ(value("sys-nv"), "e=0;r=1;i=1410065407");
}

TEST_F(datastore_test, missing_keys_keep_their_values_and_e_zero_turns_logging_off) {
  set("sys-nv", "e=0");
  set("temp-event-config", "u=60");
  // Each record lacks some keys, and the members behind those stay at their defaults: 50 and 10
  // for the logger, 0 for the lower threshold.
  ds.update();
  EXPECT_FALSE(ds.nv_enabled.load());
  EXPECT_EQ(ds.nv_rotate_kib.load(), 50u);
  EXPECT_EQ(ds.status_interval.load(), 10);
  EXPECT_EQ(ds.temp_lower.load(), 0);
  EXPECT_EQ(ds.temp_upper.load(), 60);
}

TEST_F(datastore_test, thresholds_in_the_wrong_order_are_saved_swapped) {
  set("temp-event-config", "l=70;u=40");
  ds.update();
  // The swap has to show in both places, the saved text and the members, or the running daemon
  // would classify by other limits than those it saved.
  ds.finalise();
  EXPECT_EQ(value("temp-event-config"), "l=40;u=70");
  EXPECT_EQ(ds.temp_lower.load(), 40);
  EXPECT_EQ(ds.temp_upper.load(), 70);
}

TEST_F(datastore_test, settings_survive_a_save_and_a_read_of_the_store) {
  ds.set_hostname("plant-3");
  // The number holds the address with its first byte highest: 0x0A000001 is 10.0.0.1. The second
  // argument is the port.
  ds.set_primary_dns(zlb::tcpip::address(0x0A000001UL, 0));
  ds.set_domain("site.example");
  ds.temp_upper.store(48);
  ds.timed_reboot.store(3600);
  ds.email_limiter.max_events = 4;
  ds.status_interval.store(5);
  ds.temp_event.set_event_output(ze::output_dnp3, ze::fires_on_clear);
  ds.finalise();
  std::ostringstream log;
  // finalise() changes the entries in memory; the file comes from this write, and the second agent
  // below depends on it.
  ASSERT_TRUE(store.write(log, false, false)) << log.str();

  // A separate agent and datastore share no memory with the first pair, so the values can reach
  // them through the file alone. read() fills the entries, and update() is still needed to bring
  // them into the members.
  zlb::configs::agent again{base, 3, 5000, true, false, true};
  zq::datastore loaded{again};
  ASSERT_TRUE(again.read(log, false)) << log.str();
  loaded.update();
  EXPECT_STREQ(loaded.saved_version(), zq::RELEASE_NUMBER);
  EXPECT_EQ(loaded.get_hostname(), "plant-3");
  EXPECT_EQ(loaded.get_primary_dns().get_address_str(), "10.0.0.1");
  EXPECT_EQ(loaded.get_domain(), "site.example");
  EXPECT_EQ(loaded.temp_upper.load(), 48);
  EXPECT_EQ(loaded.timed_reboot.load(), 3600u);
  EXPECT_EQ(loaded.email_limiter.max_events, 4u);
  EXPECT_EQ(loaded.status_interval.load(), 5);
  EXPECT_EQ(loaded.temp_event.get_event_output(ze::output_dnp3), ze::fires_on_clear);
}

TEST_F(datastore_test, the_logger_settings_file_holds_three_words) {
  // The empty record must stay first. It changes nothing and so shows the defaults, on and 50 KiB,
  // or 51200 bytes; after another case it would show that case's values instead.
  struct words_case {
    const char* record;
    std::uint32_t on, bytes;
  } cases[] = {
      {"", 1, 50 * 1024},
      {"e=0;r=150", 0, 150 * 1024},
      {"e=1;r=2048", 1, 2048 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    set("sys-nv", c.record);
    ds.update();
    ASSERT_TRUE(ds.write_nv_conf());
    std::string bytes = root.read(zq::datastore::NV_CONF_PATH);
    // The size is asserted before the copy so that a short file cannot make memcpy read past its
    // end. The three words are in the host's own byte order.
    ASSERT_EQ(bytes.size(), 12u);
    std::uint32_t w[3];
    std::memcpy(w, bytes.data(), sizeof w);
    EXPECT_EQ(w[0], c.on);
    EXPECT_EQ(w[1], c.bytes);
    EXPECT_EQ(w[2], 0u);
  }
  EXPECT_EQ(mode_of(zq::datastore::NV_CONF_PATH), 0700u);
}

TEST_F(datastore_test, files_that_cannot_be_created_are_reported_false) {
  // No /etc/config directory: the store was never written here.
  zp::testing::temp_root empty;
  // Neither call is handed a root; the paths resolve under the newer, empty one.
  EXPECT_FALSE(ds.write_nv_conf());
  EXPECT_FALSE(zq::datastore::write_hosts_file("unit"));
}

TEST_F(datastore_test, host_names_are_cut_and_defaulted) {
  struct cut_case {
    std::string configured, used;
  } cases[] = {
      {"unit 7", "unit"}, {"plant-3", "plant-3"}, {" leading", ""}, {"tab\there", "tab"},
      {std::string("bell\a"), "bell"}, {"", ""}, {"caf\xc3\xa9", "caf"},
  };
  // The name ends at the first blank, control character or byte beyond ASCII, so a leading blank
  // leaves nothing. The cut puts no default in place of an empty result.
  for (const auto& c : cases) EXPECT_EQ(zq::datastore::cut_hostname(c.configured), c.used) << c.configured;

  const unsigned char mac[6] = {0x02, 0x5a, 0x54, 0x0a, 0x1b, 0x2c};
  // The last three bytes of the MAC address follow the prefix, each as two lower-case hex digits.
  EXPECT_EQ(zq::datastore::default_hostname("prefix", mac), "prefix-0a-1b-2c");

  ASSERT_TRUE(zq::datastore::write_hosts_file("prefix-0a-1b-2c"));
  EXPECT_EQ(root.read(zq::datastore::HOSTS_PATH), "127.0.0.1 localhost prefix-0a-1b-2c\n");
  EXPECT_EQ(mode_of(zq::datastore::HOSTS_PATH), 0700u);
  // Truncated, not appended.
  ASSERT_TRUE(zq::datastore::write_hosts_file("b"));
  EXPECT_EQ(root.read(zq::datastore::HOSTS_PATH), "127.0.0.1 localhost b\n");
}

// The sign has to survive a whole part of zero, so -500 gives "-0.50", yet it is dropped when
// nothing but zeros would follow, as for -5. Truncation makes 23456 into 23.45, not 23.46.
TEST(temp_to_string, hundredths_truncated_toward_zero) {
  struct text_case {
    int millidegrees;
    const char* text;
  } cases[] = {
      {23456, "23.45"}, {-500, "-0.50"}, {5, "0.00"},      {-5, "0.00"},      {0, "0.00"},
      {-12345, "-12.34"}, {100000, "100.00"}, {55000, "55.00"}, {-999999, "-999.99"},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::temp_to_string(c.millidegrees), c.text) << c.millidegrees;
}

TEST_F(datastore_test, the_limits_themselves_count_as_normal) {
  // Thresholds are in degrees and readings in thousandths of a degree, so an upper limit of 55 is
  // passed at 55001.
  ds.temp_lower.store(5);
  ds.temp_upper.store(55);
  EXPECT_EQ(ds.classify(55000), zq::datastore::temp_normal);
  EXPECT_EQ(ds.classify(55001), zq::datastore::temp_high);
  EXPECT_EQ(ds.classify(5000), zq::datastore::temp_normal);
  EXPECT_EQ(ds.classify(4999), zq::datastore::temp_low);
}

TEST_F(datastore_test, sensor_readings_raise_and_clear_the_alarm) {
  const unsigned sensor = 0x4D;
  EXPECT_EQ(zq::datastore::sensor_path(sensor), "/sys/bus/i2c/devices/0-004d/temp1_input");
  // SNMP on both, DNP3 on raise, SMS never, e-mail on clear.
  ds.temp_event.set_event_output(ze::output_snmp, ze::fires_on_both);
  ds.temp_event.set_event_output(ze::output_dnp3, ze::fires_on_raise);
  ds.temp_event.set_event_output(ze::output_email, ze::fires_on_clear);

  // The steps run in order and each depends on the alarm state left by the one before. fires has
  // one bit for each output: 1 is SNMP, 2 DNP3 and 8 e-mail. The raise gives 1 | 2 and the clear 1
  // | 8, while going from high straight to low fires nothing.
  struct reading {
    const char* file;  // null: no file
    bool valid;
    unsigned long fires;
    const char* text;
  } steps[] = {
      {nullptr, false, 0, nullptr},
      {"", false, 0, nullptr},
      {"30000\n", true, 0, "Temperature normal 30.00"},
      {"55001\n", true, 1 | 2, "Temperature high 55.00"},
      {"70000\n", true, 0, "Temperature high 70.00"},  // still raised
      {"-1200\n", true, 0, "Temperature low -1.20"},   // low is the same alarm
      {"55000\n", true, 1 | 8, "Temperature normal 55.00"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.file ? s.file : "(missing)");
    if (s.file) root.write(zq::datastore::sensor_path(sensor), s.file);
    EXPECT_EQ(ds.read_sensor(sensor), s.fires);
    EXPECT_EQ(ds.temp_valid.load(), s.valid);
    if (s.text) {
      EXPECT_EQ(ds.temperature_text(), s.text);
    }
  }
  // The extremes cover the whole run, whereas the temperature is that of the last step.
  EXPECT_EQ(ds.temp_lowest.load(), -1200);
  EXPECT_EQ(ds.temp_highest.load(), 70000);
  EXPECT_EQ(ds.temperature.load(), 55000);
}

TEST_F(datastore_test, a_status_log_is_due_after_its_interval) {
  // The interval is in minutes and the times in seconds: 10 makes 600, so a log from 1000 is due
  // at exactly 1600. Zero or a negative interval turns the log off, however long ago the last one
  // was.
  struct due_case {
    int interval;
    unsigned long since, now;
    bool due;
  } cases[] = {
      {10, 0, 599, false}, {10, 0, 600, true}, {10, 1000, 1599, false}, {10, 1000, 1600, true},
      {1, 0, 60, true},    {0, 0, 100000, false}, {-3, 0, 100000, false},
  };
  for (const auto& c : cases) {
    ds.status_interval.store(c.interval);
    EXPECT_EQ(ds.status_log_due(c.since, c.now), c.due) << c.interval << " " << c.since << " " << c.now;
  }
  ds.temperature.store(23456);
  std::ostringstream out;
  ds.write_status_line(out, 4321);
  EXPECT_EQ(out.str(), "STATUS: SYS: uptime 4321, temp 23.45\n");
}

}  // namespace
