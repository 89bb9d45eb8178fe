// What the areas refuse through "qnvSet", as a page sends it: texts with a
// ';' or '=' that would add items to the record they are stored in,
// addresses that do not parse, numbers outside what the daemons take. Each
// refusal answers its area's code and keeps the value there; each value
// answered "0" is the one given, in memory and, after a save and a fresh
// start, in the store.
#include <string>
#include <vector>

#include "monitor/service-test-support.h"
#include "monitor/vpn/ipsec-manager.h"
#include "monitor/web/web-area-test-support.h"
#include "monitor/web/web-service.h"
#include "zlb/web/request-test-support.h"

namespace zt::qnv::testing {
namespace {

using words = std::vector<const char*>;

// A set, its answer, and a get with the value it must then answer.
struct step {
  words set;
  std::string answer;
  words get;
  std::string value;
};

class refusals : public web_area_fixture {
 protected:
  // A unit with the VPN programs, a power controller and a WAN port.
  refusals() {
    root.write("/bin/ipsec", "#!/bin/sh\nexit 0\n");
    fs::permissions(root("/bin/ipsec"), fs::perms::owner_all);
    for (const char* f : {"bin/pptp", "bin/l2tpd", "bin/openvpn"})
      fs::copy_file(std::string(ZT_SIM_DIR) + "/" + f, root("/" + std::string(f)));
    factory(FactoryConfig::FEATURE_POWER_CONTROLLER | FactoryConfig::FEATURE_WAN_PORT);
    open_web();
  }

  // As a logged-in administrator's page calls the script functions.
  std::string set(words w) { return call(&web::service::qnv_set_handler, w); }
  std::string get(words w) { return call(&web::service::qnv_get_handler, w); }
  std::string call(handler h, words w) {
    web::testing::answer_request r("rwx");
    EXPECT_TRUE(((*web).*h)(r.request(), static_cast<int>(w.size()), w.data()));
    return r.result();
  }

  // Every step in order; then, after "commit" and a fresh start over the
  // same root, every get of a step whose value is not marked as one the
  // save may normalise answers the value again.
  void steps(const std::vector<step>& all) {
    for (const auto& s : all) {
      EXPECT_EQ(set(s.set), s.answer) << joined(s.set);
      if (!s.get.empty()) {
        EXPECT_EQ(get(s.get), s.value) << joined(s.set) << "then " << joined(s.get);
      }
    }
    ASSERT_EQ(set({"commit"}), "0");
    open_web();
    // The last value each get was to answer is what the store kept.
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].get.empty()) continue;
      bool later = false;
      for (std::size_t j = i + 1; j < all.size(); ++j) later = later || all[j].get == all[i].get;
      if (!later) {
        EXPECT_EQ(get(all[i].get), all[i].value) << "after a restart: " << joined(all[i].get);
      }
    }
  }
};

TEST_F(refusals, texts_that_would_add_items_to_their_record) {
  steps({
      // The SSL VPN's user comes before the password in its record.
      {{"vpn", "user", "bob"}, "0", {"vpn", "user"}, "bob"},
      {{"vpn", "user", "eve;p=guess"}, "-125", {"vpn", "user"}, "bob"},
      {{"vpn", "user", "a=b"}, "-125", {"vpn", "user"}, "bob"},
      // The mail server's user comes before the server and the password.
      {{"email", "set-smtp-server", "mail.example", "25"}, "0", {"email", "smtp-host"}, "mail.example"},
      {{"email", "set-auth", "1", "alice", "pw"}, "0", {"email", "user"}, "alice"},
      {{"email", "set-auth", "1", "alice;h=evil.example", "pw"}, "-15", {"email", "user"}, "alice"},
      {{"email", "set-auth", "1", "al=ice", "pw"}, "-15", {"email", "smtp-host"}, "mail.example"},
      // The IPsec XAUTH user is an item of its record and a word of the
      // daemon's file.
      {{"ipsec", "tunnel", "0", "0", "xauth-user", "op"}, "0", {"ipsec", "tunnel", "0", "0", "xauth-user"}, "op"},
      {{"ipsec", "tunnel", "0", "0", "xauth-user", "op=1"}, "-100", {"ipsec", "tunnel", "0", "0", "xauth-user"},
       "op"},
  });
}

