// The start-up network files in a unit root of the test's own, read back by
// the readers and by Debian's dash, and the routing rules in a store.
#include "zlb/tcpip/net-config.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/testing/temp-root.h"
#include "zlb/tcpip/testing/peers.h"

using namespace zlb::tcpip;

namespace {

// Drives net_config and line_reader through real files: a test writes a start-up file into its
// temporary root, calls a reader or setter, and compares the returned values or the file's exact
// bytes. The fixture gives every test its own root, store and net_config, so nothing carries over
// from one test to the next. Where the file is meant for the boot scripts, dash sources it as a
// second reader. Routing rules are checked both through net_config and as raw record text in the
// store. The line reader is tested apart from the fixture, over in-memory files.
class NetConfig : public ::testing::Test {
 protected:
  // Names that do not resolve must not reach the host's resolvers.
  NetConfig() { EXPECT_TRUE(zlb::tcpip::testing::private_loopback()); }

  // The 64-byte buffer is part of the tests: it bounds the name to 63 characters and a terminator.
  // The call is expected to return 1 even when no name is found, so an empty string is the only
  // sign of that.
  std::string hostname() {
    char buffer[64];
    EXPECT_EQ(files.get_hostname(buffer, sizeof buffer), 1);
    return buffer;
  }
  // What the boot scripts see: the file sourced by dash.
  std::string sourced(const std::string& variables) {
    // The script stands in single quotes and the variables in double quotes inside it, so the
    // argument may hold $name references and plain separators but no quote of either kind.
    std::string command = "dash -c '. " + root("/etc/rc.conf") + "; printf \"%s\" \"" + variables + "\"'";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for the shell and gives its exit status, so a file that dash cannot source
    // fails the test here even if some output came.
    EXPECT_EQ(pclose(p), 0);
    return out;
  }
  // Each rule becomes "type destination netmask gateway", so that whole lists can be compared at
  // once. The rules in the list belong to the caller, hence the clean-up before returning.
  std::vector<std::string> rules() {
    std::list<route_config*> list;
    EXPECT_EQ(files.get_route_config(list), 1);
    std::vector<std::string> out;
    for (auto* r : list)
      out.push_back(std::to_string(r->type) + " " + r->destination.get_address_str() + " " +
                    r->netmask.get_address_str() + " " + r->gateway.get_address_str());
    files.route_config_cleanup(list);
    EXPECT_TRUE(list.empty());
    return out;
  }
  // The results of set_address are not checked, so pass only addresses that parse.
  route_config rule(int type, const char* destination, const char* netmask, const char* gateway) {
    route_config r;
    r.type = type;
    r.destination.set_address(destination);
    r.netmask.set_address(netmask);
    r.gateway.set_address(gateway);
    return r;
  }

