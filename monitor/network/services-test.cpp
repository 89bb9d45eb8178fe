// The network services: the DHCP server's configuration against golden files
// (and ISC's dhcpd), the lease table from a lease database, the supervision
// of the DHCP server and the DNS forwarder over LAN events, the dynamic-DNS
// client's command line and settings file, the routing daemons' files
// (against FRR's own check) and their restarts, and the flags of the
// interface events.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "monitor/network/services-test-support.h"

namespace zt::qnv::network::testing {
namespace {

namespace fs = std::filesystem;
using interface::event_record;

constexpr const char* LEASES = "/etc/config/dhcpd.leases";

// Runs the command through the shell and returns its standard output and error together. The
// status is the exit code, or -1 when the command could not be started or was ended by a signal.
std::string run_tool(const std::string& command, int& status) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int rc = ::pclose(p);
  status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::vector<std::string> lines_of(const std::string& text) { return split_lines(text); }

class services_test : public services_fixture {
 protected:
  services_test() {
    set_interface(interface::IFACE_LAN, true, "192.168.2.200", "255.255.255.0");
  }

  // Changes the link state alone. The address stays and no event is raised, so a test that wants
  // the services' flags up calls interface_event itself.
  void lan_link(bool up) { lan().link_up.store(up ? 1 : 0); }

  // ISC's dhcpd checks a configuration file of the unit.
  void expect_dhcpd_accepts(const std::string& unit_file) {
    // GTEST_SKIP returns from this helper only. The calling test goes on with its remaining checks
    // and is reported as skipped unless one of them fails.
    if (!fs::exists("/usr/sbin/dhcpd")) GTEST_SKIP() << "no ISC dhcpd";
    int status = 0;
    std::string out = run_tool("/usr/sbin/dhcpd -4 -t -q -cf " + root(unit_file), status);
    EXPECT_EQ(status, 0) << out;
  }