// An address parser's failure answered "0" and stored 0.0.0.0 (or, for a
// DNP3 master, no master at all).
TEST_F(refusals, addresses_that_do_not_parse_keep_the_address_there) {
  ASSERT_EQ(get({"firewall", "port-fwd", "add"}), "0");
  steps({
      {{"services", "dhcpd", "start", "192.168.1.100"}, "0", {"services", "dhcpd", "start"}, "192.168.1.100"},
      {{"services", "dhcpd", "start", "garbage"}, "-10", {"services", "dhcpd", "start"}, "192.168.1.100"},
      {{"services", "dhcpd", "end", "192.168.1.150"}, "0", {"services", "dhcpd", "end"}, "192.168.1.150"},
      {{"services", "dhcpd", "end", "192.168.1.300"}, "-10", {"services", "dhcpd", "end"}, "192.168.1.150"},
      {{"dnp3", "master", "ip-addr", "1", "10.0.0.5"}, "0", {"dnp3", "master", "ip-addr", "1"}, "10.0.0.5"},
      {{"dnp3", "master", "ip-addr", "1", "300.1.1.1"}, "-20", {"dnp3", "master", "valid", "1"}, "1"},
      {{"dnp3", "master", "ip-addr", "1", "10.0.0.256"}, "-20", {"dnp3", "master", "ip-addr", "1"}, "10.0.0.5"},
      {{"vpn", "use-static-address", "10.8.0.2", "255.255.255.0"}, "0", {"vpn", "static-address"}, "10.8.0.2"},
      {{"vpn", "use-static-address", "10.8.0.x", "255.255.255.0"}, "-125", {"vpn", "static-address"}, "10.8.0.2"},
      {{"vpn", "use-static-address", "10.8.0.3", "netmask"}, "-125", {"vpn", "static-netmask"}, "255.255.255.0"},
      {{"vpn", "disable-static-address"}, "0", {"vpn", "use-static-address"}, "0"},
      {{"vpn", "use-static-address", "junk", "junk"}, "-125", {"vpn", "use-static-address"}, "0"},
      {{"internal", "dns", "0", "10.1.2.3"}, "0", {"internal", "dns", "0"}, "10.1.2.3"},
      {{"internal", "dns", "0", "10.1.2.300"}, "-10", {"internal", "dns", "0"}, "10.1.2.3"},
      // A port forward is kept once the page validates it.
      {{"firewall", "port-fwd", "match", "0", "proto", "6", "1"}, "0", {}, ""},
      {{"firewall", "port-fwd", "match", "0", "dest-port", "8080", "1"}, "0", {}, ""},
      {{"firewall", "port-fwd", "dest-port", "0", "80"}, "0", {}, ""},
      {{"firewall", "port-fwd", "dest-addr", "0", "10.10.10.50"}, "0", {"firewall", "port-fwd", "dest-addr", "0"},
       "10.10.10.50"},
      {{"firewall", "port-fwd", "dest-addr", "0", "10.10.10.500"}, "-12", {"firewall", "port-fwd", "dest-addr", "0"},
       "10.10.10.50"},
      {{"firewall", "port-fwd", "match", "0", "src-addr", "10.1.0.0/16", "1"}, "0",
       {"firewall", "port-fwd", "match", "0", "src-addr"}, "10.1.0.0/16"},
      {{"firewall", "port-fwd", "match", "0", "src-addr", "10.1.0.o/16", "1"}, "-10",
       {"firewall", "port-fwd", "match", "0", "src-addr"}, "10.1.0.0/16"},
      {{"firewall", "port-fwd", "validate", "0"}, "0", {}, ""},
      {{"route", "default", "0", "1", "5", "10.3.0.254"}, "0", {"route", "default", "0", "nexthop"}, "10.3.0.254"},
      {{"route", "default", "0", "1", "5", "gateway"}, "-12", {"route", "default", "0", "nexthop"}, "10.3.0.254"},
      {{"ipsec", "tunnel", "0", "0", "map", "local-addr", "1", "192.168.1.0/24"}, "0",
       {"ipsec", "tunnel", "0", "0", "map", "local-addr", "1"}, "192.168.1.0/24"},
      {{"ipsec", "tunnel", "0", "0", "map", "local-addr", "1", "gateway/24"}, "-100",
       {"ipsec", "tunnel", "0", "0", "map", "local-addr", "1"}, "192.168.1.0/24"},
      {{"ipsec", "tunnel", "0", "0", "map", "remote-addr", "1", "192.168.500.0/24"}, "-100",
       {"ipsec", "tunnel", "0", "0", "map", "remote-addr", "1"}, ""},
  });
  EXPECT_EQ(set({"services", "vrrpd", "configure", "1", "7", "150", "2", "192.168.1.254", "50", "1", "20", "5", "3",
                 "1", "127.0.0.1"}),
            "0");
  EXPECT_EQ(set({"services", "vrrpd", "configure", "1", "7", "150", "2", "192.168.1.2544", "50", "1", "20", "5", "3",
                 "1", "127.0.0.1"}),
            "-21");
  EXPECT_EQ(get({"services", "vrrpd", "virtual-ip"}), "192.168.1.254");
}

