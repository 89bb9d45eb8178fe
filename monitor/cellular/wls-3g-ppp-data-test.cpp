// The packet-data records read and written through a store under a test
// root, the profiles and the SIM map, and the interface-up script run by a
// real shell.
#include "monitor/cellular/wls-3g-ppp-data.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/testing/temp-root.h"
#include "zlb/configs/agent.h"

namespace zt::qnv::wls_3g::ppp {
namespace {

// Drives the packet-data records through a real configuration store: a test puts raw record text
// on disk with stored(), which reopens the store and fills d and tester, and then checks the
// parsed fields or the text written back. The helpers share root, store, d and tester, so stored()
// or open() has to run before a test touches d, and written() or save() before value() can show a
// record in its written form. The second fixture starts from the same store, adds one complete
// profile and checks the files generated from it, running some of the scripts under a real shell
// and chat.
class ppp_records : public ::testing::Test {
 protected:
  // The store as the unit reads it: the entries made on the first pass are
  // filled on the second.
  void open(int sims = 2) {
    // The data object was built on a reference to the store, so it goes first and the store after
    // it.
    d.reset();
    store.reset();
    store = std::make_unique<zlb::configs::agent>("/etc/config/qnv", 3, 5000, true, false, true);
    d = std::make_unique<data>(*store, sims);
    // The order matters: a read, an Update with false, a second read, then an Update with true.
    // Update therefore runs twice per open, which is why the SIM map test expects its log lines
    // doubled. The general records are read last, over whatever tester already holds.
    std::ostringstream log;
    store->read(log, false);
    d->profiles.Update("WLS", false);
    store->read(log, false);
    d->profiles.Update("WLS", true);
    d->read_records(tester);
  }
  // Records stored, then the store read again.
  void stored(std::vector<std::pair<std::string, std::string>> records, int sims = 2) {
    {
      // This agent lives in its own scope, so it is gone before open() builds another on the same
      // path. The elements sit in a vector declared after it: they are still alive when write
      // runs, and are destroyed before the agent they refer to.
      auto s = std::make_unique<zlb::configs::agent>("/etc/config/qnv", 3, 5000, true, false, true);
      std::vector<std::unique_ptr<zlb::configs::element>> es;
      for (auto const& [k, v] : records) {
        es.push_back(std::make_unique<zlb::configs::element>(*s, k, ""));
        es.back()->set(v);
      }
      std::ostringstream log;
      ASSERT_TRUE(s->write(log, false, false)) << log.str();
    }
    open(sims);
  }
  // Finalises the profiles, writes the records into the store, then writes the store out. A later
  // open() can then read the result back, which the deletion test relies on.
  void save() {
    d->profiles.Finalise();
    d->write_records(tester);
    std::ostringstream log;
    ASSERT_TRUE(store->write(log, false, false)) << log.str();
  }
  // The records as a save writes them, left in the store's memory.
  void written() {
    // The same two steps as save() without the final store write, so value() sees the result but a
    // later open() would not.
    d->profiles.Finalise();
    d->write_records(tester);
  }
  std::string value(std::string const& k) {
    // A missing record comes back as a null element. Mapping it to "(none)" lets a test tell a
    // removed record from one that is present but empty.
    zlb::configs::element* e = store->get(k);
    return e == nullptr ? "(none)" : e->peek();
  }