  // One of FRR's daemons checks a file; it must take every line.
  void expect_frr_accepts(const char* daemon, const std::string& unit_file) {
    std::string program = std::string("/usr/lib/frr/") + daemon;
    if (!fs::exists(program)) GTEST_SKIP() << "no FRR " << daemon;
    // The process id and the daemon's name keep the copies of test runs side by side apart.
    std::string copy = "/tmp/frr-check-" + std::to_string(::getpid()) + "-" + daemon + ".conf";
    fs::copy_file(root(unit_file), copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0644);
    int status = 0;
    std::string out = run_tool(program + " -C -f " + copy, status);
    fs::remove(copy);
    EXPECT_EQ(status, 0) << out;
    // The exit status alone is not relied on; the output must be free of complaints too. "rror"
    // matches both "Error" and "error".
    EXPECT_EQ(out.find("No such command"), std::string::npos) << out;
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
  }
};

// --- the DHCP server's configuration ---------------------------------------------------

struct dhcp_case {
  const char* name;
  const char* settings;
  const char* domain;
  const char* golden;  // null: not valid, nothing written
};

// The test of the gap in the host names takes entry 0 by its index, so the case with the four
// fixed addresses must stay first.
const dhcp_case DHCP_CASES[] = {
    {"pool in the LAN's subnet, fixed addresses",
     "dhcp-server e=1;s=192.168.2.210;n=192.168.2.240;d=60;m=120\n"
     "dhcp-server-lease-entries 4\n"
     "dhcp-server-lease-0 v=1;e=1;l=printer;m=00:1A:2B:3C:4D:5E;i=192.168.2.50\n"
     "dhcp-server-lease-1 v=1;e=0;l=camera;m=0:1:2:3:4:5;i=192.168.2.51\n"
     "dhcp-server-lease-2 v=1;e=1;l=panel;m=02:00:00:00:00:09;i=192.168.2.52\n"
     "dhcp-server-lease-3 v=1;e=1;l=meter;m=02:00:00:00:00:0a;i=192.168.2.53\n",
     "plant.example", "dhcpd-fixed.conf"},
    // A default lease of 0 becomes 3600 minutes, and the maximum follows it.
    {"lease times held to sense", "dhcp-server e=1;s=192.168.2.210;n=192.168.2.240;d=0;m=10\n", "", "dhcpd-times.conf"},
    // The domain is an operator's text inside a quoted string of the file.
    {"a domain that is no domain name is left out",
     "dhcp-server e=1;s=192.168.2.210;n=192.168.2.240;d=1440;m=1440\n", "x\"; } host evil { next-server 10.0.0.1",
     "dhcpd-no-domain.conf"},
    {"pool end outside the subnet", "dhcp-server e=1;s=192.168.2.210;n=192.168.3.10;d=1440;m=1440\n", "", nullptr},
    {"pool start missing", "dhcp-server e=1;s=;n=192.168.2.240;d=1440;m=1440\n", "", nullptr},
};

TEST_F(services_test, the_dhcp_configuration_from_the_settings_and_the_lan) {
  for (const auto& c : DHCP_CASES) {
    SCOPED_TRACE(c.name);
    // Without this the file of the case before would still be there, and the check that an invalid
    // case writes nothing would fail.
    fs::remove(root("/etc/config/dhcpd.conf"));
    settings(c.settings);
    {
      // The pages validate fixed addresses when they are entered.
      zlb::os::mutex_guard g(services().dhcpd().leases.lock);
      // The index operator gives null past the last entry, which ends the loop.
      for (int i = 0; auto* e = services().dhcpd().leases[i]; ++i) e->validate();
    }
    units().owner.get_datastore().set_domain(c.domain);
    bool written = services().build_dhcpd_config();
    EXPECT_EQ(written, c.golden != nullptr);
    // The returned value and the stored flag must agree: true with a golden file, false without
    // one.
    EXPECT_EQ(services().dhcpd().config_valid.load(), c.golden != nullptr);
    if (c.golden == nullptr) {
      EXPECT_FALSE(fs::exists(root("/etc/config/dhcpd.conf")));
      continue;
    }
    expect_golden(std::string("services/") + c.golden, lines_of(root.read("/etc/config/dhcpd.conf")));
    // The comparison is exact: the owner has all three permissions, and group and others have
    // none.
    EXPECT_EQ(fs::status(root("/etc/config/dhcpd.conf")).permissions() & fs::perms::all, fs::perms::owner_all);
    expect_dhcpd_accepts("/etc/config/dhcpd.conf");
  }
}

TEST_F(services_test, a_fixed_address_out_of_use_leaves_a_gap_in_the_host_names) {
  settings(DHCP_CASES[0].settings);
  {
    zlb::os::mutex_guard g(services().dhcpd().leases.lock);
    for (int i = 0; auto* e = services().dhcpd().leases[i]; ++i) e->validate();
    // Deleted on a page: out of use until the list is compacted.
    services().dhcpd().leases[1]->in_use = false;
  }
  ASSERT_TRUE(services().build_dhcpd_config());
  std::string conf = root.read("/etc/config/dhcpd.conf");
  // The number in a host name is the entry's place in the list, not a running count: with entry 1
  // out of use the names are fixed0, fixed2 and fixed3. The hardware address appears in the
  // lower-case form that validate() left.
  EXPECT_NE(conf.find("host fixed0 {\nhardware ethernet 00:1a:2b:3c:4d:5e;\nfixed-address 192.168.2.50;\n}\n"),
            std::string::npos)
      << conf;
  EXPECT_EQ(conf.find("host fixed1"), std::string::npos);
  EXPECT_NE(conf.find("host fixed2 {"), std::string::npos);
  EXPECT_NE(conf.find("host fixed3 {"), std::string::npos);
}

TEST_F(services_test, fixed_address_validation_codes) {
  struct {
    const char* record;
    int code;
    const char* mac;
  } cases[] = {
      {"v=0;e=1;l=a;m=00:1A:2B:3C:4D:5E;i=192.168.2.5", 0, "00:1a:2b:3c:4d:5e"},
      {"v=1;e=1;l=a;m=00:1A:2B:3C:4D:5E;i=0.0.0.0", 1, "00:1A:2B:3C:4D:5E"},
      {"v=1;e=1;l=a;m=00:1A:2B:3C:4D:5E;i=printer", 1, "00:1A:2B:3C:4D:5E"},
      {"v=1;e=1;l=a;m=00:1A:2B:3C:4D;i=192.168.2.5", 2, "00:1A:2B:3C:4D"},
      // Only the canonical form is kept, so nothing after the address ever
      // reaches the server's file.
      {"v=1;e=1;l=a;m=00:1A:2B:3C:4D:5E; host x {;i=192.168.2.5", 0, "00:1a:2b:3c:4d:5e"},
  };
  services::dhcpd_static_lease entry(store(), 40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // Setting the element changes only the stored record; update() then reads it into the fields
    // that validate() works on. One entry serves all cases, so both steps are needed each time.
    entry.element.set(c.record);
    entry.update();
    EXPECT_EQ(entry.validate(), c.code);
    // validate() decides this flag itself: the first record says v=0 and is in use afterwards,
    // while records with v=1 are put out of use when they fail.
    EXPECT_EQ(entry.in_use, c.code == 0);
    EXPECT_EQ(entry.mac, c.mac);
  }
}

// --- the lease table -----------------------------------------------------------------------

TEST(services_leases, the_lease_table_lists_each_active_lease_once_escaped) {
  // There is no fixture here, so the test makes its own root for the unit paths to lead into.
  zt::platform::testing::temp_root root;
  // Times as the database writes them, read as the unit's local time.
  auto at = [](const char* when) {
    std::tm tm{};
    strptime(when, "%Y/%m/%d %H:%M:%S", &tm);
    // With -1 mktime works out for itself whether summer time applies; the zero left by the
    // initialisation would claim standard time.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    // The page shows the time first and then day, month and year: "2026/12/27 13:30:00" becomes
    // "13:30:00 27/12/2026". tm_mon counts from 0 and tm_year from 1900, hence the two additions.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d %02d/%02d/%04d", local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
    return std::string(text);
  };
  root.write(LEASES, read_file(std::string(ZT_TESTDATA) + "/services/dhcpd.leases"));
  // The text begins with a tag to show that the rows are appended and what stands before them is
  // kept.
  std::string table = "<table>";
  services::parse_dhcp_leases_file(table, "class=\"c\"");
  const std::string cell = " <td class=\"c\">";
  std::string expected = "<table>";
  // Listed twice: the lease that ends later; a later block ending earlier
  // changes nothing.
  expected += "<tr>" + cell + "192.168.2.211" + cell + "02:00:00:00:00:01" + cell + "panel" + cell +
              at("2026/12/27 12:00:00");
  // The client's own host name is text of the page, never markup.
  expected += "<tr>" + cell + "192.168.2.212" + cell + "02:00:00:00:00:02" + cell + "&lt;b&gt;x" + cell +
              at("2026/12/27 13:30:00");
  // A host-name word shorter than its quotes gives an empty name.
  expected += "<tr>" + cell + "192.168.2.214" + cell + "02:00:00:00:00:04" + cell + "" + cell +
              at("2026/12/28 01:02:03");
  // The whole text is compared, so a row for any further lease would fail the test as well.
  EXPECT_EQ(table, expected);

  // Without a database the table stays as it was.
  fs::remove(root(LEASES));
  std::string empty;
  services::parse_dhcp_leases_file(empty, "");
  EXPECT_EQ(empty, "");
}

TEST(services_leases, tokenise_splits_at_every_run_of_separators) {
  struct {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"  lease 192.168.2.1 {", {"lease", "192.168.2.1", "{"}},
      {"\thardware\t ethernet  a;", {"hardware", "ethernet", "a;"}},
      {"", {}},
      {" \t ", {}},
      {"one", {"one"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    // Separators at the start or in a row give no empty words, and a text of separators alone
    // gives none at all. The ";" is not among the separators, so "a;" stays one word.
    services::tokenise(c.text, words, " \t");
    EXPECT_EQ(words, c.words) << c.text;
  }
}

// --- supervision of the DHCP server and the DNS forwarder ----------------------------------

TEST_F(services_test, lan_events_restart_the_forwarder_and_the_server_keeping_the_leases) {
  settings("dhcp-server e=1;s=192.168.2.210;n=192.168.2.240;d=1440;m=1440\n");
  // Nothing runs yet, so the check starts both programs, the forwarder first. The lease file is
  // touched ahead of the server because ISC's dhcpd does not start without its lease database.
  services().check();
  EXPECT_EQ(ran(), (std::vector<std::string>{"/bin/dnsmasq &", "touch /etc/config/dhcpd.leases", "/bin/dhcpd eth0 &"}));
  // The process list changes only as the test says; a recorded start does not add to it. From here
  // the check finds both programs and has nothing to do.
  programs.running = {"/bin/dnsmasq", "/bin/dhcpd"};
  services().check();
  EXPECT_EQ(ran(), std::vector<std::string>{});
  EXPECT_TRUE(services().dhcpd().running.load());
  root.write(LEASES, "lease 192.168.2.211 {\n}\n");

  // The link goes down: the server stops, the event's flags wait.
  lan_link(false);
  // The event raises the server's and the forwarder's flags while the link is down. The next check
  // stops the server but leaves the forwarder alone, and those flags stay raised.
  services().interface_event(lan(), event_record::EVENT_STATE);
  services().check();
  EXPECT_EQ(stops(), std::vector<std::string>{"/bin/dhcpd"});
  EXPECT_FALSE(services().dhcpd().running.load());
  EXPECT_EQ(ran(), std::vector<std::string>{});
  // The server is now absent from the process list, yet with the link down a further check does
  // not start it.
  services().check();
  EXPECT_EQ(ran(), std::vector<std::string>{});

  // Up again: the forwarder restarts and the server starts with its leases.
  stops();
  lan_link(true);
  // No new event is needed: the flags kept from the link's fall cause both restarts. The stop is
  // called for the server too, although it no longer runs, before it is started.
  services().check();
  EXPECT_EQ(stops(), (std::vector<std::string>{"/bin/dnsmasq", "/bin/dhcpd"}));
  EXPECT_EQ(ran(), (std::vector<std::string>{"/bin/dnsmasq &", "touch /etc/config/dhcpd.leases", "/bin/dhcpd eth0 &"}));
  EXPECT_EQ(root.read(LEASES), "lease 192.168.2.211 {\n}\n");

  // A restart asked by a page keeps them too; with clearing they go.
  programs.running = {"/bin/dnsmasq", "/bin/dhcpd"};
  // This flag concerns the server alone, so the forwarder's command line does not appear among
  // those run.
  services().dhcpd().restart_requested.store(true);
  services().check();
  EXPECT_EQ(ran(), (std::vector<std::string>{"touch /etc/config/dhcpd.leases", "/bin/dhcpd eth0 &"}));
  EXPECT_TRUE(fs::exists(root(LEASES)));
  // The restart before took the server off the process list, so it is put back to have a running
  // one again.
  programs.running.insert("/bin/dhcpd");
  services().dhcpd().restart_requested.store(true);
  services().dhcpd().clear_leases.store(true);
  services().check();
  // The database is deleted before the start. The touch that follows is only recorded in this
  // test, so the file stays away and its removal can be seen. The clearing flag is used up by the
  // one restart.
  EXPECT_FALSE(fs::exists(root(LEASES)));
  EXPECT_FALSE(services().dhcpd().clear_leases.load());
  EXPECT_EQ(ran(), (std::vector<std::string>{"touch /etc/config/dhcpd.leases", "/bin/dhcpd eth0 &"}));
}

TEST_F(services_test, no_server_without_valid_settings_or_when_disabled) {
  settings("dhcp-server e=1;s=192.168.2.210;n=192.168.3.10;d=1440;m=1440\n");
  // The forwarder does not depend on the DHCP settings and starts although the pool is refused.
  services().check();
  EXPECT_EQ(ran(), std::vector<std::string>{"/bin/dnsmasq &"});
  EXPECT_FALSE(services().dhcpd().config_valid.load());

  // A LAN whose link is up before it has its address has no subnet yet.
  programs.running = {"/bin/dnsmasq"};
  settings("dhcp-server e=1;s=192.168.2.210;n=192.168.2.240;d=1440;m=1440\n");
  set_interface(interface::IFACE_LAN, true, "0.0.0.0", "0.0.0.0");
  services().check();
  EXPECT_EQ(ran(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root("/etc/config/dhcpd.conf")));

  programs.running = {"/bin/dnsmasq", "/bin/dhcpd"};
  settings("dhcp-server e=0;s=192.168.2.210;n=192.168.2.240;d=1440;m=1440\n");
  // A running server is stopped because the settings now disable it; the test raises neither an
  // event nor a restart request.
  services().check();
  EXPECT_EQ(stops(), std::vector<std::string>{"/bin/dhcpd"});
  EXPECT_EQ(ran(), std::vector<std::string>{});
}

// --- interface events ---------------------------------------------------------------------

TEST_F(services_test, interface_events_raise_the_flags_of_their_interface) {
  auto* vpn = registry().register_interface(interface::IFACE_SSL_VPN, "SSL VPN", "tun0", interface::CLASS_VPN, false);
  auto* wan = registry().find_interface(interface::IFACE_WAN);
  ASSERT_NE(wan, nullptr);
  // A state event asks for a routing check on each of the interfaces tried, an address event on
  // none. The forwarder follows the LAN and the loopback, the DHCP server the LAN alone and the
  // dynamic-DNS client the WAN.
  struct {
    interface::data* iface;
    unsigned long events;
    bool lan_changed, dnsmasq, dyndns, routing;
  } cases[] = {
      {&lan(), event_record::EVENT_STATE, true, true, false, true},
      {&lan(), event_record::EVENT_ADDRESS, true, true, false, false},
      {&loopback(), event_record::EVENT_ADDRESS, false, true, false, false},
      {wan, event_record::EVENT_GATEWAY, false, false, true, false},
      {wan, event_record::EVENT_STATE, false, false, true, true},
      {vpn, event_record::EVENT_ADDRESS, false, false, false, false},
      {vpn, event_record::EVENT_STATE, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iface->label + " " + interface::event_letters(c.events));
    // interface_event only raises flags and never lowers them, so each case starts with all four
    // down.
    services().dhcpd().lan_changed.store(false);
    services().dnsmasq_restart().store(false);
    services().dyndns().restart_requested.store(false);
    services().zebra().restart_requested.store(false);
    services().interface_event(*c.iface, c.events);
    EXPECT_EQ(services().dhcpd().lan_changed.load(), c.lan_changed);
    EXPECT_EQ(services().dnsmasq_restart().load(), c.dnsmasq);
    EXPECT_EQ(services().dyndns().restart_requested.load(), c.dyndns);
    EXPECT_EQ(services().zebra().restart_requested.load(), c.routing);
  }
}

// --- dynamic DNS ---------------------------------------------------------------------------

TEST_F(services_test, the_dyndns_account_goes_into_an_owner_only_file_not_the_command_line) {
  // The password holds the record's own separator and a shell substitution, so it shows both that
  // the record is read to its end and that the shell never gets the text.
  settings("dyndns-conf e=1;s=2;u=plant user;p=se;cret $(reboot)\ndyndns-dom unit-7.example.net\n");
  EXPECT_EQ(services().dyndns().password, "se;cret $(reboot)");
  services().check();
  auto lines = ran();
  // The first of the three lines starts the forwarder, which is not running here either.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "rm /tmp/inadyn_ip.cache");
  EXPECT_EQ(lines[2],
            "/bin/inadyn --syslog --period 3600 --system default@zoneedit.com --input_file /etc/config/inadyn.conf &");
  // The command line goes through a shell, which would expand "$(reboot)", and other users of the
  // host could read it in the process list.
  EXPECT_EQ(lines[2].find("cret"), std::string::npos);
  // Each option takes a line of its own, so the space in the user name and the ";" in the password
  // need no quoting.
  EXPECT_EQ(root.read("/etc/config/inadyn.conf"), "-u plant user\n-p se;cret $(reboot)\n-a unit-7.example.net\n");
  EXPECT_EQ(fs::status(root("/etc/config/inadyn.conf")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The password with its ";" survives a save and a reload.
  services().finalise();
  // Emptied first, so that the value found afterwards can only have come from the store.
  services().dyndns().password.clear();
  services().update(true);
  EXPECT_EQ(services().dyndns().password, "se;cret $(reboot)");
  EXPECT_EQ(services().dyndns().user, "plant user");
}

TEST_F(services_test, a_wan_event_restarts_the_dyndns_client_over_two_checks) {
  settings("dyndns-conf e=1;s=0;u=u;p=p\ndyndns-dom h.example\n");
  // Both programs count as running, so the first check is quiet and what follows comes from the
  // event alone.
  programs.running = {"/bin/dnsmasq", "/bin/inadyn"};
  services().check();
  EXPECT_EQ(ran(), std::vector<std::string>{});
  services().interface_event(*registry().find_interface(interface::IFACE_WAN), event_record::EVENT_ADDRESS);
  // This check only stops the client. The next one finds it missing and starts it, so a restart
  // takes two checks.
  services().check();
  EXPECT_EQ(stops("/bin/inadyn"), std::vector<std::string>{"/bin/inadyn"});
  EXPECT_EQ(ran(), std::vector<std::string>{});
  root.write("/tmp/inadyn_ip.cache", "10.0.0.1");
  services().check();
  // The address cache goes before the start, so that the new client does not begin with the
  // address the old one left.
  EXPECT_EQ(ran(), (std::vector<std::string>{
                       "rm /tmp/inadyn_ip.cache",
                       "/bin/inadyn --syslog --period 3600 --system dyndns@dyndns.org --input_file /etc/config/inadyn.conf &"}));
}

TEST_F(services_test, a_dyndns_client_that_cannot_be_set_up_is_not_started) {
  programs.running = {"/bin/dnsmasq"};
  // A provider outside the list.
  settings("dyndns-conf e=1;s=4;u=u;p=p\ndyndns-dom h.example\n");
  ::testing::internal::CaptureStdout();
  // PROVIDERS is 4, so the valid numbers are 0 to 3 and s=4 is the first one outside. The check
  // reports it, naming the function, and runs nothing; the forwarder already runs, so no other
  // line can appear.
  services().check();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("services-manager"), std::string::npos) << out;
  EXPECT_NE(out.find("build_inadyn_cmdline"), std::string::npos) << out;
  EXPECT_EQ(ran(), std::vector<std::string>{});

  // A control character in a setting.
  settings("dyndns-conf e=1;s=1;u=u;p=p\ndyndns-dom h.example\n");
  {
    // The settings text is one record a line and could not carry a line break inside a value, so
    // the password is set directly, under the mutex that guards it. The block ends before check(),
    // which takes the same mutex.
    zlb::os::mutex_guard g(services().get_lock());
    services().dyndns().password = "p\nq";
  }
  ::testing::internal::CaptureStdout();
  services().check();
  out = ::testing::internal::GetCapturedStdout();
  // The settings file holds one option a line, so a password "p\nq" would put "q" on a line of its
  // own, to be read as a further option. The client is not started and no file is written.
  EXPECT_NE(out.find("DYNDNS: a setting holds a control character"), std::string::npos) << out;
  EXPECT_EQ(ran(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root("/etc/config/inadyn.conf")));
}

// --- routing daemons ---------------------------------------------------------------------

class routing_test : public services_test {
 protected:
  routing_test() {
    wls = registry().register_interface(interface::IFACE_WLS, "WLS", "ppp0", interface::CLASS_WAN, false);
    programs.running = {"/bin/dnsmasq"};
  }
  // The routing daemons' command lines since the last call.
  std::vector<std::string> ran() {
    // This hides the fixture's ran() and drops the forwarder's lines: a LAN event restarts the
    // forwarder too, which is not what these tests look at. rfind with position 0 tests for the
    // beginning of the line only.
    std::vector<std::string> out;
    for (auto& line : services_test::ran())
      if (line.rfind("/bin/dnsmasq", 0) != 0) out.push_back(line);
    return out;
  }
  interface::data* wls = nullptr;
};

TEST_F(routing_test, the_generated_rip_file_names_the_networks_of_the_chosen_classes) {
  // WLS is up with an address and WAN is down without one, so the golden files show how each is
  // treated. The setting c is a set of bits: 3 takes classes 0 and 1, 1 takes class 0 alone.
  set_interface(interface::IFACE_WLS, true, "10.64.0.2", "255.255.255.255");
  set_interface(interface::IFACE_WAN, false, "0.0.0.0", "0.0.0.0");
  struct {
    const char* settings;
    const char* golden;
  } cases[] = {
      {"zebra-conf e=1;a=0;v=2;p=0;c=3;b=0;o=0\n", "ripd-lan-wan.conf"},
      {"zebra-conf e=1;a=0;v=1;p=1;c=1;b=0;o=0\n", "ripd-lan-passive.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    settings(c.settings);
    services().build_zebra_config("ripd.conf");
    expect_golden(std::string("services/") + c.golden, lines_of(root.read("/etc/config/ripd.conf")));
    // The generated file has no labels to replace, so the working copy must equal it byte for
    // byte.
    EXPECT_EQ(root.read("/tmp/config/ripd.conf"), root.read("/etc/config/ripd.conf"));
    expect_frr_accepts("ripd", "/tmp/config/ripd.conf");
  }
}

TEST_F(routing_test, operator_files_get_the_devices_of_the_labels_they_name) {
  // Labels are found whatever their case: "$lan" gives eth0 and "$Loopback" gives lo. In "$$lan"
  // the first "$" has no label after it and vanishes, then "$lan" is replaced as usual. A last
  // line without a line end gains one.
  root.write("/etc/config/zebra.conf",
             "hostname unit\n"
             "interface $lan\n"
             " description link to $WLS and $wan_backup\n"
             "interface $WAN\n"
             "! a lone $ disappears, $$lan too\n"
             "no final end of line $Loopback");
  services().run_substitutions("zebra.conf");
  EXPECT_EQ(root.read("/tmp/config/zebra.conf"),
            "hostname unit\n"
            "interface eth0\n"
            " description link to ppp0 and WAN_BACKUP\n"
            "interface xxxx\n"
            "! a lone  disappears, eth0 too\n"
            "no final end of line lo\n");
  // The file above holds free text that zebra would refuse as unknown commands, so its own check
  // gets a file of real ones.
  root.write("/etc/config/zebra.conf", "hostname unit\ninterface $lan\n ip address 192.168.2.200/24\n");
  services().run_substitutions("zebra.conf");
  expect_frr_accepts("zebra", "/tmp/config/zebra.conf");

  // No operator file: an empty working copy.
  fs::remove(root("/etc/config/bgpd.conf"));
  services().run_substitutions("bgpd.conf");
  // The daemons are started with "-f" and the path of this copy, so the file has to exist even
  // when the operator gave none.
  EXPECT_TRUE(fs::exists(root("/tmp/config/bgpd.conf")));
  EXPECT_EQ(root.read("/tmp/config/bgpd.conf"), "");
}

TEST_F(routing_test, daemons_start_when_wanted_and_restart_only_when_their_file_changed) {
  settings("zebra-conf e=1;a=0;v=2;p=0;c=1;b=0;o=0\n");
  // RIP alone is on, so zebra and ripd start and the other two do not. zebra comes first because
  // the protocol daemons connect to it to hand over their routes.
  services().check();
  EXPECT_EQ(ran(), (std::vector<std::string>{
                       "/bin/zebra -d -f /tmp/config/zebra.conf -i /var/run/zebra.pid 2> /tmp/dyn-errors",
                       "/bin/ripd -d -f /tmp/config/ripd.conf -i /var/run/ripd.pid 2> /tmp/dyn-errors"}));
  // The routing daemons are found by their pid files, not in the test's process list, so each
  // needs a live process and a file that holds its pid.
  int zebra = running_daemon("zebra");
  int ripd = running_daemon("ripd");

  // A link event with nothing changed keeps them.
  services().interface_event(lan(), event_record::EVENT_STATE);
  // The event raises the restart flag, but the files built anew match the previous copies, so no
  // daemon is stopped.
  services().check();
  EXPECT_EQ(ran(), std::vector<std::string>{});
  EXPECT_TRUE(alive(ripd));

  // A new RIP version rewrites ripd's file: ripd alone restarts.
  settings("zebra-conf e=1;a=0;v=1;p=0;c=1;b=0;o=0\n");
  services().zebra().restart_requested.store(true);
  services().check();
  EXPECT_EQ(ran(), std::vector<std::string>{"/bin/ripd -d -f /tmp/config/ripd.conf -i /var/run/ripd.pid 2> /tmp/dyn-errors"});
  // The signal may take a moment to act, so this waits for up to 500 steps of 10 ms, five seconds
  // in all.
  EXPECT_TRUE(ends(ripd)) << "the old ripd was stopped";
  EXPECT_TRUE(alive(zebra));
  // The copy ending in ".was" still holds the file for version 2, which is the difference that
  // caused the restart.
  EXPECT_NE(root.read("/tmp/config/ripd.conf.was"), root.read("/tmp/config/ripd.conf"));

  // Everything off: both stop through their pid files.
  ripd = running_daemon("ripd");
  settings("zebra-conf e=0;a=0;v=1;p=0;c=1;b=0;o=0\n");
  // Without a restart request the check still stops daemons that are no longer wanted.
  services().check();
  EXPECT_EQ(ran(), std::vector<std::string>{});
  EXPECT_TRUE(ends(zebra));
  EXPECT_TRUE(ends(ripd));
}

TEST_F(routing_test, the_operators_rip_file_is_kept_and_bgp_needs_ospf_installed) {
  root.write("/etc/config/ripd.conf", "router rip\n network $lan\n");
  settings("zebra-conf e=1;a=1;v=2;p=0;c=1;b=1;o=0\n");
  root.write("/bin/ospfd", "#!/bin/sh\n");
  // start() looks for the OSPF program and then changes flags that update() has read, so it has to
  // follow the settings.
  services().start();
  EXPECT_TRUE(services().zebra().ospf_available);
  EXPECT_TRUE(services().zebra().bgp_enabled);
  services().check();
  EXPECT_EQ(root.read("/etc/config/ripd.conf"), "router rip\n network $lan\n");
  EXPECT_EQ(root.read("/tmp/config/ripd.conf"), "router rip\n network eth0\n");
  // The three are zebra, ripd and bgpd: OSPF is available, but o=0 leaves ospfd out.
  EXPECT_EQ(ran().size(), 3u);

  fs::remove(root("/bin/ospfd"));
  settings("zebra-conf e=1;a=1;v=2;p=0;c=1;b=1;o=1\n");
  // With the program gone, start() turns off a, b and o although the settings hold 1 for each.
  services().start();
  EXPECT_FALSE(services().zebra().ospf_available);
  EXPECT_FALSE(services().zebra().bgp_enabled);
  EXPECT_FALSE(services().zebra().ospf_enabled);
  EXPECT_FALSE(services().zebra().rip_operator_config);
  services().finalise();
  // The switched-off values are what gets saved, so they last beyond this run. RIP itself, its
  // version and its classes keep their settings.
  EXPECT_STREQ(store().get("zebra-conf")->peek(), "e=1;a=0;v=2;p=0;c=1;b=0;o=0");
}

TEST(services_files, a_daemons_complaints_are_logged_line_by_line) {
  zt::platform::testing::temp_root root;
  // The three lines end in "\n", in "\r\n" and in nothing. Each is logged without its line end,
  // and the missing file in the second call adds no output.
  root.write("/tmp/dyn-errors", "can't open configuration\nexiting\r\nlast line without end");
  ::testing::internal::CaptureStdout();
  services::log_errors("ripd", "/tmp/dyn-errors");
  services::log_errors("ripd", "/tmp/none");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ROUTING: ripd: can't open configuration\nROUTING: ripd: exiting\nROUTING: ripd: last line without end\n");
}

TEST(services_files, file_compare_needs_both_files_and_the_same_bytes) {
  zt::platform::testing::temp_root root;
  // 5000 bytes exceed the 4096-byte buffer, so the comparison has to get through a second, shorter
  // block of 904.
  root.write("/a", std::string(5000, 'x'));
  root.write("/b", std::string(5000, 'x'));
  root.write("/c", std::string(5000, 'x') + "y");
  root.write("/e", "");
  root.write("/f", "");
  EXPECT_TRUE(services::file_compare("/a", "/b"));
  // The extra byte is in the second file here and in the first one in the next line; the two are
  // noticed at different places in file_compare, so both orders are tried.
  EXPECT_FALSE(services::file_compare("/a", "/c"));
  EXPECT_FALSE(services::file_compare("/c", "/a"));
  EXPECT_TRUE(services::file_compare("/e", "/f"));
  EXPECT_FALSE(services::file_compare("/a", "/missing"));
  // Even the same path twice is unequal when the file does not exist, whereas two empty files are
  // equal.
  EXPECT_FALSE(services::file_compare("/missing", "/missing"));
}

}  // namespace
}  // namespace zt::qnv::network::testing