  zt::platform::testing::temp_root root;
  // Declared before files, which takes a reference to it: members are built in this order and
  // destroyed in reverse, so the store outlives the net_config that uses it.
  zlb::configs::agent store{"/etc/config/test", 1, 50, true, false, false};
  net_config files{store};
};

// An unquoted, unclosed or commented value reads as empty. The case with hostname=plain shows that
// the search ends at the first line that sets the key, although a later line has a quoted value.
// The long name is cut to the 63 characters that fit.
TEST_F(NetConfig, QuotedValuesAreReadFromTheFirstLineThatSetsTheKey) {
  const struct {
    const char* file;
    const char* expected;
  } cases[] = {
      {"hostname=\"unit1\"\n", "unit1"},
      {"  hostname=\"unit1\"  # the unit\n", "unit1"},
      {"hostname=unit1\n", ""},
      {"hostname=\"\"\n", ""},
      {"#hostname=\"unit1\"\n", ""},
      {"hostname=\"unit1\n", ""},
      {"myhostname=\"other\"\nhostname_x=\"x\"\nhostname=\"mine\"\n", "mine"},
      {"hostname=plain\nhostname=\"second\"\n", ""},
      {"domainname=\"d\"\r\nhostname=\"crlf\"\r\n", "crlf"},
      {"hostname=\"a-very-long-name-that-does-not-fit-into-the-buffer-of-sixty-four-bytes\"\n",
       "a-very-long-name-that-does-not-fit-into-the-buffer-of-sixty-fou"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    root.write("/etc/rc.conf", c.file);
    EXPECT_EQ(hostname(), c.expected);
  }
  root.write("/etc/rc.conf", "domainname=\"example.com\"\ndefaultroute=\"10.0.0.254\"\n");
  // Eight bytes hold "example" and its terminator, so "example.com" must come back cut and still
  // terminated.
  char domain[8];
  files.get_domain(domain, sizeof domain);
  EXPECT_STREQ(domain, "example");
  address gateway;
  files.get_default_gateway(gateway);
  EXPECT_EQ(gateway.get_addr_port_str(), "10.0.0.254");

  ::unlink(root("/etc/rc.conf").c_str());
  EXPECT_EQ(hostname(), "");
  files.get_default_gateway(gateway);
  EXPECT_TRUE(gateway.is_valid());
  EXPECT_EQ(gateway.get_addr_port_str(), "0.0.0.0");
}

// A setter removes the old line and adds the new one at the end, so the expected text ends with
// the four keys in the order of the calls. Keys that merely begin alike, such as hostname_alias
// and dhclient_flags, must keep their lines and places.
TEST_F(NetConfig, SettersReplaceOnlyTheirOwnLinesAndTheBootScriptsReadThemBack) {
  const std::string others = "# start-up settings\nsshd_enable=\"YES\"\n\nhostname_alias=\"keep\"\n"
                             "dhclient_flags=\"-q\"\nhostname=\"old\"\nifconfig_eth0=\"DHCP\"\n";
  root.write("/etc/rc.conf", others);
  ASSERT_EQ(files.set_hostname("unit-7.example"), 1);
  ASSERT_EQ(files.set_domain("example.com"), 1);
  address gw("192.168.1.254");
  ASSERT_EQ(files.set_default_gateway(gw), 1);
  // The interface file has to exist beforehand, if only empty, because set_iface_config opens it
  // without creating it.
  root.write("/etc/ifconfig.eth0", "");
  ip_config cfg("eth0");
  cfg.addr.set_address("192.168.1.10");
  cfg.netmask.set_address("255.255.255.0");
  ASSERT_EQ(files.set_iface_config(cfg), 1);
  EXPECT_EQ(root.read("/etc/rc.conf"),
            "# start-up settings\nsshd_enable=\"YES\"\n\nhostname_alias=\"keep\"\ndhclient_flags=\"-q\"\n"
            "ifconfig_eth0=\"DHCP\"\nhostname=\"unit-7.example\"\ndomainname=\"example.com\"\n"
            "defaultroute=\"192.168.1.254\"\ndhclient=NO\n");
  EXPECT_EQ(sourced("$hostname|$domainname|$defaultroute|$dhclient|$dhclient_flags|$hostname_alias"),
            "unit-7.example|example.com|192.168.1.254|NO|-q|keep");
  EXPECT_EQ(root.read("/etc/ifconfig.eth0"), "inet 192.168.1.10 netmask 255.255.255.0\n");
  // The finished file is renamed over the old one, so no ".new" file may remain after a success.
  EXPECT_EQ(access(root("/etc/rc.conf.new").c_str(), F_OK), -1);

  // Empty values and 0.0.0.0 take the lines out and add none.
  ASSERT_EQ(files.set_hostname(""), 1);
  address none(0ul, 0);
  ASSERT_EQ(files.set_default_gateway(none), 1);
  // dash expands a variable that is not set to nothing, so empty brackets show that the line is
  // gone; the domain shows that the other settings stayed.
  EXPECT_EQ(sourced("[$hostname][$defaultroute][$domainname]"), "[][][example.com]");
  EXPECT_EQ(root.read("/etc/rc.conf").find("hostname="), std::string::npos);
  EXPECT_NE(root.read("/etc/rc.conf").find("hostname_alias=\"keep\""), std::string::npos);
}

TEST_F(NetConfig, TextTheBootScriptsWouldRunIsRefusedAndTheFileStays) {
  const std::string before = "hostname=\"unit\"\n";
  root.write("/etc/rc.conf", before);
  // Each text holds at least one character other than a letter, digit, dot or hyphen. Inside the
  // double quotes of rc.conf several of these would end the value or start a command when the file
  // is sourced.
  for (const char* hostile : {"x\"; reboot; \"", "$(reboot)", "`id`", "a b", "unit\nreboot", "a;b", "a'b", "a\\b"}) {
    SCOPED_TRACE(hostile);
    EXPECT_EQ(files.set_hostname(hostile), 0);
    EXPECT_EQ(files.set_domain(hostile), 0);
    EXPECT_EQ(root.read("/etc/rc.conf"), before);
  }
  address invalid("not.an.address.invalid");
  EXPECT_FALSE(invalid.is_valid());
  EXPECT_EQ(files.set_default_gateway(invalid), 0);
  EXPECT_EQ(root.read("/etc/rc.conf"), before);

  // A rewrite that cannot be completed leaves the old file.
  ASSERT_EQ(mkdir(root("/etc/rc.conf.new").c_str(), 0755), 0);
  EXPECT_EQ(files.set_hostname("fine"), 0);
  EXPECT_EQ(root.read("/etc/rc.conf"), before);
  // And without the file there is nothing to rewrite.
  rmdir(root("/etc/rc.conf.new").c_str());
  ::unlink(root("/etc/rc.conf").c_str());
  // A rewrite starts from the old file's lines, so a missing file is a failure and must not be
  // created by the setter.
  EXPECT_EQ(files.set_hostname("fine"), 0);
  EXPECT_EQ(access(root("/etc/rc.conf").c_str(), F_OK), -1);
}

TEST_F(NetConfig, InterfaceFilesAreReadFromTheirFirstAddressLine) {
  const struct {
    const char* file;
    const char* address;
    const char* netmask;
  } cases[] = {
      {"inet 192.168.0.1 netmask 255.255.255.0\n", "192.168.0.1", "255.255.255.0"},
      {"inet 192.168.0.1\ninet 10.0.0.1 netmask 255.0.0.0\n", "0.0.0.0", "0.0.0.0"},
      {"inet6 fe80::1 prefixlen 64\ninet 10.1.0.1 netmask 255.255.0.0 alias\n"
       "inet 10.2.0.1 netmask 255.255.0.0\n",
       "10.2.0.1", "255.255.0.0"},
      {" inet 10.3.0.1   netmask   255.255.255.128 up\n", "10.3.0.1", "255.255.255.128"},
      {"inet 10.4.0.1 netmask\n", "0.0.0.0", "0.0.0.0"},
      {"up\n", "0.0.0.0", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    root.write("/etc/ifconfig.eth0", c.file);
    ip_config cfg("eth0");
    EXPECT_EQ(files.get_iface_config(cfg), 1);
    EXPECT_EQ(cfg.addr.get_address_str(), c.address);
    EXPECT_EQ(cfg.netmask.get_address_str(), c.netmask);
  }
  // The mode: only a setting of the switch counts, not a comment.
  const std::pair<const char*, int> modes[] = {
      {"dhclient=YES\n", 2}, {"dhclient=\"YES\"\n", 2}, {"#dhclient=YES\n", 0},
      {"dhclient=NO\n", 0},  {"dhclient_x=YES\n", 0},    {"", 0}};
  for (auto [file, mode] : modes) {
    root.write("/etc/rc.conf", file);
    ip_config cfg("eth1");
    files.get_iface_config(cfg);
    EXPECT_EQ(cfg.mode, mode) << file;
    EXPECT_EQ(cfg.addr.get_address_str(), "0.0.0.0");
  }
}

TEST_F(NetConfig, SettingAnInterfaceNeedsItsFileAndADeviceName) {
  root.write("/etc/rc.conf", "hostname=\"unit\"\n");
  ip_config cfg("eth1");
  cfg.addr.set_address("10.0.0.2");
  cfg.netmask.set_address("255.0.0.0");
  // The call fails on the missing interface file before rc.conf is replaced, so the dhclient line
  // must not appear either.
  EXPECT_EQ(files.set_iface_config(cfg), 0);
  EXPECT_EQ(access(root("/etc/ifconfig.eth1").c_str(), F_OK), -1);
  EXPECT_EQ(root.read("/etc/rc.conf"), "hostname=\"unit\"\n");

  // This is the path that the device name "." would lead to. As the file exists, only the check of
  // the name can refuse that case, not a failing open.
  root.write("/etc/ifconfig..", "x");
  root.write("/etc/secret", "s");
  // The last name has 16 characters, one more than device_name accepts; the others hold a slash, a
  // quote or a blank, are empty, or consist of dots.
  for (const char* name : {"../secret", "..", ".", "a/b", "", "eth0\"", "eth0 x", "sixteen-chars-xx"}) {
    ip_config bad(name);
    bad.addr.set_address("10.0.0.2");
    bad.netmask.set_address("255.0.0.0");
    EXPECT_EQ(files.set_iface_config(bad), 0) << name;
    // In DHCP mode the name would also go into dhclient.conf, so the refusal has to hold in this
    // mode too.
    bad.mode = ip_config::dhcp;
    EXPECT_EQ(files.set_iface_config(bad), 0) << name;
  }
  EXPECT_EQ(root.read("/etc/secret"), "s");
  EXPECT_EQ(root.read("/etc/rc.conf"), "hostname=\"unit\"\n");
  EXPECT_EQ(access(root("/etc/dhclient.conf").c_str(), F_OK), -1);
  ip_config probe("../secret");
  files.get_iface_config(probe);
  EXPECT_EQ(probe.addr.get_address_str(), "0.0.0.0");

  // DHCP: the switch and the client's file; the interface file only when an
  // address is given, its old lines gone.
  root.write("/etc/ifconfig.eth1", "inet 10.9.9.9 netmask 255.0.0.0\ninet 10.9.9.10 netmask 255.0.0.0 alias\n");
  ip_config dhcp("eth1");
  dhcp.mode = ip_config::dhcp;
  ASSERT_EQ(files.set_iface_config(dhcp), 1);
  EXPECT_EQ(root.read("/etc/ifconfig.eth1"), "inet 10.9.9.9 netmask 255.0.0.0\ninet 10.9.9.10 netmask 255.0.0.0 alias\n");
  EXPECT_EQ(root.read("/etc/rc.conf"), "hostname=\"unit\"\ndhclient=YES\n");
  char host[65] = {};
  gethostname(host, 64);
  // Mirrors the setter: the send line is expected only when this machine's name passes the same
  // character test, so the test does not depend on how the host is named.
  const std::string host_line = net_files::rc_safe(host) ? std::string("send host-name \"") + host + "\";\n" : "";
  EXPECT_EQ(root.read("/etc/dhclient.conf"), host_line + "lease {\n\tinterface \"eth1\";\n}\n");
  // Reading back reports the mode as 2, and the address from the first of the two old lines, since
  // the second is an alias.
  ip_config back("eth1");
  files.get_iface_config(back);
  EXPECT_EQ(back.mode, 2);
  EXPECT_EQ(back.addr.get_address_str(), "10.9.9.9");

  cfg.mode = ip_config::static_address;
  // Back to a static address: both old inet lines are replaced by one, and dhclient=YES turns into
  // dhclient=NO instead of standing beside it.
  ASSERT_EQ(files.set_iface_config(cfg), 1);
  EXPECT_EQ(root.read("/etc/ifconfig.eth1"), "inet 10.0.0.2 netmask 255.0.0.0\n");
  EXPECT_EQ(root.read("/etc/rc.conf"), "hostname=\"unit\"\ndhclient=NO\n");
}

// The commented line, the longer word nameservers and the server that does not parse are left out
// when reading. Setting takes out each nameserver line, also the unparsable one, and keeps the
// other two kinds.
TEST_F(NetConfig, NameServersAreReadAndReplacedInOrder) {
  std::list<address*> servers;
  EXPECT_EQ(files.get_dns_servers(servers), 0);
  root.write("/etc/resolv.conf",
             "search example.com\nnameserver 10.0.0.1\n# nameserver 10.0.0.9\n"
             "nameserver   10.0.0.2:5353  # local\nnameservers 10.0.0.8\nnameserver not..valid\n");
  ASSERT_EQ(files.get_dns_servers(servers), 1);
  std::vector<std::string> read;
  for (auto* s : servers) read.push_back(s->get_addr_port_str());
  EXPECT_EQ(read, (std::vector<std::string>{"10.0.0.1", "10.0.0.2:5353"}));
  files.dns_cleanup(servers);
  EXPECT_TRUE(servers.empty());

  address a("192.168.1.1"), zero(0ul, 0), invalid, b("192.168.1.2:53");
  // These are pointers to locals, which the setter only reads, so this list must not go to
  // dns_cleanup. The zero and invalid entries add no line, and the port of the last one is not
  // written.
  std::list<address*> fresh{&a, &zero, &invalid, &b};
  ASSERT_EQ(files.set_dns_servers(fresh), 1);
  EXPECT_EQ(root.read("/etc/resolv.conf"),
            "search example.com\n# nameserver 10.0.0.9\nnameservers 10.0.0.8\n"
            "nameserver 192.168.1.1\nnameserver 192.168.1.2\n");
}

// Records are numbered from 0 in the store, but del_route_config counts from 1: deleting 2 clears
// net-config-route-c-1 and moves the three later rules down, which leaves record 4 empty.
TEST_F(NetConfig, FiveRoutingRulesAreKeptInTheStoreInOrder) {
  EXPECT_TRUE(rules().empty());
  for (int i = 1; i <= 5; ++i) {
    auto r = rule(i % 2, ("10." + std::to_string(i) + ".0.0").c_str(), "255.255.0.0", "192.168.1.254");
    ASSERT_EQ(files.set_route_config(r), 1);
  }
  EXPECT_STREQ(store.get("net-config-route-c-0")->peek(), "1;10.1.0.0;255.255.0.0;192.168.1.254");
  auto sixth = rule(0, "10.6.0.1", "255.255.255.255", "0.0.0.0");
  // All five records are taken, so a sixth rule is refused and no older one gives way to it.
  EXPECT_EQ(files.set_route_config(sixth), 0);

  ASSERT_EQ(files.del_route_config(2), 1);
  EXPECT_EQ(rules(), (std::vector<std::string>{"1 10.1.0.0 255.255.0.0 192.168.1.254",
                                                "1 10.3.0.0 255.255.0.0 192.168.1.254",
                                                "0 10.4.0.0 255.255.0.0 192.168.1.254",
                                                "1 10.5.0.0 255.255.0.0 192.168.1.254"}));
  EXPECT_STREQ(store.get("net-config-route-c-4")->peek(), "");
  // 0, 6 and -1 are out of range; 5 is in range, but its record became empty with the deletion
  // above.
  for (int index : {0, 6, -1, 5}) EXPECT_EQ(files.del_route_config(index), 0) << index;

  // Records that do not hold a rule are erased when read.
  store.get("net-config-route-c-1")->set("1;10.7.0.0;255.255.0.0");
  // Three ways to be unusable: a field missing, an empty type, and a gateway that does not parse.
  // Reading skips them and clears their records, so only record 0 still holds a rule.
  store.get("net-config-route-c-2")->set(";10.7.0.0;255.255.0.0;0.0.0.0");
  store.get("net-config-route-c-3")->set("1;10.7.0.0;255.255.0.0;no..such");
  EXPECT_EQ(rules(), (std::vector<std::string>{"1 10.1.0.0 255.255.0.0 192.168.1.254"}));
  for (int i = 1; i <= 3; ++i)
    EXPECT_STREQ(store.get("net-config-route-c-" + std::to_string(i))->peek(), "") << i;
  EXPECT_TRUE(store.modified(false, std::cout));
}

TEST_F(NetConfig, TheTimeZonesAreTheTablesSeven) {
  // The stale entry shows that the list is emptied before it is filled.
  std::list<const char*> names{"stale"};
  EXPECT_EQ(files.get_timezones(names), 1);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
            (std::vector<std::string>{"Australia - ACT/NSW/VIC", "Australia - NT", "Australia - QLD",
                                      "Australia - SA", "Australia - Tas", "Australia - WA", "New Zealand"}));
  files.init();
}

// The line reader over a file of the given bytes.
std::vector<std::string> lines_of(const std::string& content) {
  int fd = memfd_create("lines", 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // Writing left the offset at the end of the file; without going back the reader would see no
  // data.
  lseek(fd, 0, SEEK_SET);
  line_reader reader;
  std::vector<std::string> out;
  char* line = nullptr;
  int r;
  while ((r = reader.read_line(fd, &line)) == 1) {
    out.push_back(line);
    if (out.size() > 1000) break;  // a reader that never ends
  }
  // The loop must end with 0, the end of the file, and not with a negative read error.
  EXPECT_EQ(r, 0);
  close(fd);
  return out;
}

TEST(LineReader, GivesLinesWithoutEmptyOnesAndLongLinesInPieces) {
  using v = std::vector<std::string>;
  EXPECT_EQ(lines_of("a\nbb\r\n\n\nccc"), (v{"a", "bb", "ccc"}));
  // The first read succeeds even when the file has no bytes, so an empty file gives one empty
  // line. With "\n\n" that line is the text before the first newline, and the rest is skipped.
  EXPECT_EQ(lines_of(""), (v{""}));
  EXPECT_EQ(lines_of("\n\n"), (v{""}));
  // The first fill takes 511 bytes, all x, and gives them as a line. The second takes the other 89
  // with "\ny\n" after them, so the remainder ends at its own newline and y follows.
  EXPECT_EQ(lines_of(std::string(600, 'x') + "\ny\n"), (v{std::string(511, 'x'), std::string(89, 'x'), "y"}));
  // Lines across the buffer's end are moved to its front and completed.
  std::string many, expected_text;
  v expected;
  // The 200 lines make 1690 bytes, more than three full buffers of 511, so refills fall in the
  // middle of the text.
  for (int i = 0; i < 200; ++i) {
    expected.push_back("line " + std::to_string(i));
    many += expected.back() + "\n";
  }
  EXPECT_EQ(lines_of(many), expected);
  // A stray zero byte splits a line; nothing runs past the buffer.
  EXPECT_EQ(lines_of(std::string("ab\0cd\nef", 8)), (v{"ab", "cd", "ef"}));
  // A descriptor that cannot be read.
  line_reader reader;
  char* line = nullptr;
  // read fails on descriptor -1, and the reader passes its negative result on.
  EXPECT_LT(reader.read_line(-1, &line), 0);
}

}  // namespace
