// The system pages' areas over a unit's managers: the feature answers, the
// self test, the power schedule, the digital points, the internal keys and
// the event outputs; short calls and unknown keys answer and change nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "monitor/release.h"
#include "monitor/service-test-support.h"
#include "monitor/web/web-event-keys.h"
#include "monitor/web/web-area-test-support.h"
#include "monitor/web/web-service.h"

namespace zt::qnv::testing {
namespace {

// Each test calls make_unit before anything else, because store(), a() and the handlers all need
// the unit it opens. The fixture's check takes a table of word lists with the answer expected for
// each, so one table can also show that a refused call left earlier values alone.
class system_areas : public web_area_fixture {
 protected:
  // A unit of the given brand, board variant (2: two inputs, two outputs)
  // and feature flags.
  void make_unit(unsigned brand, unsigned variant, unsigned features) {
    // The image goes into the test's root before open_web, since brand, variant and feature flags
    // decide which managers the unit gets. If the write fails, the ASSERT returns from here and
    // open_web is not reached.
    zt::platform::factory_image image;
    image.set(FactoryConfig::ITEM_PLATFORM, 2).set(FactoryConfig::ITEM_PRODUCT_CODE, 2050);
    image.set(FactoryConfig::ITEM_VARIANT, variant).set(FactoryConfig::ITEM_MODULE_TYPE, 0);
    image.set(FactoryConfig::ITEM_FEATURE_FLAGS, features).set(FactoryConfig::ITEM_BRAND, brand);
    image.set_bootloader("1.07");
    ASSERT_TRUE(image.write(root(zt::platform::FACTORY_DEVICE)));
    open_web();
  }