  // Declared first and so destroyed last: the store and the data object are torn down while the
  // test root still exists.
  zt::platform::testing::temp_root root;
  std::unique_ptr<zlb::configs::agent> store;
  std::unique_ptr<data> d;
  // Passed to both read_records and write_records. Fields that a record does not set keep their
  // earlier values here, so table-driven tests assign a fresh object before each case.
  tester_settings tester;
};

// Without m, an e of 1 or 2 is copied to the configured mode, but e=3 gives configured mode 0. An
// explicit m wins, as in e=1;m=3. A debug value of 7 counts as true.
TEST_F(ppp_records, link_modes_come_from_ppp_params_with_m_derived_from_e_when_absent) {
  struct {
    char const* record;
    int effective, configured, sim0;
    unsigned idle, redial;
    bool debug;
  } const cases[] = {
      {"", 0, 0, 0, 10, 30, false},
      {"e=1;m=3;c=0;t=20;r=40;d=1", 1, 3, 0, 20, 40, true},
      {"e=2", 2, 2, 0, 10, 30, false},
      {"e=1", 1, 1, 0, 10, 30, false},
      {"e=3", 3, 0, 0, 10, 30, false},
      // Broken fields keep their defaults; unknown keys are ignored.
      {"e=x;m=1;t=-4;r=;d=7;z=9", 0, 1, 0, 10, 30, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.record);
    stored({{"ppp-params", c.record}});
    EXPECT_EQ(d->effective_mode, c.effective);
    EXPECT_EQ(d->configured_mode, c.configured);
    EXPECT_EQ(d->on_demand_idle, c.idle);
    EXPECT_EQ(d->on_demand_redial, c.redial);
    EXPECT_EQ(d->debug, c.debug);
  }
}

// The poll count depends on which keys are present. An e sets it outright, so e=2 turns 4 into 2.
// An empty record leaves the 4 alone, while n=60 without e or p clears it to 0.
TEST_F(ppp_records, establishment_record_and_its_poll_count_rule) {
  struct {
    char const* record;
    unsigned count_before;
    unsigned init, connect, count, interval;
    int rf, reboot, csd;
    unsigned fallback;
  } const cases[] = {
      {"", 4, 120, 45, 4, 0, 3, 12, 0, 15},
      {"n=60;t=30;e=2;q=5;r=4;b=0;c=2;d=20", 4, 60, 30, 2, 5, 4, 0, 2, 20},
      // Without e: a zero or absent p clears the count, a set p keeps it.
      {"n=60", 4, 60, 45, 0, 0, 3, 12, 0, 15},
      {"n=60;p=0", 4, 60, 45, 0, 0, 3, 12, 0, 15},
      {"n=60;p=1", 4, 60, 45, 4, 0, 3, 12, 0, 15},
      {"n=abc;t=9x", 4, 120, 45, 0, 0, 3, 12, 0, 15},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.record);
    tester = {};
    // Seeded before stored(), because the reading inside it is what keeps or clears this count.
    tester.establishment_count = c.count_before;
    stored({{"ppp-est-params", c.record}});
    EXPECT_EQ(d->init_timeout, c.init);
    EXPECT_EQ(d->connect_timeout, c.connect);
    EXPECT_EQ(tester.establishment_count, c.count);
    EXPECT_EQ(tester.establishment_interval, c.interval);
    EXPECT_EQ(d->rf_restart_threshold, c.rf);
    EXPECT_EQ(d->reboot_threshold, c.reboot);
    EXPECT_EQ(d->csd_threshold, c.csd);
    EXPECT_EQ(d->csd_fallback_minutes, c.fallback);
  }
}

// The period in i is in minutes, so i=2 gives 120 seconds, and a j in seconds overrides it, so
// i=2;j=30 gives 30. With neither, t becomes the poll period and the retry period stays 0: t=15
// gives poll 15, retry 0. Next to a j, t is the retry period, as in j=600;t=20.
TEST_F(ppp_records, maintenance_record_poll_period_from_minutes_then_seconds_or_the_retry_period) {
  struct {
    char const* record;
    unsigned poll, retry, retries;
    unsigned registration;
    bool ping;
    int interval;
    char const* host;
  } const cases[] = {
      {"i=2", 120, 0, 0, 5, false, 10, ""},
      {"i=2;j=30", 30, 0, 0, 5, false, 10, ""},
      {"t=15;n=3", 15, 0, 3, 5, false, 10, ""},
      {"m=1;j=600;t=20;n=2;r=0;l=1;x=5;a=192.0.2.9", 600, 20, 2, 0, true, 5, "192.0.2.9"},
      {"i=q;r=z;x=", 0, 0, 0, 5, false, 10, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.record);
    tester = {};
    stored({{"ppp-maint-params", c.record}});
    EXPECT_EQ(tester.poll, c.poll);
    EXPECT_EQ(tester.retry, c.retry);
    EXPECT_EQ(tester.retries, c.retries);
    EXPECT_EQ(d->registration_timeout, c.registration);
    EXPECT_EQ(d->ping_enabled, c.ping);
    EXPECT_EQ(d->ping_interval, c.interval);
    EXPECT_EQ(d->ping_host, c.host);
  }
}

TEST_F(ppp_records, records_are_written_in_their_forms) {
  stored({{"ppp-prof-entries", "1"}, {"ppp-prof-0-apn", "internet"}, {"ppp-prof-0-params", "a=0;d=*99#;v=1"}});
  d->effective_mode = 1;
  d->configured_mode = 1;
  tester.operation = ConnectionTester::OPERATION_FIXED_INTERVAL;
  // 150 seconds is not a whole number of minutes: it is written as i=2, rounded down, and as
  // j=150, which is exact. Since j wins on reading, the half minute survives a round trip.
  tester.poll = 150;
  tester.retry = 20;
  tester.retries = 3;
  tester.establishment_interval = 5;
  tester.establishment_count = 2;
  d->ping_enabled = true;
  d->ping_host = "192.0.2.9";
  save();
  EXPECT_EQ(value("ppp-params"), "e=1;m=1;c=0;t=10;r=30;d=0");
  EXPECT_EQ(value("ppp-est-params"), "n=120;t=45;e=2;q=5;r=3;b=12;c=0;d=15");
  EXPECT_EQ(value("ppp-maint-params"), "m=1;i=2;j=150;t=20;n=3;r=5;l=1;x=10;a=192.0.2.9");
  EXPECT_EQ(value("ppp-prof-0-params"), "a=0;d=*99#;v=1");
  EXPECT_EQ(value("ppp-prof-entries"), "1");
  EXPECT_EQ(value("ppp-sim-to-profile"), "a=0,0");
}

// Each record read over the tester's settings and written back: a value
// is taken only when the whole text is a number its field can hold, so a
// negative, over-long or trailing-text value keeps what was there; an
// unsigned value beyond an int's range is written as the int it wraps to.
TEST_F(ppp_records, odd_values_keep_what_was_there_and_write_back_in_the_records_forms) {
  // The limits follow the type of the field. An unsigned t of 4294967295 fits and is written as
  // -1, while r=-1 in ppp-params is refused and stays 30. Leading blanks and a plus sign are
  // accepted (t= 7, r=+8), a trailing blank is not (e=1 followed by a space). The c of ppp-params
  // is written as 0 even when 1 was stored.
  struct {
    char const* key;
    char const* record;
    char const* written;
  } const cases[] = {
      {"ppp-params", "e=-1;m=4294967296;c=1;t= 7;r=+8;d=-1;z=1", "e=-1;m=0;c=0;t=7;r=8;d=1"},
      {"ppp-params", "e=2147483647;m=-2147483648;t=4294967295;r=-1;d=2147483648", "e=2147483647;m=-2147483648;c=0;t=-1;r=30;d=0"},
      {"ppp-params", "e=1 ;m=;c=-2;t=4294967296;r=7x", "e=0;m=0;c=0;t=10;r=30;d=0"},
      {"ppp-est-params", "n=4294967295;t=-1;e= 3;q=4294967296;r=-1;b=2147483648;c=-2147483648;d=5 ;p=1",
       "n=-1;t=45;e=3;q=0;r=-1;b=12;c=-2147483648;d=15"},
      {"ppp-est-params", "e=x;p=1;q=+4", "n=120;t=45;e=0;q=4;r=3;b=12;c=0;d=15"},
      {"ppp-maint-params", "m=9;i=71582789;t=-1;n= 2;r=4294967296;l=-1;x=-7;a= host ;z=1",
       "m=0;i=0;j=0;t=0;n=2;r=5;l=1;x=-7;a= host "},
      {"ppp-maint-params", "m=1;i=71582788;t=3", "m=1;i=71582788;j=-16;t=3;n=0;r=5;l=0;x=10;a="},
      {"ppp-maint-params", "i=1;j=99999999999;a=a;a=b=c", "m=0;i=1;j=60;t=0;n=0;r=5;l=0;x=10;a=b=c"},
  };
  // The minute limit guards the multiplication by 60: 71582788 minutes are 4294967280 seconds,
  // which fit in 32 unsigned bits and are written as j=-16, whereas 71582789 would give 4294967340
  // and is ignored. In the last row the second a replaces the first, and its value is split at the
  // first equals sign only, leaving b=c.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.record);
    tester = {};
    stored({{c.key, c.record}});
    written();
    EXPECT_EQ(value(c.key), c.written);
  }