// Values the programs refuse (ripd's "version -1") or that overflow what
// they read; each range's edges are taken.
TEST_F(refusals, numbers_outside_what_the_daemons_take) {
  steps({
      {{"services", "zebra", "rip-version", "2"}, "0", {"services", "zebra", "rip-version"}, "2"},
      {{"services", "zebra", "rip-version", "-1"}, "-10", {"services", "zebra", "rip-version"}, "2"},
      {{"services", "zebra", "rip-version", "3"}, "-10", {"services", "zebra", "rip-version"}, "2"},
      {{"services", "zebra", "rip-version", "two"}, "-10", {"services", "zebra", "rip-version"}, "2"},
      {{"services", "dhcpd", "def-lease", "60"}, "0", {"services", "dhcpd", "def-lease"}, "60"},
      {{"services", "dhcpd", "def-lease", "-1"}, "-10", {"services", "dhcpd", "def-lease"}, "60"},
      {{"services", "dhcpd", "def-lease", "4294967295"}, "-10", {"services", "dhcpd", "def-lease"}, "60"},
      {{"services", "dhcpd", "def-lease", "0"}, "-10", {"services", "dhcpd", "def-lease"}, "60"},
      {{"services", "dhcpd", "max-lease", "35791394"}, "0", {"services", "dhcpd", "max-lease"}, "35791394"},
      {{"services", "dhcpd", "max-lease", "35791395"}, "-10", {"services", "dhcpd", "max-lease"}, "35791394"},
      {{"ipsec", "mtu", "1400"}, "0", {"ipsec", "mtu"}, "1400"},
      {{"ipsec", "mtu", "-1"}, "-100", {"ipsec", "mtu"}, "1400"},
      {{"ipsec", "mtu", "70000"}, "-100", {"ipsec", "mtu"}, "1400"},
      {{"ipsec", "mtu", "67"}, "-100", {"ipsec", "mtu"}, "1400"},
      {{"ipsec", "tunnel", "0", "0", "ike-lt", "1440"}, "0", {"ipsec", "tunnel", "0", "0", "ike-lt"}, "1440"},
      {{"ipsec", "tunnel", "0", "0", "ike-lt", "-1"}, "-100", {"ipsec", "tunnel", "0", "0", "ike-lt"}, "1440"},
      {{"ipsec", "tunnel", "0", "0", "ike-lt", "70000"}, "-100", {"ipsec", "tunnel", "0", "0", "ike-lt"}, "1440"},
      {{"ipsec", "tunnel", "0", "0", "ike-lt", "0"}, "-100", {"ipsec", "tunnel", "0", "0", "ike-lt"}, "1440"},
      {{"ipsec", "tunnel", "0", "0", "key-lt", "1441"}, "-100", {"ipsec", "tunnel", "0", "0", "key-lt"}, "480"},
      {{"pptp", "mtu", "0", "1300"}, "0", {"pptp", "mtu", "0"}, "1300"},
      {{"pptp", "mtu", "0", "70000"}, "-125", {"pptp", "mtu", "0"}, "1300"},
      {{"pptp", "mtu", "0", "127"}, "-125", {"pptp", "mtu", "0"}, "1300"},
      {{"pptp", "mtu", "0", "16384"}, "0", {"pptp", "mtu", "0"}, "16384"},
      {{"vpn", "remote-port", "0", "99999"}, "-125", {"vpn", "remote-port", "0"}, "1194"},
      {{"vpn", "remote-port", "0", "0"}, "-125", {"vpn", "remote-port", "0"}, "1194"},
      {{"vpn", "remote-port", "0", "443"}, "0", {"vpn", "remote-port", "0"}, "443"},
      {{"vpn", "tun-mtu", "99999999"}, "-125", {"vpn", "tun-mtu"}, "1500"},
      {{"vpn", "tun-mtu", "99"}, "-125", {"vpn", "tun-mtu"}, "1500"},
      {{"vpn", "tun-mtu", "0"}, "0", {"vpn", "tun-mtu"}, "0"},
      {{"email", "set-smtp-server", "mail.example", "587"}, "0", {"email", "smtp-port"}, "587"},
      {{"email", "set-smtp-server", "mail.example", "99999"}, "-14", {"email", "smtp-port"}, "587"},
      {{"email", "set-smtp-server", "other.example", "0"}, "-14", {"email", "smtp-host"}, "mail.example"},
      {{"power", "cycle-mins", "60"}, "0", {"power", "cycle-mins"}, "60"},
      {{"power", "cycle-mins", "0"}, "-11", {"power", "cycle-mins"}, "60"},
      {{"power", "cycle-mins", "-1"}, "-11", {"power", "cycle-mins"}, "60"},
      {{"power", "cycle-mins", "45"}, "-11", {"power", "cycle-mins"}, "60"},
  });
  // Times of the day: the save fits them into the cycle, so only the
  // answer right after the set is the value given.
  const std::vector<step> times = {
      {{"power", "cycle-mins", "1440"}, "0", {"power", "cycle-mins"}, "1440"},
      {{"power", "start-time", "2", "30"}, "0", {"power", "start-time-hours"}, "2"},
      {{"power", "start-time", "25", "61"}, "-11", {"power", "start-time-mins"}, "30"},
      {{"power", "start-time", "23", "60"}, "-11", {"power", "start-time-hours"}, "2"},
      {{"power", "start-time", "-1", "0"}, "-11", {"power", "start-time-hours"}, "2"},
      {{"power", "on-time", "24", "0"}, "-11", {}, ""},
      {{"power", "start-time", "23", "59"}, "0", {"power", "start-time-mins"}, "59"},
  };
  for (const auto& s : times) {
    EXPECT_EQ(set(s.set), s.answer) << joined(s.set);
    if (!s.get.empty()) {
      EXPECT_EQ(get(s.get), s.value) << joined(s.set);
    }
  }
}