  // Goes through units on every call instead of keeping a reference, so it can be used only after
  // make_unit.
  datastore& store() { return units->get_datastore(); }
};

TEST_F(system_areas, features_by_brand_and_hardware) {
  // In these rows orvalink goes with the brand (1 has it, 0 and 2 do not), while gpio goes with
  // the variant (2 and 3 have it, 1 does not). The two say no differently: orvalink answers "-1"
  // and gpio answers "0".
  struct {
    unsigned brand, variant;
    std::string orvalink, gpio;
  } units_[] = {{1, 2, "1", "1"}, {0, 1, "-1", "0"}, {2, 3, "-1", "1"}};
  // Each pass writes a new factory image and opens the unit again in the same root. The trace
  // names the row, which the shared table below could not do by itself.
  for (const auto& u : units_) {
    SCOPED_TRACE("brand " + std::to_string(u.brand) + " variant " + std::to_string(u.variant));
    make_unit(u.brand, u.variant, 0);
    // An absent feature and an unknown name both answer "-1", and names are matched by case, so
    // "email" gives "1" but "Email" gives "-1". Leaving the name out is a short call and gives
    // "-122".
    check(&web::service::capable_get_handler, {
                                                  {{"capable", "orvalink"}, u.orvalink},
                                                  {{"capable", "gpio"}, u.gpio},
                                                  {{"capable", "loopback-interface"}, "1"},
                                                  {{"capable", "email"}, "1"},
                                                  {{"capable", "ss-phonebook"}, "1"},
                                                  {{"capable", "dsl"}, "-1"},
                                                  {{"capable", "Email"}, "-1"},
                                                  {{"capable"}, "-122"},
                                              });
  }
}

TEST_F(system_areas, self_test_dsl_and_cellular_placeholders) {
  make_unit(0, 1, 0);
  // The page's answer is the inverse of the stored result: a stored 0 reads "1" and a stored 1
  // reads "0". Both values are tried so that a swapped sense cannot pass.
  store().post_result.store(0);
  check(&web::service::alarms_get_handler, {{{"alarms", "post"}, "1"}, {{"alarms", "x"}, "-10"}, {{"alarms"}, "-122"}});
  store().post_result.store(1);
  check(&web::service::alarms_get_handler, {{{"alarms", "post"}, "0"}});
  // The dsl reads answer "0" whatever words follow, and the writes answer "-10", even with no key
  // at all. There is no "-122" for a short call here, unlike in the other areas.
  check(&web::service::dsl_get_handler, {{{"dsl"}, "0"}, {{"dsl", "anything", "1"}, "0"}});
  check(&web::service::dsl_set_handler, {{{"dsl"}, "-10"}, {{"dsl", "x", "1"}, "-10"}});
  // No cellular manager on this unit.
  check(&web::service::wls_3g_get_handler, {{{"wls-3g", "rssi"}, "0"}});
  // The write answers "0" although there is no manager to take the value, so that answer does not
  // show that anything was stored.
  check(&web::service::wls_3g_set_handler, {{{"wls-3g", "apn", "x"}, "0"}});
}

TEST_F(system_areas, power_without_a_controller) {
  make_unit(0, 1, 0);
  // Without the controller feature the reads still answer, with "0", so a page can ask for
  // "support" first. A complete write gets "-1", which differs from "-10" for an unknown key and
  // "-122" for a short call.
  check(&web::service::power_get_handler, {{{"power", "enabled"}, "0"}, {{"power", "support"}, "0"}});
  check(&web::service::power_set_handler, {{{"power", "enabled", "1"}, "-1"}});
}

TEST_F(system_areas, power_schedule_keys) {
  make_unit(0, 1, FactoryConfig::FEATURE_POWER_CONTROLLER);
  // Stops the test here if the feature flag did not bring up a controller, as the code below
  // dereferences a().power.
  ASSERT_NE(a().power, nullptr);
  std::string hours, mins;
  // The selectors are "value:label," pairs with a comma after the last one too: "0:0,1:1," up to
  // "23:23," for the hours, and steps of five from "0:0," to "55:55," for the minutes.
  for (int h = 0; h < 24; ++h) hours += std::to_string(h) + ":" + std::to_string(h) + ",";
  for (int m = 0; m < 60; m += 5) mins += std::to_string(m) + ":" + std::to_string(m) + ",";
  // The valid writes come first and the refused ones after them, so the reads further down also
  // prove that the refused ones changed nothing. The short "on-time" with only "7", for example,
  // must leave 2 hours 30 in place, and "enabled" without a value must leave it at "0".
  check(&web::service::power_set_handler, {
                                              {{"power", "on-time", "2", "30"}, "0"},
                                              {{"power", "start-time", "1", "15"}, "0"},
                                              {{"power", "off-to-on-error", "-1"}, "0"},
                                              {{"power", "cycle-mins", "720"}, "0"},
                                              // Short calls and unknown keys change nothing.
                                              {{"power", "on-time", "7"}, "-122"},
                                              {{"power", "enabled"}, "-122"},
                                              {{"power", "nosuch", "1"}, "-10"},
                                              {{"power"}, "-122"},
                                          });
  // Hours and minutes are held as one count of minutes: 2 * 60 + 30 = 150. The short call's 7 has
  // not touched it.
  EXPECT_EQ(a().power->get_data().on_time.load(), 150);
  // The single count is split again for the page, 150 into "2" and "30". The "-1" written to
  // off-to-on-error was accepted, yet it reads back as "5", the same as the default.
  check(&web::service::power_get_handler, {
                                              {{"power", "support"}, "1"},
                                              {{"power", "on-time-hours"}, "2"},
                                              {{"power", "on-time-mins"}, "30"},
                                              {{"power", "start-time-hours"}, "1"},
                                              {{"power", "start-time-mins"}, "15"},
                                              {{"power", "off-to-on-error"}, "5"},
                                              {{"power", "default-off-to-on-error"}, "5"},
                                              {{"power", "cycle-mins"}, "720"},
                                              {{"power", "hours-selector"}, hours},
                                              {{"power", "mins-selector"}, mins},
                                              {{"power", "enabled"}, "0"},
                                              {{"power", "shutdown-warn"}, "0"},
                                              {{"power", "nosuch"}, "-10"},
                                          });
  // Checks the expected string itself: the last seven characters show that the loop stopped at 55
  // and added no pair for 60.
  EXPECT_EQ(mins.substr(mins.size() - 7), ",55:55,");
}

TEST_F(system_areas, power_shutdown_warning) {
  make_unit(0, 1, FactoryConfig::FEATURE_POWER_CONTROLLER);
  // A reference to the manager's own data, so each store in the loop below is what the next page
  // read sees.
  power::data& d = a().power->get_data();
  // The warning needs the enabled flag as well as the power-down: with power_down set, enabled 0
  // gives "0" and enabled 1 gives "2".
  struct {
    int enabled;
    bool power_down;
    std::string warn;
  } cases[] = {{0, true, "0"}, {1, true, "2"}, {0, false, "0"}};
  for (const auto& c : cases) {
    d.enabled.store(c.enabled);
    a().power->set_power_down(c.power_down);
    EXPECT_EQ(run(&web::service::power_get_handler, {"power", "shutdown-warn"}), c.warn)
        << c.enabled << " " << c.power_down;
    // This key follows power_down alone. In the first row it answers "1" while the warning beside
    // it is still "0".
    EXPECT_EQ(run(&web::service::power_get_handler, {"power", "shutdown-now"}), c.power_down ? "1" : "0");
  }
}

TEST_F(system_areas, digital_points) {
  make_unit(0, 2, 0);
  // Variant 2 has the digital points and variant 1, used in the next test, has none. The pointer
  // is dereferenced straight away, so a missing manager must end the test here.
  ASSERT_NE(a().gpio, nullptr);
  gpio::point* in0 = a().gpio->get_point(gpio::input, 0);
  // The times are set directly and read back as text below. 1234 shows as 00:02:03, which is 123
  // seconds, so the count is in tenths and the remainder is dropped. 4 would then come to zero but
  // shows as 00:00:01, while an untouched 0 stays 00:00:00: a point that was closed at all never
  // reads as zero.
  in0->closed_time.store(4);
  a().gpio->get_point(gpio::output, 1)->closed_time.store(1234);
  // After the direction and the index come the close value and then the open value, so "1", "0"
  // means on closing only. The key is looked at before the number of words: "nosuch" gives "-10"
  // even when it stands alone, while "label" alone gives "-122". An index past the last point
  // gives "-100".
  check(&web::service::gpio_set_handler,
        {
            {{"gpio", "sms", "in", "0", "1", "0"}, "0"},
            {{"gpio", "email", "out", "1", "1", "1"}, "0"},
            {{"gpio", "label", "out", "0", "  Pump; room 4 with a very long name indeed"}, "0"},
            {{"gpio", "sms-predefined-string", "  Alarm at site; call"}, "0"},
            {{"gpio", "email-predefined-string", "<b>raw; kept</b>"}, "0"},
            {{"gpio", "sms-content", "1"}, "0"},
            {{"gpio", "label", "out", "9", "x"}, "-100"},
            {{"gpio", "nosuch", "in", "0", "1"}, "-10"},
            {{"gpio", "nosuch"}, "-10"},
            {{"gpio", "label"}, "-122"},
            // Missing values are never read.
            {{"gpio", "sms", "in", "1", "1"}, "-122"},
            {{"gpio", "enabled", "in", "1"}, "-122"},
            {{"gpio", "sms-content"}, "-122"},
        });
  // Close 1 and open 0 are packed into one mode, which gives 1.
  EXPECT_EQ(in0->sms_mode.load(), 1u);
  // The short call for input 1 carried a close value but no open value, and not even the first
  // half was stored.
  EXPECT_EQ(a().gpio->get_point(gpio::input, 1)->sms_mode.load(), 0u);
  // The label loses its leading blanks and its ';' and is cut to 25 characters, which ends it at
  // "very l". The SMS text loses its ';' as well. The email text keeps its ';' and its tags, which
  // are escaped for the page on reading. Reading an sms or email mode needs the "open" or "close"
  // word, and without it the answer is "-122".
  check(&web::service::gpio_get_handler,
        {
            {{"gpio", "has"}, "1"},
            {{"gpio", "count", "in"}, "2"},
            {{"gpio", "count", "out"}, "2"},
            {{"gpio", "sms", "in", "0", "close"}, "1"},
            {{"gpio", "sms", "in", "0", "open"}, "0"},
            {{"gpio", "email", "out", "1", "open"}, "1"},
            {{"gpio", "closed-time", "in", "0"}, "00:00:01"},
            {{"gpio", "closed-time", "out", "1"}, "00:02:03"},
            {{"gpio", "closed-time", "in", "1"}, "00:00:00"},
            {{"gpio", "label", "out", "0"}, "Pump room 4 with a very l"},
            {{"gpio", "sms-predefined-string"}, "Alarm at site call"},
            {{"gpio", "email-predefined-string"}, "&lt;b&gt;raw; kept&lt;/b&gt;"},
            {{"gpio", "sms-content"}, "1"},
            {{"gpio", "label", "out", "9"}, "-100"},
            {{"gpio", "nosuch", "in", "0"}, "-10"},
            {{"gpio", "nosuch"}, "-10"},
            {{"gpio", "count"}, "-122"},
            {{"gpio", "sms", "in", "0"}, "-122"},
            {{"gpio", "label", "in"}, "-122"},
        });
}

TEST_F(system_areas, digital_points_absent) {
  make_unit(0, 1, 0);
  // With no manager even a label read answers "0", not the "-100" of a bad index. The write in the
  // next step is refused with "-10", the answer an unknown key gets.
  check(&web::service::gpio_get_handler, {{{"gpio", "has"}, "0"}, {{"gpio", "label", "in", "0"}, "0"}});
  check(&web::service::gpio_set_handler, {{{"gpio", "sms-content", "1"}, "-10"}});
}

TEST_F(system_areas, internal_keys) {
  make_unit(0, 1, 0);
  // These two values go in through the store, not through a page call. The address is read back as
  // dns entry 0, and the single ipsec bit makes has-ipsec "1" while has-openvpn and has-pptp stay
  // "0".
  store().set_primary_dns(zlb::tcpip::address("10.1.2.3"));
  store().available_vpns.store(service::ipsec);
  // Codes and success answers differ by key, and the pages see them as they are. A limiter write
  // that works answers with an empty string, not "0". An unknown limiter gives "-13" but an
  // unknown limiter field "-15", and an unknown nv name gives "-22" on a write but "-16" on a
  // read. The write to dns 2 answers "0", yet entries 0 and 1 read back unaffected by it.
  check(&web::service::internal_set_handler,
        {
            {{"internal", "hostname", "  gw-1.site more"}, "0"},
            {{"internal", "domain", "example.net"}, "0"},
            {{"internal", "dns", "1", "10.9.9.9"}, "0"},
            {{"internal", "dns", "2", "10.7.7.7"}, "0"},
            {{"internal", "limiter", "sms", "period", "600"}, ""},
            {{"internal", "limiter", "fax", "period", "600"}, "-13"},
            {{"internal", "limiter", "sms", "burst", "600"}, "-15"},
            {{"internal", "limiter", "sms", "period"}, "-122"},
            {{"internal", "temp", "event", "lower", "-5"}, "0"},
            {{"internal", "temp", "event", "outputs", "email", "1", "1"}, "0"},
            {{"internal", "temp", "event", "outputs", "fax", "1", "1"}, "-15"},
            {{"internal", "temp", "event", "inhibit"}, "-22"},
            {{"internal", "temp", "event", "outputs", "email", "1"}, "-122"},
            {{"internal", "nv", "status-int", "15"}, "0"},
            {{"internal", "nv", "bogus", "1"}, "-22"},
            {{"internal", "timed-reboot", "3"}, "0"},
            {{"internal", "reboot"}, "-122"},
            {{"internal", "nosuch"}, "-10"},
            {{"internal"}, "-122"},
        });
  // "reboot" without its value must not count as a request, because the flag stands for restarting
  // the unit.
  EXPECT_FALSE(store().reboot_requested.load()) << "a short reboot call changes nothing";
  // Read from the store itself, so this does not depend on the page's own read of the same key.
  EXPECT_EQ(store().sms_limiter.period.load(), 600u);
  EXPECT_EQ(store().temp_lower.load(), -5);
  // The hostname ends at its first inner blank, so "  gw-1.site more" reads "gw-1.site", while
  // chew-whitespace takes off leading blanks only and keeps "x y". The app build is
  // ZT_SOFTWARE_RELEASE when that macro has text and RELEASE_NUMBER otherwise, so the expected
  // value holds for either kind of build.
  check(&web::service::internal_get_handler,
        {
            {{"internal", "build"}, "-2"},
            {{"internal", "build", "kernel"}, "-3"},
            {{"internal", "build", "app"}, *ZT_SOFTWARE_RELEASE ? ZT_SOFTWARE_RELEASE : RELEASE_NUMBER},
            {{"internal", "build", "boot"}, a().factory_config.BootloaderVersion()},
            {{"internal", "hostname"}, "gw-1.site"},
            {{"internal", "domain"}, "example.net"},
            {{"internal", "dns", "0"}, "10.1.2.3"},
            {{"internal", "dns", "1"}, "10.9.9.9"},
            {{"internal", "dns", "2"}, "-10"},
            {{"internal", "limiter", "sms", "period"}, "600"},
            {{"internal", "limiter", "fax", "period"}, "-13"},
            {{"internal", "temp", "event", "lower"}, "-5"},
            {{"internal", "temp", "event", "outputs", "email", "active"}, "1"},
            {{"internal", "temp", "event", "outputs", "email", "clear"}, "1"},
            {{"internal", "temp", "event", "outputs", "snmp", "active"}, "0"},
            {{"internal", "temp", "event", "outputs", "fax", "active"}, "-15"},
            {{"internal", "temp", "event", "bogus"}, "-22"},
            {{"internal", "temp", "nosuch"}, "-20"},
            {{"internal", "nv", "status-int"}, "15"},
            {{"internal", "nv", "bogus"}, "-16"},
            {{"internal", "timed-reboot"}, "3"},
            {{"internal", "chew-whitespace", "  \t x y"}, "x y"},
            {{"internal", "vpn", "has-ipsec"}, "1"},
            {{"internal", "vpn", "has-openvpn"}, "0"},
            {{"internal", "vpn", "has-pptp"}, "0"},
            {{"internal", "vpn", "has-gre"}, "-10"},
            {{"internal", "dns"}, "-122"},
            {{"internal", "nosuch"}, "-10"},
        });
}

TEST_F(system_areas, clock_and_system_log) {
  make_unit(0, 1, 0);
  // The rotated file must come before the current one in the answer, which keeps the lines in time
  // order. The long run of x shows that the text is not cut short, and "<new>" that it is escaped.
  root.write("/var/log/messages.0", "old line\n");
  root.write("/var/log/messages", std::string(3000, 'x') + "<new>\n");
  check(&web::service::internal_get_handler,
        {{{"internal", "sys-log"}, "old line\n" + std::string(3000, 'x') + "&lt;new&gt;\n"}});
  const std::string t = run(&web::service::internal_get_handler, {"internal", "sys-time"});
  // The time differs on every run, so only its shape is checked: 19 characters with ':' at 2, a
  // blank at 8 and '/' at 11. The size is asserted first because the indexing below relies on it.
  ASSERT_EQ(t.size(), 19u) << t;
  EXPECT_EQ(t[2], ':');
  EXPECT_EQ(t[8], ' ');
  EXPECT_EQ(t[11], '/');
  // A log that has not been rotated yet is normal: the missing file adds nothing and the current
  // one is still shown.
  fs::remove(root("/var/log/messages.0"));
  check(&web::service::internal_get_handler, {{{"internal", "sys-log"}, std::string(3000, 'x') + "&lt;new&gt;\n"}});
}

TEST_F(system_areas, log_file_table) {
  make_unit(0, 1, 0);
  fs::create_directories(root("/home/logs"));
  // An existing but empty directory gives an empty string, not an error code or an empty row.
  check(&web::service::internal_get_handler, {{{"internal", "nv", "table"}, ""}});
  // b.log is written before the a file, so the order seen below comes from sorting and not from
  // creation. The a file's quote and angle brackets would break out of the link unless they were
  // escaped.
  root.write("/home/logs/b.log", "12345");
  root.write("/home/logs/a'<x>.log", "1");
  root.write("/home/logs/.hidden", "1");
  const std::string three = run(&web::service::internal_get_handler, {"internal", "nv", "table", "0", " class=c"});
  // Position 0 means the answer opens with this row, its cells carrying the attribute text passed
  // in. The name is escaped both in the link and in the visible text.
  EXPECT_EQ(three.find("<tr><td class=c><a href='/logs/a&#39;&lt;x&gt;.log'>a&#39;&lt;x&gt;.log</a><td class=c>"), 0u)
      << three;
  EXPECT_EQ(three.find(".hidden"), std::string::npos);
  // The "0" after "table" leaves the checkboxes out. Without further words, as in the next call,
  // each row gets one named after its file.
  EXPECT_EQ(three.find("checkbox"), std::string::npos);
  EXPECT_LT(three.find("a&#39;"), three.find("b.log")) << "sorted by name";
  const std::string four = run(&web::service::internal_get_handler, {"internal", "nv", "table"});
  EXPECT_NE(four.find("<input type=checkbox name='b.log' value=1>"), std::string::npos) << four;
  // As many '<' as '>' means that no tag is left open.
  EXPECT_EQ(std::count(four.begin(), four.end(), '<') - std::count(four.begin(), four.end(), '>'), 0);
  // A link standing for the directory is not followed.
  fs::rename(root("/home/logs"), root("/home/real"));
  // The files are still there but are now reached through a link under the old name. The table
  // must be empty and the delete must be refused with "-11", or a link could point the page at
  // another directory. The last check looks at the real path to see that b.log survived.
  fs::create_directory_symlink(root("/home/real"), root("/home/logs"));
  check(&web::service::internal_get_handler, {{{"internal", "nv", "table"}, ""}});
  check(&web::service::internal_set_handler, {{{"internal", "nv", "delete"}, "-11"}});
  EXPECT_TRUE(fs::exists(root("/home/real/b.log")));
}

TEST_F(system_areas, diagnostic_runs_once_and_finishes_once) {
  make_unit(0, 1, 0);
  // The unit's ping: prints its arguments and a reply.
  root.write("/bin/ping", "#!/bin/sh\necho \"args: $*\"\necho '64 bytes from 127.0.0.1'\n");
  // The script has to be executable to be run in place of a real ping. Since it echoes its
  // arguments, the output file shows the exact command line.
  fs::permissions(root("/bin/ping"), fs::perms::owner_all);
  const std::string output = root("/tmp/web-ping");
  // Whatever stood at the path is replaced, a link included.
  root.write("/tmp/elsewhere", "keep");
  // The link points at a file with known text. If a start wrote through the link instead of
  // replacing it, that text would be lost.
  fs::create_symlink(root("/tmp/elsewhere"), output);
  // A host beginning with '-' would be taken as an option, and "  ;" has nothing left once blanks
  // and ';' are removed, so both give "-10". A missing host is a short call.
  check(&web::service::internal_set_handler, {
                                                 {{"internal", "ping", "start", "t", "0", "-rf"}, "-10"},
                                                 {{"internal", "ping", "start", "p", "0", "  ;"}, "-10"},
                                                 {{"internal", "ping", "start", "p", "0"}, "-122"},
                                             });
  EXPECT_EQ(root.read("/tmp/elsewhere"), "keep");
  check(&web::service::internal_set_handler, {{{"internal", "ping", "start", "p", "0", " 127.0.0.1;reboot"}, "0"}});
  EXPECT_EQ(root.read("/tmp/elsewhere"), "keep");
  // The path must now hold a file of its own, readable and writable by its owner alone, as the
  // exact mode 0700 below shows.
  EXPECT_FALSE(fs::is_symlink(output));
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The command runs on after the start call returns, so the test polls for the reply line. If it
  // never comes, the loop ends after 30 seconds and the comparison below fails instead of hanging.
  // The steady clock keeps the limit true if the wall clock is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (root.read("/tmp/web-ping").find("64 bytes") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The "--" ends ping's options, so the host after it cannot be read as one.
  const std::string expected =
      "*** Started ping to 127.0.0.1reboot ***\nargs: -c 10 -- 127.0.0.1reboot\n64 bytes from 127.0.0.1\n";
  // The result is asked for twice on purpose: the finishing line is added once, and a second read
  // must not add another.
  check(&web::service::internal_get_handler, {
                                                 {{"internal", "ping", "inprog"}, "0"},
                                                 {{"internal", "ping", "result"}, expected + "*** Finished ***\n"},
                                                 {{"internal", "ping", "result"}, expected + "*** Finished ***\n"},
                                                 {{"internal", "ping", "bogus"}, "-10"},
                                             });
  // Cancel also works after the run has ended. It removes the output file, after which the result
  // is an empty string.
  check(&web::service::internal_set_handler, {{{"internal", "ping", "cancel"}, "0"}});
  EXPECT_FALSE(fs::exists(output));
  check(&web::service::internal_get_handler, {{{"internal", "ping", "result"}, ""}});
}

TEST_F(system_areas, event_outputs_and_inhibits_of_a_generator) {
  make_unit(0, 1, 0);
  // SNMP never fires on the raise, DNP3 never on the clear.
  events::generator g(a().store, "page-test", 1, 2, 0);
  // These handlers are free functions that take the generator, so this lambda stands in for the
  // fixture's run. Each call has its own request, which keeps the answers apart. The handlers
  // return true even for bad words, as the error code is in the answer.
  auto run = [&](bool set, std::vector<const char*> words) {
    web::testing::answer_request r;
    const int argc = static_cast<int>(words.size());
    EXPECT_TRUE(set ? web::event_set_handler(r.request(), argc, words.data(), g)
                    : web::event_get_handler(r.request(), argc, words.data(), g));
    return r.result();
  };
  // The rows run in order, and the two writes at the top are what the reads after them see. A
  // write gives the raise value and then the clear value, so "0", "1" for dnp3 reads "0" for
  // active and "1" for clear. The inhibit does not mask the stored setting: dnp3's clear reads "1"
  // under both outputs and inhibit. Inhibits can be read but not written, hence "-22".
  struct {
    bool set;
    std::vector<const char*> words;
    std::string answer;
  } cases[] = {
      {true, {"outputs", "dnp3", "0", "1"}, "0"},
      {true, {"outputs", "sms", "1", "0"}, "0"},
      {false, {"outputs", "dnp3", "active"}, "0"},
      {false, {"outputs", "dnp3", "clear"}, "1"},
      {false, {"outputs", "sms", "active"}, "1"},
      {false, {"outputs", "sms", "clear"}, "0"},
      {false, {"outputs", "snmp", "active"}, "0"},
      {false, {"inhibit", "snmp", "active"}, "1"},
      {false, {"inhibit", "snmp", "clear"}, "0"},
      {false, {"inhibit", "dnp3", "active"}, "0"},
      {false, {"inhibit", "dnp3", "clear"}, "1"},
      {true, {"outputs", "telex", "1", "1"}, "-15"},
      {false, {"inhibit", "telex", "active"}, "-15"},
      {true, {"inhibit", "sms", "1", "1"}, "-22"},
      {false, {"nosuch"}, "-22"},
      {false, {}, "-22"},
      {true, {"outputs", "sms", "1"}, "-122"},
      {false, {"outputs", "sms"}, "-122"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.set, c.words), c.answer) << joined(c.words);
  // Looks past the page's answers at the generator itself, where the same pair of values is one
  // setting.
  EXPECT_EQ(g.get_event_output(events::output_dnp3), events::fires_on_clear);
  EXPECT_EQ(g.get_event_output(events::output_sms), events::fires_on_raise);
}

}  // namespace
}  // namespace zt::qnv::testing