  // An authentication number outside the known ones, 3 or -1, is written back as 2. A non-zero v
  // marks the profile as in use and is written as 1, so v=-1 still counts. A v that is not a valid
  // int leaves the profile unused, and its record disappears.
  struct {
    char const* record;
    char const* written;
  } const profiles[] = {
      {"a=1;d=*98#;v=1", "a=1;d=*98#;v=1"},
      {"a=3;d= *99# ;v=-1", "a=2;d= *99# ;v=1"},
      {"a=-1;d=x;v=1", "a=2;d=x;v=1"},
      {"a= 0;v=1;q=1", "a=0;d=*99#;v=1"},
      // A profile not in use is not kept.
      {"a=0x;d=*99#;v=4294967296", "(none)"},
      {"a=1;v=x", "(none)"},
  };
  for (auto const& c : profiles) {
    SCOPED_TRACE(c.record);
    tester = {};
    // The APN, user and password are the same in each case, so differences in the outcome come
    // from the params record alone.
    stored({{"ppp-prof-entries", "1"},
            {"ppp-prof-0-apn", "internet"},
            {"ppp-prof-0-user", "u"},
            {"ppp-prof-0-pass", "p"},
            {"ppp-prof-0-params", c.record}});
    written();
    EXPECT_EQ(value("ppp-prof-0-params"), c.written);
  }
}