// The daemon's file takes the XAUTH texts and algorithm names unquoted (a
// blank in one made the daemon refuse the whole file) and their records
// are cut at the element's size (a long algorithm cut the items after it).
TEST_F(refusals, ipsec_texts_the_daemons_file_or_their_record_cannot_hold) {
  const std::string long_name(33, 'a');
  const std::string long_user(81, 'u');
  const std::string longest_user(80, 'u');
  steps({
      {{"ipsec", "tunnel", "0", "0", "xauth-user", "road warrior"}, "-100",
       {"ipsec", "tunnel", "0", "0", "xauth-user"}, ""},
      {{"ipsec", "tunnel", "0", "0", "xauth-user", "road\"warrior"}, "-100", {}, ""},
      {{"ipsec", "tunnel", "0", "0", "xauth-user", "road'warrior"}, "-100", {}, ""},
      {{"ipsec", "tunnel", "0", "0", "xauth-user", "road#warrior"}, "-100", {}, ""},
      {{"ipsec", "tunnel", "0", "0", "xauth-user", long_user.c_str()}, "-100", {}, ""},
      {{"ipsec", "tunnel", "0", "0", "xauth-user", longest_user.c_str()}, "0",
       {"ipsec", "tunnel", "0", "0", "xauth-user"}, longest_user},
      {{"ipsec", "tunnel", "0", "0", "xauth-user", "road-warrior"}, "0", {"ipsec", "tunnel", "0", "0", "xauth-user"},
       "road-warrior"},
      // A password is written quoted; no quoting carries '"' or '\'.
      {{"ipsec", "tunnel", "0", "0", "xauth-pass", "two words"}, "0", {}, ""},
      {{"ipsec", "tunnel", "0", "0", "xauth-pass", "say \"hi\""}, "-100", {}, ""},
      {{"ipsec", "tunnel", "0", "0", "xauth-pass", "back\\slash"}, "-100", {}, ""},
      {{"ipsec", "tunnel", "0", "0", "xauth-pass", long_user.c_str()}, "-100", {}, ""},
      {{"ipsec", "tunnel", "0", "0", "ike-encrypt", "aes 256"}, "-100", {"ipsec", "tunnel", "0", "0", "ike-encrypt"},
       "aes"},
      {{"ipsec", "tunnel", "0", "0", "ike-hash", "sha1-x"}, "-100", {"ipsec", "tunnel", "0", "0", "ike-hash"}, "sha1"},
      {{"ipsec", "tunnel", "0", "0", "esp-encrypt", long_name.c_str()}, "-100",
       {"ipsec", "tunnel", "0", "0", "esp-encrypt"}, "aes"},
      {{"ipsec", "tunnel", "0", "0", "esp-hash", "sha2_256"}, "0", {"ipsec", "tunnel", "0", "0", "esp-hash"},
       "sha2_256"},
  });
  EXPECT_EQ(a().ipsec->GetTunnelGroup(0)->primary.xauth_pass, "two words");
}