TEST_F(ppp_records, sim_map_reads_each_slot_and_logs_what_it_cannot_use) {
  // A slot is logged and falls back to profile 0 when its entry is not a number (x), is out of
  // range (9) or is absent (a map with one entry for two SIMs). A -1 is a valid entry and is kept.
  // Surplus entries only cause a warning, and the slots that exist are still read.
  struct {
    char const* map;
    int slot0, slot1;
    char const* log;
  } const cases[] = {
      {"a=1,-1", 1, -1, ""},
      {"a=1,-1,2", 1, -1, "WLS / PKT: warning more sim configurations than available sim slots\n"},
      {"a=x,1", 0, 1, "WLS / PKT: ignoring the configuration for sim 0\n"},
      {"a=9,1", 0, 1, "WLS / PKT: ignoring the configuration for sim 0\n"},
      {"a=1", 1, 0, "WLS / PKT: ignoring the configuration for sim 1\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.map);
    std::ostringstream out;
    // The messages go to standard output, so its buffer is swapped for the duration of stored().
    // It has to be put back before out goes out of scope, or cout would be left pointing at a
    // destroyed buffer. A fatal assertion inside stored() returns from that helper alone, so the
    // restore still runs.
    auto* old = std::cout.rdbuf(out.rdbuf());
    // Two profiles in use, so that the indices are kept as stored.
    stored({{"ppp-prof-entries", "2"},
            {"ppp-prof-0-apn", "a"},
            {"ppp-prof-0-params", "a=0;d=*99#;v=1"},
            {"ppp-prof-1-apn", "b"},
            {"ppp-prof-1-params", "a=0;d=*99#;v=1"},
            {"ppp-sim-to-profile", c.map}});
    std::cout.rdbuf(old);
    EXPECT_EQ(d->profiles.GetSimProfileIndex(0), c.slot0);
    EXPECT_EQ(d->profiles.GetSimProfileIndex(1), c.slot1);
    // Each pass reads the map; the lines repeat per pass.
    std::string once = c.log;
    EXPECT_EQ(out.str(), once + once);
  }
  // The default profile stands for -1.
  d->profiles.SetSimProfileIndex(1, -1);
  // A slot set to -1 yields a real profile object rather than null, with no authentication and the
  // usual dial string, but not marked as in use.
  profile* def = d->profiles.GetSimProfile(1);
  ASSERT_NE(def, nullptr);
  EXPECT_FALSE(def->in_use);
  EXPECT_EQ(def->auth, ::zt::qnv::ppp::auth_none);
  EXPECT_EQ(def->dial, "*99#");
}

TEST_F(ppp_records, index_lookups_and_settings_refuse_what_is_out_of_range) {
  stored({{"ppp-prof-entries", "2"},
          {"ppp-prof-0-apn", "a"},
          {"ppp-prof-0-params", "a=0;d=*99#;v=1"},
          {"ppp-prof-1-apn", "b"},
          {"ppp-prof-1-params", "a=0;d=*99#;v=1"}});
  // Two limits are in play. Index 4 is a legal index that lies past the two profiles in use:
  // setting it succeeds and GetProfile(4) is null. Indices 6 and 9 are out of range: setting 6 is
  // refused and GetProfile(9) falls back to profile 0. Slot 2 is refused because open() was given
  // two SIMs.
  SimProfile& p = d->profiles;
  EXPECT_FALSE(p.SetSimProfileIndex(2, 1));
  EXPECT_FALSE(p.SetSimProfileIndex(0, 6));
  EXPECT_FALSE(p.SetSimProfileIndex(0, -2));
  EXPECT_TRUE(p.SetSimProfileIndex(0, 1));
  // Setting the value already held returns false, so a true result means that the mapping changed.
  EXPECT_FALSE(p.SetSimProfileIndex(0, 1));
  EXPECT_EQ(p.GetSimProfileIndex(0), 1);
  EXPECT_EQ(p.GetSimProfileIndex(7), 0);
  // An index past the list's end maps to profile 0.
  EXPECT_TRUE(p.SetSimProfileIndex(1, 4));
  EXPECT_EQ(p.GetSimProfileIndex(1), 0);
  EXPECT_EQ(p.GetProfile(9), p.GetProfile(0));
  EXPECT_EQ(p.GetProfile(4), nullptr);
  EXPECT_EQ(std::string(p.GetProfile(1)->apn.peek()), "b");
  EXPECT_EQ(p.GetProfileLength(), 2);
  // New profiles take the index after the last one in use: with 0 and 1 taken, the result is 2.
  EXPECT_EQ(p.CreateProfile(), 2);
}

TEST_F(ppp_records, deleting_a_profile_renumbers_the_rest_and_repoints_the_sims) {
  stored({{"ppp-prof-entries", "3"},
          {"ppp-prof-0-apn", "zero"},
          {"ppp-prof-0-params", "a=0;d=*99#;v=1"},
          {"ppp-prof-1-apn", "one"},
          {"ppp-prof-1-user", "u1"},
          {"ppp-prof-1-pass", "p1"},
          {"ppp-prof-1-params", "a=1;d=*98#;v=1"},
          {"ppp-prof-2-apn", "two"},
          {"ppp-prof-2-params", "a=0;d=*99#;v=1"},
          {"ppp-sim-to-profile", "a=0,2"}},
         3);
  // The stored map names only two of the three SIMs, so the third is pointed at profile 1 in
  // memory.
  d->profiles.SetSimProfileIndex(2, 1);
  // Clearing in_use is how a profile is deleted. The save then closes the gap, so old profile 1
  // becomes 0 and old 2 becomes 1, together with their user, password and params records. The SIM
  // entries 0, 2, 1 become 0, 1, 0.
  d->profiles.GetProfile(0)->in_use = false;
  save();
  EXPECT_EQ(value("ppp-prof-entries"), "2");
  EXPECT_EQ(value("ppp-prof-0-apn"), "one");
  EXPECT_EQ(value("ppp-prof-0-user"), "u1");
  EXPECT_EQ(value("ppp-prof-0-pass"), "p1");
  EXPECT_EQ(value("ppp-prof-0-params"), "a=1;d=*98#;v=1");
  EXPECT_EQ(value("ppp-prof-1-apn"), "two");
  EXPECT_EQ(value("ppp-prof-2-apn"), "(none)");
  // SIM 0 used the deleted profile: 0; SIM 1 followed "two", SIM 2 "one".
  EXPECT_EQ(value("ppp-sim-to-profile"), "a=0,1,0");

  // Reads the saved records back from disk, to show that the renumbered list and the map still
  // agree after a restart of the store.
  open(3);
  EXPECT_EQ(d->profiles.GetProfileLength(), 2);
  EXPECT_EQ(std::string(d->profiles.GetSimProfile(1)->apn.peek()), "two");
}

TEST_F(ppp_records, validate_checks_dial_string_then_apn_then_credentials) {
  stored({{"ppp-prof-entries", "1"}});
  profile* p = d->profiles.GetProfile(d->profiles.CreateProfile());
  ASSERT_NE(p, nullptr);
  // The result is the first check that fails: 1 for the dial string, 2 for the APN, 3 for the
  // credentials, 0 for a complete profile. The first row lacks all of them and still gives 1.
  // Authentication 0 needs no user or password.
  struct {
    char const* dial;
    char const* apn;
    int auth;
    char const* user;
    char const* pass;
    int result;
  } const cases[] = {
      {"", "", 2, "", "", 1},          {"*99#", "", 2, "u", "p", 2}, {"*99#", "apn", 2, "", "p", 3},
      {"*99#", "apn", 1, "u", "", 3},  {"*99#", "apn", 0, "", "", 0}, {"*99#", "apn", 2, "u", "p", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.result);
    p->dial = c.dial;
    p->apn.set(c.apn);
    p->auth = static_cast<::zt::qnv::ppp::authentication>(c.auth);
    p->user.set(c.user);
    p->pass.set(c.pass);
    EXPECT_EQ(p->validate(), c.result);
    // Validation also has a side effect: it sets in_use to match its result. The same profile
    // object is reused across the rows, so the flag has to be cleared as well as set.
    EXPECT_EQ(p->in_use, c.result == 0);
  }
}

// One rule for every way an access point name comes in: what the module's
// quoted commands and the chat script's lines cannot carry is refused.
TEST(apn_rule, refuses_only_what_ends_a_quote_a_command_or_a_line) {
  // A semicolon separates commands on an AT command line, so the name with +CFUN=0 would carry a
  // second command. Blanks, single quotes and bytes above 0x7f are allowed. The accented name
  // guards against treating such bytes as control characters where char is signed. An empty name
  // passes here, although validate() rejects it.
  struct {
    std::string apn;
    bool acceptable;
  } const cases[] = {
      {"internet.example", true}, {"", true},     {"my apn-1", true},  {"inter'net", true},
      {"caf\xc3\xa9", true},      {"a\"b", false}, {"a\\b", false},  {"a;+CFUN=0", false},
      {"a\nb", false},            {"a\rb", false}, {"a\tb", false},   {"a\x7f", false},
  };
  for (auto const& c : cases) EXPECT_EQ(apn_acceptable(c.apn), c.acceptable) << c.apn;
}

// The interface-up script under dash, its paths under the test root: only
// the name servers pppd set become lines.
TEST_F(ppp_records, up_script_writes_only_the_name_servers_that_are_set) {
  // The placeholder files bring the directories the script writes to into being, and the one-line
  // ip-up stands in for the unit's own script.
  root.write("/var/run/.keep", "");
  root.write("/tmp/.keep", "");
  root.write("/etc/ip-up", "exit 0\n");
  root.write("/tmp/ppp-if-up", up_command_text());
  struct {
    char const* env;
    char const* resolv;
  } const cases[] = {
      {"DNS1= DNS2=", "\n"},
      {"DNS1=192.0.2.1 DNS2=", "\nnameserver 192.0.2.1\n"},
      {"DNS1=192.0.2.1 DNS2=192.0.2.2", "\nnameserver 192.0.2.1\nnameserver 192.0.2.2\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.env);
    // The name servers reach the script through its environment, as they do from pppd. An empty
    // assignment such as DNS1= sets the variable without a value, and that must not produce a
    // nameserver line.
    std::string command = std::string("env ") + c.env + " dash " + root("/tmp/ppp-if-up");
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The cases share one test root, so an exact match also shows that the file is replaced on
    // each run and not appended to.
    EXPECT_EQ(root.read("/var/run/ppp0.resolv"), c.resolv);
    EXPECT_EQ(root.read("/tmp/ifev.ppp0"), "1\n");
    EXPECT_EQ(root.read("/var/run/ppp0.connectstate"), "STATE-IP-UP\n");
  }
}

// --- the PPP files

class ppp_files : public ppp_records {
 protected:
  // The base files hold one recognisable line each, so the tests can see which of them was copied
  // into the result. The APN contains a single quote and the user name a double quote and a
  // backslash, which exercise the shell quoting and the options file quoting.
  void SetUp() override {
    root.write("/etc/options-base", "noauth\n");
    root.write("/etc/options-base-demand", "demand\n");
    root.write("/etc/ppp-connect-base", "/bin/chat $OPTIONS -f /etc/ppp-chat\n");
    stored({{"ppp-prof-entries", "1"}});
    p = d->profiles.GetProfile(d->profiles.CreateProfile());
    ASSERT_NE(p, nullptr);
    p->apn.set("inter'net");
    p->user.set("al\"i\\ce");
    p->pass.set("s3cret");
    p->dial = "*99#";
    p->auth = ::zt::qnv::ppp::auth_chap;
    link.label = "WLS-3G";
    link.module_type = 3;
    link.effective_mode = link_always_on;
    link.device = "/dev/ttyUSB0";
  }
  // Points into the profiles held by d and is not freed here. Another open() replaces d, after
  // which the pointer has to be fetched again.
  profile* p = nullptr;
  link_files link;
  ::zt::qnv::ppp::password_entry secret;
};

TEST_F(ppp_files, always_on_link_with_chap_and_hostile_values) {
  ASSERT_TRUE(write_ppp_files(*p, link, secret));
  // The APN is written as a single-quoted shell literal, where a quote can only be carried by
  // closing the literal, adding an escaped quote and reopening it: inter'net becomes
  // 'inter'\''net'. With CHAP on this module type the added command ends in 0; the PAP test
  // expects 1.
  EXPECT_EQ(root.read("/tmp/config/ppp-connect"),
            "#!/bin/sh\n"
            "\n"
            "/bin/rm -f /var/run/ppp0.connectstate \n"
            "DIALSTR='*99#'\n"
            "APNSTR='inter'\\''net'\n"
            "ADDCMD=\"AT^SCFG=GPRS/Auth,0\"\n"
            "ADDRESP=\"OK\"\n"
            "OPTIONS=\"\"\n"
            "/bin/chat $OPTIONS -f /etc/ppp-chat\n");
  // The user name is in double quotes here, with a backslash before each inner quote and
  // backslash. The password is not part of this file; it is handed back through secret, where the
  // client name stays unescaped.
  EXPECT_EQ(root.read("/tmp/config/options.3g"),
            "noauth\n"
            "user \"al\\\"i\\\\ce\"\n"
            "ip-up /tmp/ppp-if-up\n"
            "38400\n"
            "/dev/ttyUSB0\n");
  struct stat st;
  ASSERT_EQ(::stat(root("/tmp/config/options.3g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(root.read("/tmp/ppp-if-up").find("DNS1"), std::string::npos);
  EXPECT_TRUE(secret.in_use);
  EXPECT_EQ(secret.flags, ::zt::qnv::ppp::password_entry::CHAP);
  EXPECT_EQ(secret.client, "al\"i\\ce");
  EXPECT_EQ(secret.secret, "s3cret");

  // The shell reads the literals back unchanged.
  std::string probe = root.read("/tmp/config/ppp-connect");
  // Keeps only the part of the script before OPTIONS=, so chat is not started, and appends a
  // printf that dumps the two variables as the shell understood them.
  probe = probe.substr(0, probe.find("OPTIONS=")) + "printf '%s|%s' \"$DIALSTR\" \"$APNSTR\" > " + root("/probe") + "\n";
  root.write("/probe.sh", probe);
  ASSERT_EQ(std::system(("dash " + root("/probe.sh")).c_str()), 0);
  EXPECT_EQ(root.read("/probe"), "*99#|inter'net");
}

TEST_F(ppp_files, on_demand_link_without_authentication_and_debug) {
  p->auth = ::zt::qnv::ppp::auth_none;
  link.effective_mode = link_on_demand;
  link.module_type = 5;
  link.debug = true;
  // Set beforehand so that the check at the end proves the call clears an old secret when the
  // profile uses no authentication.
  secret.in_use = true;
  ASSERT_TRUE(write_ppp_files(*p, link, secret));
  std::string connect = root.read("/tmp/config/ppp-connect");
  EXPECT_EQ(connect.find("ADDCMD"), std::string::npos);
  EXPECT_NE(connect.find("OPTIONS=\"-v\"\n"), std::string::npos);
  // The on-demand base replaces the always-on one, and the speed and device lines are absent.
  // There is no user line either, since the profile has no authentication.
  EXPECT_EQ(root.read("/tmp/config/options.3g"), "demand\ndebug\nip-up /tmp/ppp-if-up\n");
  EXPECT_FALSE(secret.in_use);
}

TEST_F(ppp_files, pap_profile_fills_the_pap_secret) {
  p->auth = ::zt::qnv::ppp::auth_pap;
  ASSERT_TRUE(write_ppp_files(*p, link, secret));
  EXPECT_EQ(secret.flags, ::zt::qnv::ppp::password_entry::PAP);
  EXPECT_NE(root.read("/tmp/config/ppp-connect").find("ADDCMD=\"AT^SCFG=GPRS/Auth,1\""), std::string::npos);
}

TEST_F(ppp_files, incomplete_or_unwritable_profiles_write_nothing) {
  // The line-end rows matter because both output files are line based: a user name holding a
  // newline would start an option line of its own in the options file.
  struct {
    char const* what;
    char const* apn;
    char const* user;
    char const* dial;
  } const cases[] = {
      {"no APN", "", "alice", "*99#"},
      {"no dial string", "internet", "alice", ""},
      {"no user with CHAP", "internet", "", "*99#"},
      {"a user name with a line end", "internet", "alice\nplugin evil.so", "*99#"},
      {"an APN with a line end", "inter\nnet", "alice", "*99#"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(root("/tmp/config/options.3g").c_str());
    p->apn.set(c.apn);
    p->user.set(c.user);
    p->dial = c.dial;
    EXPECT_FALSE(write_ppp_files(*p, link, secret));
    // The file was unlinked at the top of this pass, so finding it now would mean that the refused
    // call had written it.
    struct stat st;
    EXPECT_NE(::stat(root("/tmp/config/options.3g").c_str(), &st), 0);
  }
}

TEST_F(ppp_files, missing_base_file_fails) {
  ::unlink(root("/etc/options-base").c_str());
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  EXPECT_FALSE(write_ppp_files(*p, link, secret));
  std::cout.rdbuf(old);
  // The message names the path as the unit knows it, without the test root. Only the text up to
  // the colon is matched.
  EXPECT_NE(out.str().find("WLS-3G: error opening file /etc/options-base : "), std::string::npos);
}

// The hang-up script run by the real chat against a module on a pty that
// answers the escape and the hang-up with OK.
TEST_F(ppp_files, hangup_script_runs_under_chat_against_a_module) {
  ASSERT_TRUE(write_ppp_files(*p, link, secret));
  std::string script = root.read("/tmp/config/ppp-hangup");
  // The script names chat by its path on the unit, so that path is swapped for the one used where
  // the test runs.
  const std::string chat_at = "/bin/chat";
  ASSERT_NE(script.find(chat_at), std::string::npos);
  script.replace(script.find(chat_at), chat_at.size(), "/usr/sbin/chat");
  root.write("/hangup.sh", script);

  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Raw mode switches off echo and line-end translation on the terminal. Otherwise the module's
  // replies would be echoed back to it and carriage returns would be altered.
  termios t;
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  std::vector<std::string> seen;
  std::thread module([&] {
    std::string got;
    char b[256];
    for (char const* expect : {"+++", "ATH0E1"}) {
      // A read may return only part of a command, so the bytes are collected until the expected
      // text appears. Clearing them after each match makes the second command arrive after the
      // first was answered.
      while (got.find(expect) == std::string::npos) {
        ssize_t n = ::read(master, b, sizeof b);
        if (n <= 0) return;
        got.append(b, static_cast<std::size_t>(n));
      }
      seen.push_back(expect);
      got.clear();
      (void)!::write(master, "\r\nOK\r\n", 6);
    }
  });
  // The child takes the terminal as its standard input and output, which chat uses as its line to
  // the module. If the shell cannot be started the child leaves with 127, which fails the exit
  // status check.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::execl("/bin/sh", "sh", root("/hangup.sh").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The parent waits for the script before closing its own slave descriptor. With no slave end
  // left open, a read pending on the master fails, so the module thread ends even if the script
  // gave up early.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(slave);
  ::close(master);
  // The thread fills seen without a lock, so it may only be read after this join.
  module.join();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"+++", "ATH0E1"}));
}

}  // namespace
}  // namespace zt::qnv::wls_3g::ppp