// The six algorithm names share one record with thirteen numbers: names
// that each fit but together would run past the record are refused at the
// one that would cut it, and the record keeps every item.
TEST_F(refusals, algorithm_names_that_together_overflow_their_record) {
  const std::string name(32, 'a');
  steps({
      {{"ipsec", "tunnel", "0", "0", "ike-encrypt", name.c_str()}, "0", {"ipsec", "tunnel", "0", "0", "ike-encrypt"},
       name},
      {{"ipsec", "tunnel", "0", "0", "ike-hash", name.c_str()}, "0", {"ipsec", "tunnel", "0", "0", "ike-hash"}, name},
      {{"ipsec", "tunnel", "0", "0", "ike-group", name.c_str()}, "0", {"ipsec", "tunnel", "0", "0", "ike-group"}, name},
      {{"ipsec", "tunnel", "0", "0", "esp-encrypt", name.c_str()}, "-100",
       {"ipsec", "tunnel", "0", "0", "esp-encrypt"}, "aes"},
      {{"ipsec", "tunnel", "0", "0", "pfs-group", "modp2048"}, "0", {"ipsec", "tunnel", "0", "0", "pfs-group"},
       "modp2048"},
      {{"ipsec", "tunnel", "0", "0", "esp-hash", "sha1"}, "0", {"ipsec", "tunnel", "0", "0", "esp-hash"}, "sha1"},
  });
}

}  // namespace
}  // namespace zt::qnv::testing
