// The network areas over a unit's managers: the "firewall" area's pairs,
// lists, packet filters, service accesses and helpers; the "services" area's
// DHCP server, routing daemons, dynamic DNS and VRRP keys; the keys of a
// dial-on-demand controller. Short calls and unusable values answer and
// change nothing; what a page sets comes back through the store.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "monitor/network/diald-manager.h"
#include "monitor/network/services-manager.h"
#include "monitor/service-test-support.h"
#include "monitor/web/diald-keys.h"
#include "monitor/web/web-area-test-support.h"
#include "monitor/web/web-service.h"
#include "zlb/web/network-inputs.h"

namespace zt::qnv::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A unit with its web area and one wrapper for each handler under test. The wrappers pass words as
// a page sends them, the area's name first, and return the answer as text, so error answers such
// as "-122" are compared like values.
class network_areas : public web_area_fixture {
 protected:
  network_areas() {
    // Set before the unit is made, so that it starts with a WAN port. The tests use 5 as that
    // interface's identifier, and 9 or 33 as ones that match nothing.
    factory(FactoryConfig::FEATURE_TEMPERATURE_SENSORS | FactoryConfig::FEATURE_WAN_PORT);
    make_unit();
  }
  // A fresh unit over the same root: what was saved is read back.
  void make_unit() {
    // Comes after write_config() where a test wants its settings back: the new unit starts from
    // the files, not from the old unit's memory.
    open_web();
  }

  std::string fw_get(std::vector<const char*> w) { return run(&web::service::firewall_get_handler, w); }
  std::string fw_set(std::vector<const char*> w) { return run(&web::service::firewall_set_handler, w); }
  std::string sv_get(std::vector<const char*> w) { return run(&web::service::services_get_handler, w); }
  std::string sv_set(std::vector<const char*> w) { return run(&web::service::services_set_handler, w); }
  // Through "qnvGet", as a page without write rights calls it.
  std::string qnv_get(std::vector<const char*> w) { return run(&web::service::qnv_get_handler, w); }
};

// --- firewall ------------------------------------------------------------------------

TEST_F(network_areas, firewall_pairs_filters_helpers_and_unknown_words) {
  const int wan_pkt_filters = static_cast<int>(a().firewall.get_data().filters.size());
  ASSERT_GT(wan_pkt_filters, 0);
  // Nothing has been set yet, so these are a fresh unit's values: route-mode 1, web-port 80,
  // helper 4 off. There are five helpers, 0 to 4, and index 5 answers -20. An interface that does
  // not exist answers -1 for route-mode but reads 0 for a packet filter.
  check(&web::service::firewall_get_handler, {
      {{"firewall", "route-mode", "0", "5"}, "1"},
      {{"firewall", "inc-rel", "0", "5"}, "1"},
      {{"firewall", "route-mode", "0", "9"}, "-1"},
      {{"firewall", "route-mode", "0"}, "-122"},
      {{"firewall"}, "-122"},
      {{"firewall", "nosuch"}, "-11"},
      {{"firewall", "conntrack", "count"}, "5"},
      {{"firewall", "conntrack", "4"}, "0"},
      {{"firewall", "conntrack", "5"}, "-20"},
      {{"firewall", "pkt-filter", "tcp-flags", "0", "0"}, "1"},
      {{"firewall", "pkt-filter", "web-port", "0", "0"}, "80"},
      {{"firewall", "pkt-filter", "qnv-web", "0", "33"}, "0"},
      {{"firewall", "pkt-filter", "nosuch", "0", "0"}, "-50"},
      {{"firewall", "pkt-filter", "qnv-web", "0"}, "-122"},
      {{"firewall", "mac-filters", "passthrough-default"}, "0"},
  });
  // Refused calls are mixed with accepted ones, and the table after this shows what was kept.
  // Flags are reduced to 0 or 1: inc-rel set to 7 and qnv-web set to 5 both read back as 1.
  // Interface 33, which the getter reads as 0, is refused with -10 when set.
  check(&web::service::firewall_set_handler, {
      {{"firewall", "route-mode", "0", "5", "0"}, "0"},
      {{"firewall", "inc-rel", "0", "5", "7"}, "0"},
      {{"firewall", "route-mode", "0", "9", "0"}, "-1"},
      {{"firewall", "route-mode", "0", "5"}, "-122"},
      {{"firewall", "conntrack", "1", "1"}, "0"},
      {{"firewall", "conntrack", "5", "1"}, "-20"},
      {{"firewall", "conntrack", "1"}, "-122"},
      {{"firewall", "pkt-filter", "qnv-web", "0", "0", "5"}, "0"},
      {{"firewall", "pkt-filter", "web-port", "0", "0", "8080"}, "0"},
      {{"firewall", "pkt-filter", "qnv-web", "0", "33", "1"}, "-10"},
      {{"firewall", "pkt-filter", "nosuch", "0", "0", "1"}, "-50"},
      {{"firewall", "pkt-filter", "qnv-web", "0", "0"}, "-122"},
      {{"firewall", "mac-filters", "local-default", "1"}, "0"},
      {{"firewall", "mac-filters", "local-default"}, "-122"},
      {{"firewall", "nosuch", "x"}, "-11"},
      {{"firewall", "queued-reload"}, "0"},
  });
  check(&web::service::firewall_get_handler, {
      {{"firewall", "route-mode", "0", "5"}, "0"},
      {{"firewall", "inc-rel", "0", "5"}, "1"},
      {{"firewall", "conntrack", "1"}, "1"},
      {{"firewall", "pkt-filter", "qnv-web", "0", "0"}, "1"},
      {{"firewall", "pkt-filter", "web-port", "0", "0"}, "8080"},
      {{"firewall", "mac-filters", "local-default"}, "1"},
  });
}

// An access is addressed by service index, then a kind, then a number: kind 0 takes an interface
// identifier and kind 1 a slot. The test sets one of each and checks that a neighbouring slot
// stays off.
TEST_F(network_areas, firewall_service_accesses_by_wan_and_slot) {
  auto& accesses = a().firewall.get_data().service_accesses;
  ASSERT_FALSE(accesses.empty());
  const std::string count = std::to_string(accesses.size());
  // Indexes start at 0, so the size is also the first index past the end. The string is a named
  // local because the tables hold bare pointers into it.
  const std::string beyond = count;
  // With kind 0, interface 5 exists and 9 answers -11. With kind 1, slot 4 is the last and 5
  // answers -20. Asking for the name of a service past the end answers -120.
  check(&web::service::firewall_get_handler, {
      {{"firewall", "service-access", "count"}, count},
      {{"firewall", "service-access", "name", "0"}, accesses[0]->name},
      {{"firewall", "service-access", "name", beyond.c_str()}, "-120"},
      {{"firewall", "service-access", "allowed", "0", "0", "5"}, "0"},
      {{"firewall", "service-access", "allowed", "0", "0", "9"}, "-11"},
      {{"firewall", "service-access", "allowed", "0", "1", "4"}, "0"},
      {{"firewall", "service-access", "allowed", "0", "1", "5"}, "-20"},
      {{"firewall", "service-access", "allowed", "0", "1"}, "-122"},
      {{"firewall", "service-access", "other", "0"}, "-10"},
  });
  check(&web::service::firewall_set_handler, {
      {{"firewall", "service-access", "0", "0", "5", "1"}, "0"},
      {{"firewall", "service-access", "0", "1", "2", "1"}, "0"},
      {{"firewall", "service-access", "0", "1", "7", "1"}, "-20"},
      {{"firewall", "service-access", beyond.c_str(), "0", "5", "1"}, "0"},
      {{"firewall", "service-access", "0", "0", "5"}, "-122"},
  });
  check(&web::service::firewall_get_handler, {
      {{"firewall", "service-access", "allowed", "0", "0", "5"}, "1"},
      {{"firewall", "service-access", "allowed", "0", "1", "2"}, "1"},
      {{"firewall", "service-access", "allowed", "0", "1", "3"}, "0"},
  });
}

TEST_F(network_areas, a_port_forward_built_from_the_page_is_saved_and_read_back) {
  ASSERT_EQ(fw_get({"firewall", "port-fwd", "size"}), "0");
  // "add" goes through the getter because its answer, the index of the new entry, is needed by the
  // calls that fill the entry in.
  ASSERT_EQ(fw_get({"firewall", "port-fwd", "add"}), "0");
  // A match takes the field, the value and one more word; without that word it answers -25, where
  // the short "dest-port" call answers -122. Entry 3 does not exist and answers -10. "validate"
  // comes last, once the fields are there, and the next table then finds one valid entry.
  check(&web::service::firewall_set_handler, {
      {{"firewall", "port-fwd", "match", "0", "proto", "6", "1"}, "0"},
      {{"firewall", "port-fwd", "match", "0", "inc-iface", "5", "1"}, "0"},
      {{"firewall", "port-fwd", "match", "0", "dest-port", "8080", "1"}, "0"},
      {{"firewall", "port-fwd", "match", "0", "dest-port", "8080"}, "-25"},
      {{"firewall", "port-fwd", "dest-addr", "0", "10.10.10.50"}, "0"},
      {{"firewall", "port-fwd", "dest-port", "0", "80"}, "0"},
      {{"firewall", "port-fwd", "dest-port", "0"}, "-122"},
      {{"firewall", "port-fwd", "nosuch", "0", "1"}, "-11"},
      {{"firewall", "port-fwd", "enabled", "3", "1"}, "-10"},
      {{"firewall", "port-fwd", "validate", "0"}, "0"},
  });
  // The dest-port under "match" is the port the traffic arrives for, 8080, and the plain dest-port
  // is the one it is sent on to, 80: two settings with one name.
  check(&web::service::firewall_get_handler, {
      {{"firewall", "port-fwd", "valid-count"}, "1"},
      {{"firewall", "port-fwd", "valid", "0"}, "1"},
      {{"firewall", "port-fwd", "valid", "1"}, "-10"},
      {{"firewall", "port-fwd", "valid"}, "-122"},
      {{"firewall", "port-fwd", "dest-addr", "0"}, "10.10.10.50"},
      {{"firewall", "port-fwd", "dest-port", "0"}, "80"},
      {{"firewall", "port-fwd", "match", "0", "dest-port"}, "8080"},
      {{"firewall", "port-fwd", "match", "0"}, "-122"},
      {{"firewall", "port-fwd", "nosuch", "0"}, "-11"},
  });
  ASSERT_TRUE(units->write_config());
  make_unit();
  check(&web::service::firewall_get_handler, {
      {{"firewall", "port-fwd", "size"}, "1"},
      {{"firewall", "port-fwd", "dest-addr", "0"}, "10.10.10.50"},
      {{"firewall", "port-fwd", "dest-port-edit", "0"}, "80"},
      {{"firewall", "port-fwd", "match", "0", "proto"}, "6"},
      {{"firewall", "port-fwd", "match", "0", "dest-port"}, "8080"},
  });
  // Changes not yet saved are rolled back from the record.
  EXPECT_EQ(fw_set({"firewall", "port-fwd", "dest-port", "0", ""}), "0");
  // An empty port is shown as "n/a" by dest-port and as an empty text by dest-port-edit, so an
  // input field filled from the latter does not get "n/a" as its value.
  EXPECT_EQ(fw_get({"firewall", "port-fwd", "dest-port", "0"}), "n/a");
  EXPECT_EQ(fw_get({"firewall", "port-fwd", "dest-port-edit", "0"}), "");
  // The save above wrote 80 and the empty port came after it, so 80 is what the rollback finds.
  EXPECT_EQ(fw_set({"firewall", "port-fwd", "rollback", "0"}), "0");
  EXPECT_EQ(fw_get({"firewall", "port-fwd", "dest-port", "0"}), "80");
  // A deleted entry is counted until the next save.
  EXPECT_EQ(fw_set({"firewall", "port-fwd", "delete", "0"}), "0");
  // The two counters part here: size keeps the slot, while valid-count drops at once.
  EXPECT_EQ(fw_get({"firewall", "port-fwd", "size"}), "1");
  EXPECT_EQ(fw_get({"firewall", "port-fwd", "valid-count"}), "0");
}

TEST_F(network_areas, custom_nat_targets_and_the_order_of_a_list) {
  // A trailing entry not yet in use is what the next "add" gives again.
  ASSERT_EQ(fw_get({"firewall", "cust-nat", "add"}), "0");
  // The second call gets 0 again because the first entry holds nothing yet. Once entry 0 has been
  // filled in and validated, the same call further down answers 1.
  ASSERT_EQ(fw_get({"firewall", "cust-nat", "add"}), "0");
  check(&web::service::firewall_set_handler, {
      {{"firewall", "cust-nat", "target-iface", "0", "50"}, "0"},
      {{"firewall", "cust-nat", "target-addr", "0", "10.0.0.5 - 10.0.0.9"}, "0"},
      {{"firewall", "cust-nat", "match", "0", "proto", "6", "1"}, "0"},
      {{"firewall", "cust-nat", "validate", "0"}, "0"},
  });
  ASSERT_EQ(fw_get({"firewall", "cust-nat", "add"}), "1");
  check(&web::service::firewall_set_handler, {
      {{"firewall", "cust-nat", "target-iface", "1", "5"}, "0"},
      {{"firewall", "cust-nat", "match", "1", "proto", "17", "1"}, "0"},
      {{"firewall", "cust-nat", "target-addr", "1", "10.0.0.7"}, "0"},
      {{"firewall", "cust-nat", "target-port", "1", "80"}, "0"},
      {{"firewall", "cust-nat", "nat-action", "1", "1"}, "0"},
      {{"firewall", "cust-nat", "drop-original", "1", "9"}, "0"},
  });
  check(&web::service::firewall_get_handler, {
      {{"firewall", "cust-nat", "target-addr", "0"}, "10.0.0.5 - 10.0.0.9 "},
      {{"firewall", "cust-nat", "target", "0"}, "10.0.0.5-10.0.0.9"},
      {{"firewall", "cust-nat", "target-port", "0"}, ""},
      {{"firewall", "cust-nat", "target", "1"}, "Auto (WAN)  : 80"},
      {{"firewall", "cust-nat", "target-addr", "1"}, "10.0.0.7 "},
      {{"firewall", "cust-nat", "target-port", "1"}, "80"},
      {{"firewall", "cust-nat", "drop-original", "1"}, "1"},
  });
  EXPECT_EQ(fw_set({"firewall", "cust-nat", "target-port", "1", "80-90"}), "0");
  EXPECT_EQ(fw_get({"firewall", "cust-nat", "target", "1"}), "Auto (WAN)  : 80-90");
  // Identifier 33 matches no interface. It is accepted all the same, and the shown target loses
  // the name in brackets.
  EXPECT_EQ(fw_set({"firewall", "cust-nat", "target-iface", "1", "33"}), "0");
  EXPECT_EQ(fw_get({"firewall", "cust-nat", "target", "1"}), "Auto  : 80-90");
  // Both in use, then the first moves to the end.
  EXPECT_EQ(fw_set({"firewall", "cust-nat", "target-iface", "1", "5"}), "0");
  ASSERT_EQ(fw_set({"firewall", "cust-nat", "validate", "1"}), "0");
  EXPECT_EQ(fw_set({"firewall", "cust-nat", "move", "0", "-1"}), "0");
  EXPECT_EQ(fw_get({"firewall", "cust-nat", "target-addr", "1"}), "10.0.0.5 - 10.0.0.9 ");
  EXPECT_EQ(fw_set({"firewall", "cust-nat", "move", "0"}), "-122");
  // What the getter answers (a trailing blank included), set again, is
  // stored as it was: a page that shows it and saves keeps the range.
  for (char const* shown : {"10.0.0.5 - 10.0.0.9 ", "10.0.0.7 "}) {
    SCOPED_TRACE(shown);
    ASSERT_EQ(fw_set({"firewall", "cust-nat", "target-addr", "0", shown}), "0");
    EXPECT_EQ(fw_get({"firewall", "cust-nat", "target-addr", "0"}), shown);
  }
}

TEST_F(network_areas, the_other_lists_keep_their_own_keys) {
  ASSERT_EQ(fw_get({"firewall", "cust-filters", "add"}), "0");
  ASSERT_EQ(fw_get({"firewall", "mac-filters", "add"}), "0");
  // A custom filter has a chain and an action, but dest-addr and target, which the forward and NAT
  // lists serve, answer -11 here. A MAC filter has two actions, and setting the local one leaves
  // the passthrough one at 0.
  check(&web::service::firewall_set_handler, {
      {{"firewall", "cust-filters", "chain", "0", "1"}, "0"},
      {{"firewall", "cust-filters", "action", "0", "1"}, "0"},
      {{"firewall", "cust-filters", "dest-addr", "0", "1.2.3.4"}, "-11"},
      {{"firewall", "mac-filters", "match", "0", "src-mac", "00:11:22:33:44:55", "1"}, "0"},
      {{"firewall", "mac-filters", "local-action", "0", "1"}, "0"},
      {{"firewall", "mac-filters", "validate", "0"}, "0"},
  });
  check(&web::service::firewall_get_handler, {
      {{"firewall", "cust-filters", "chain", "0"}, "1"},
      {{"firewall", "cust-filters", "action", "0"}, "1"},
      {{"firewall", "cust-filters", "target", "0"}, "-11"},
      {{"firewall", "mac-filters", "local-action", "0"}, "1"},
      {{"firewall", "mac-filters", "passthrough-action", "0"}, "0"},
      {{"firewall", "mac-filters", "valid", "0"}, "1"},
  });
}

// Some getter keys do more than a plain reading: "add" creates an entry and "conf-file" shows a
// daemon's file. Both are refused on the way through qnv_get_handler, while the plain readings at
// the end pass.
TEST_F(network_areas, a_reader_without_write_rights_takes_no_entry_and_sees_no_daemon_file) {
  for (std::vector<const char*> size : {std::vector<const char*>{"firewall", "port-fwd", "size"},
                                        {"firewall", "cust-filters", "size"},
                                        {"firewall", "mac-filters", "size"},
                                        {"firewall", "cust-nat", "size"},
                                        {"services", "dhcpd", "static", "size"}}) {
    std::vector<const char*> add = size;
    add.back() = "add";
    // Read before the refused call and compared after it, because the text "Access denied" alone
    // does not show that no entry was made.
    const std::string before = qnv_get(size);
    EXPECT_EQ(qnv_get(add), "Access denied") << joined(add);
    EXPECT_EQ(qnv_get(size), before) << joined(size);
  }
  // The file exists with a known content, so the refusal cannot be put down to a missing file.
  root.write("/etc/config/ripd.conf", "password secret\n");
  EXPECT_EQ(qnv_get({"services", "zebra", "conf-file", "ripd"}), "Access denied");
  // Reading is open to every session.
  EXPECT_EQ(qnv_get({"firewall", "conntrack", "count"}), "5");
  EXPECT_EQ(qnv_get({"services", "zebra", "rip-version"}), "1");
}

// --- services: dhcpd, zebra, dyndns ----------------------------------------------------------

TEST_F(network_areas, dhcp_server_settings_and_its_state) {
  auto& d = a().services.dhcpd();
  // The area's name is looked at before the count: "nosuch" answers -10 with two words or three,
  // while "dhcpd" with two answers -122. "restart" and "clear-leases-on-restart" take no value.
  check(&web::service::services_set_handler, {
      {{"services", "dhcpd", "enabled", "1"}, "0"},
      {{"services", "dhcpd", "start", "192.168.1.100"}, "0"},
      {{"services", "dhcpd", "end", "192.168.1.150"}, "0"},
      {{"services", "dhcpd", "def-lease", "60"}, "0"},
      {{"services", "dhcpd", "max-lease", "120"}, "0"},
      {{"services", "dhcpd", "max-lease"}, "-122"},
      {{"services", "dhcpd", "nosuch", "1"}, "-10"},
      {{"services", "dhcpd", "restart"}, "0"},
      {{"services", "dhcpd", "clear-leases-on-restart"}, "0"},
      {{"services", "nosuch", "x"}, "-10"},
      {{"services", "nosuch"}, "-10"},
      {{"services", "dhcpd"}, "-122"},
  });
  // The two keys without a value raise flags and return; the restart is a request, still waiting
  // when the handler has answered.
  EXPECT_TRUE(d.restart_requested.load());
  EXPECT_TRUE(d.clear_leases.load());
  // The state is worked out from several fields. Enabled with a valid configuration and not
  // running gives 2, and enabled with an invalid one gives 1. Disabled gives 0, even though the
  // configuration is still invalid at that point.
  d.config_valid.store(true);
  d.running.store(false);
  check(&web::service::services_get_handler, {
      {{"services", "dhcpd", "enabled"}, "1"},
      {{"services", "dhcpd", "start"}, "192.168.1.100"},
      {{"services", "dhcpd", "end"}, "192.168.1.150"},
      {{"services", "dhcpd", "def-lease"}, "60"},
      {{"services", "dhcpd", "max-lease"}, "120"},
      {{"services", "dhcpd", "state"}, "2"},
      {{"services", "dhcpd", "nosuch"}, "-10"},
      {{"services", "dhcpd", "leases"}, "-122"},
      {{"services", "dhcpd"}, "-122"},
  });
  d.config_valid.store(false);
  EXPECT_EQ(sv_get({"services", "dhcpd", "state"}), "1");
  EXPECT_EQ(sv_set({"services", "dhcpd", "enabled", "0"}), "0");
  EXPECT_EQ(sv_get({"services", "dhcpd", "state"}), "0");
}

TEST_F(network_areas, the_lease_table_is_the_pages_html_with_the_clients_texts_escaped) {
  // A client chooses its own host name, so the lease carries markup in it; the page's table must
  // show it as text.
  root.write("/etc/config/dhcpd.leases",
             "lease 192.168.1.20 {\n  starts 1 2021/03/01 10:00:00;\n  ends 1 2031/03/01 10:00:00;\n"
             "  binding state active;\n  hardware ethernet 00:11:22:33:44:55;\n"
             "  client-hostname \"<b>pc\";\n}\n");
  const std::string rows = sv_get({"services", "dhcpd", "leases", "class=\"x\""});
  // rfind() with position 0 can match at the start alone, so this checks how the table begins, not
  // that the text occurs somewhere in it.
  EXPECT_EQ(rows.rfind("<tr> <td class=\"x\">192.168.1.20", 0), 0u) << rows;
  EXPECT_NE(rows.find("&lt;b&gt;pc"), std::string::npos) << rows;
}

TEST_F(network_areas, fixed_leases_take_only_a_mac_and_a_short_label) {
  ASSERT_EQ(sv_get({"services", "dhcpd", "static", "add"}), "0");
  const std::string long_label(40, 'x');
  // The label loses its semicolon, and the first MAC is brought into lower case with colons. The
  // refused ones have five groups, a line feed with more text, a colon too many and a group of one
  // digit. They answer -12, like an unknown key, and leave the stored address alone.
  check(&web::service::services_set_handler, {
      {{"services", "dhcpd", "static", "label", "0", "a;b c"}, "0"},
      {{"services", "dhcpd", "static", "mac", "0", "00-1a-2B-3c-4d-5e"}, "0"},
      {{"services", "dhcpd", "static", "mac", "0", "00:1a:2b:3c:4d"}, "-12"},
      {{"services", "dhcpd", "static", "mac", "0", "00:1a:2b:3c:4d:5e\nhost x {"}, "-12"},
      {{"services", "dhcpd", "static", "mac", "0", "00:1a:2b:3c:4d:5e:"}, "-12"},
      {{"services", "dhcpd", "static", "mac", "0", "0:1a:2b:3c:4d:5e"}, "-12"},
      {{"services", "dhcpd", "static", "ip", "0", "192.168.1.30"}, "0"},
      {{"services", "dhcpd", "static", "enabled", "0", "1"}, "0"},
      {{"services", "dhcpd", "static", "nosuch", "0", "1"}, "-12"},
      {{"services", "dhcpd", "static", "label", "7", "x"}, "-10"},
      {{"services", "dhcpd", "static", "label", "0"}, "-122"},
      {{"services", "dhcpd", "static", "label"}, "-122"},
      {{"services", "dhcpd", "static", "validate", "0"}, "0"},
  });
  check(&web::service::services_get_handler, {
      {{"services", "dhcpd", "static", "label", "0"}, "ab c"},
      {{"services", "dhcpd", "static", "mac", "0"}, "00:1a:2b:3c:4d:5e"},
      {{"services", "dhcpd", "static", "ip", "0"}, "192.168.1.30"},
      {{"services", "dhcpd", "static", "valid", "0"}, "1"},
      {{"services", "dhcpd", "static", "nosuch", "0"}, "-12"},
      {{"services", "dhcpd", "static", "label", "7"}, "-10"},
      {{"services", "dhcpd", "static", "size"}, "1"},
      {{"services", "dhcpd", "static", "valid-count"}, "1"},
  });
  // 40 characters are accepted with 0 and cut to 30; the answer gives no sign of the cut, which
  // shows when the label is read back.
  EXPECT_EQ(sv_set({"services", "dhcpd", "static", "label", "0", long_label.c_str()}), "0");
  EXPECT_EQ(sv_get({"services", "dhcpd", "static", "label", "0"}), std::string(30, 'x'));
  ASSERT_TRUE(units->write_config());
  make_unit();
  EXPECT_EQ(sv_get({"services", "dhcpd", "static", "mac", "0"}), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(sv_get({"services", "dhcpd", "static", "ip", "0"}), "192.168.1.30");
}

TEST_F(network_areas, routing_flags_and_the_daemons_files) {
  // A class number picks a bit: setting class 2 gives 1 << 2 = 4, and clearing class 0 leaves that
  // as it is, hence rip_classes 4 below. An unknown daemon name, or a path in its place, answers
  // an empty text and not a number.
  check(&web::service::services_set_handler, {
      {{"services", "zebra", "enabled", "1"}, "0"},
      {{"services", "zebra", "rip-version", "2"}, "0"},
      {{"services", "zebra", "enab-class", "2", "1"}, "0"},
      {{"services", "zebra", "enab-class", "0", "0"}, "0"},
      {{"services", "zebra", "enab-class", "2"}, "-122"},
      {{"services", "zebra", "passive", "1"}, "0"},
      {{"services", "zebra", "adv-routing", "1"}, "-10"},
      {{"services", "zebra", "restart"}, "0"},
      {{"services", "zebra", "conf-file", "ripd", "router rip\n network eth0"}, "0"},
      {{"services", "zebra", "conf-file", "evil", "x"}, ""},
      {{"services", "zebra", "conf-file", "../qnv", "x"}, ""},
      {{"services", "zebra", "conf-file", "ripd"}, "-122"},
  });
  EXPECT_TRUE(a().services.zebra().restart_requested.load());
  EXPECT_EQ(a().services.zebra().rip_classes, 4u);
  EXPECT_EQ(root.read("/etc/config/ripd.conf"), "router rip\n network eth0\n");
  struct stat st {};
  ASSERT_EQ(::stat(root("/etc/config/ripd.conf").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner has access, group and
  // others have none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(root("/etc/config/evil.conf")));
  // conf-file gives an empty text both for a known daemon without a file and for an unknown name,
  // so the answer does not tell them apart. An unknown key reads -15 here, while the setter's
  // refusal of adv-routing was -10.
  check(&web::service::services_get_handler, {
      {{"services", "zebra", "enabled"}, "1"},
      {{"services", "zebra", "rip-version"}, "2"},
      {{"services", "zebra", "enab-class", "2"}, "1"},
      {{"services", "zebra", "enab-class", "0"}, "0"},
      {{"services", "zebra", "enab-class"}, "-122"},
      {{"services", "zebra", "passive"}, "1"},
      {{"services", "zebra", "nosuch"}, "-15"},
      {{"services", "zebra", "conf-file", "ripd"}, "router rip\n network eth0\n"},
      {{"services", "zebra", "conf-file", "ospfd"}, ""},
      {{"services", "zebra", "conf-file", "evil"}, ""},
  });
  // A text ending in its own line feed gets no second one.
  EXPECT_EQ(sv_set({"services", "zebra", "conf-file", "zebra", "hostname unit\n"}), "0");
  EXPECT_EQ(root.read("/etc/config/zebra.conf"), "hostname unit\n");
}

// A daemon's file is never written through a link planted in its place, and
// a file that could not be written is a refusal, never "0".
TEST_F(network_areas, a_daemons_file_is_not_written_through_a_link) {
  root.write("/etc/config/kept", "untouched\n");
  // The link has the name the handler would write to, so the content of its target shows whether a
  // write went through it.
  fs::create_symlink(root("/etc/config/kept"), root("/etc/config/ospfd.conf"));
  EXPECT_EQ(sv_set({"services", "zebra", "conf-file", "ospfd", "router ospf\n"}), "-1");
  EXPECT_EQ(root.read("/etc/config/kept"), "untouched\n");
  // A directory under the file's name makes the write fail for root as well, which a file without
  // write permission would not.
  fs::create_directories(root("/etc/config/bgpd.conf"));
  EXPECT_EQ(sv_set({"services", "zebra", "conf-file", "bgpd", "router bgp 1\n"}), "-1");
}

TEST_F(network_areas, dynamic_dns_keeps_its_password_and_refuses_control_characters) {
  auto& d = a().services.dyndns();
  // The typed texts are treated differently. The domain loses its leading blanks and ends at the
  // next one. The user name loses its semicolon, while the password keeps its own. An empty
  // password answers 0 and changes nothing. A line feed in the user name or password is refused
  // with -10.
  check(&web::service::services_set_handler, {
      {{"services", "dyndns", "enabled", "1"}, "0"},
      {{"services", "dyndns", "service", "2"}, "0"},
      {{"services", "dyndns", "domain", "  my-unit.example.org trailing"}, "0"},
      {{"services", "dyndns", "user", "op;erator"}, "0"},
      {{"services", "dyndns", "passwd", "s3cret;x"}, "0"},
      {{"services", "dyndns", "passwd", ""}, "0"},
      {{"services", "dyndns", "user", "a\nb"}, "-10"},
      {{"services", "dyndns", "passwd", "p\nq"}, "-10"},
      {{"services", "dyndns", "nosuch", "1"}, "-10"},
      {{"services", "dyndns", "user"}, "-122"},
      {{"services", "dyndns", "restart"}, "0"},
  });
  // Compared in the service's own field, because the getter answers the password with an empty
  // text.
  EXPECT_EQ(d.password, "s3cret;x");
  EXPECT_STREQ(a().store.get("dyndns-dom")->peek(), "my-unit.example.org");
  // The password reads empty, and an empty one is ignored when set, so a page can show its form
  // and send it back without losing the password.
  check(&web::service::services_get_handler, {
      {{"services", "dyndns", "enabled"}, "1"},
      {{"services", "dyndns", "service"}, "2"},
      {{"services", "dyndns", "domain"}, "my-unit.example.org"},
      {{"services", "dyndns", "user"}, "operator"},
      {{"services", "dyndns", "passwd"}, ""},
      {{"services", "dyndns", "nosuch"}, "-10"},
  });
}

// --- services: vrrpd ---------------------------------------------------------------------

TEST_F(network_areas, vrrp_configure_counts_checks_and_keeps) {
  services::Vrrpd& v = a().services.vrrpd();
  ASSERT_NE(v.tester(), nullptr);
  // "configure" takes the whole setup in one call of 15 words: three names, then enabled, id,
  // priority, interval, virtual address, monitored interface, operating mode, poll period, retry,
  // failure limit, protocol and address.
  check(&web::service::services_set_handler, {
      {{"services", "vrrpd", "configure", "1", "7", "150", "2", "192.168.1.254", "50", "1", "20", "5", "3", "1",
        "127.0.0.1"},
       "0"},
  });
  // Interface 50 reads back as none: key 0 and an empty name. The error tells the level: -11 for
  // an unknown vrrpd key, -22 for one of the interface, -50 for one of the keepalives, -122 for a
  // missing word.
  check(&web::service::services_get_handler, {
      {{"services", "vrrpd", "enabled"}, "1"},
      {{"services", "vrrpd", "id"}, "7"},
      {{"services", "vrrpd", "prio"}, "150"},
      {{"services", "vrrpd", "interval"}, "2"},
      {{"services", "vrrpd", "virtual-ip"}, "192.168.1.254"},
      {{"services", "vrrpd", "monitored-interface", "key"}, "0"},
      {{"services", "vrrpd", "monitored-interface", "name"}, ""},
      {{"services", "vrrpd", "monitored-interface", "status"}, "1"},
      {{"services", "vrrpd", "monitored-interface", "other"}, "-22"},
      {{"services", "vrrpd", "monitored-interface"}, "-122"},
      {{"services", "vrrpd", "keepalives", "operating-mode"}, "1"},
      {{"services", "vrrpd", "keepalives", "poll-period"}, "20"},
      {{"services", "vrrpd", "keepalives", "retry"}, "5"},
      {{"services", "vrrpd", "keepalives", "max-fail-count"}, "3"},
      {{"services", "vrrpd", "keepalives", "poller", "protocol"}, "1"},
      {{"services", "vrrpd", "keepalives", "poller", "address"}, "127.0.0.1"},
      {{"services", "vrrpd", "keepalives", "poller", "stats", "bogus"}, "-50"},
      {{"services", "vrrpd", "keepalives", "poller", "stats"}, "-122"},
      {{"services", "vrrpd", "keepalives", "stats", "bogus"}, "-50"},
      {{"services", "vrrpd", "keepalives", "bogus"}, "-50"},
      {{"services", "vrrpd", "keepalives"}, "-122"},
      {{"services", "vrrpd", "nosuch"}, "-11"},
  });
  // The monitored WAN port, by its identifier.
  check(&web::service::services_set_handler, {
      {{"services", "vrrpd", "configure", "1", "8", "100", "1", "192.168.1.253", "5", "2", "30", "6", "4", "2",
        "127.0.0.1:8080"},
       "0"},
  });
  EXPECT_EQ(sv_get({"services", "vrrpd", "monitored-interface", "key"}), "5");
  EXPECT_EQ(sv_get({"services", "vrrpd", "monitored-interface", "name"}), "WAN");
  // Refused whole: a wrong count, an unregistered interface, a poller
  // address that is neither an address nor a host name.
  check(&web::service::services_set_handler, {
      {{"services", "vrrpd", "configure", "1", "9", "100", "1", "192.168.1.1", "50", "1", "20", "5", "3", "1"},
       "-123"},
      {{"services", "vrrpd", "configure", "1", "9", "100", "1", "192.168.1.1", "33", "1", "20", "5", "3", "1",
        "127.0.0.1"},
       "-22"},
      {{"services", "vrrpd", "configure", "1", "9", "100", "1", "192.168.1.1", "50", "1", "20", "5", "3", "1",
        "127.0.0.1;reboot"},
       "-50"},
      {{"services", "vrrpd", "enabled", "1"}, "-11"},
      {{"services", "vrrpd", "debug"}, "-122"},
  });
  // The refused calls carried id 9, interface 50 or 33 and another address, so a setup taken in
  // part would show in one of these answers.
  EXPECT_EQ(sv_get({"services", "vrrpd", "id"}), "8");
  EXPECT_EQ(sv_get({"services", "vrrpd", "monitored-interface", "name"}), "WAN");
  EXPECT_EQ(sv_get({"services", "vrrpd", "keepalives", "poller", "address"}), "127.0.0.1:8080");
  // Operation 5 is logged and runs as 0, the tester's periods kept.
  CaptureStdout();
  // The 99s stand where the periods go. They are not taken, and 30, 6 and 4 remain from the last
  // accepted setup, whereas the interface and the enabled flag do come from this call.
  EXPECT_EQ(sv_set({"services", "vrrpd", "configure", "0", "8", "100", "1", "192.168.1.253", "50", "5", "99", "99",
                    "99", "1", "127.0.0.1"}),
            "0");
  // Fetching the output also ends the capture begun above, so later output is printed again.
  EXPECT_NE(GetCapturedStdout().find("WEB: invalid VRRP parameter(s) specified"), std::string::npos);
  check(&web::service::services_get_handler, {
      {{"services", "vrrpd", "keepalives", "operating-mode"}, "0"},
      {{"services", "vrrpd", "keepalives", "poll-period"}, "30"},
      {{"services", "vrrpd", "keepalives", "retry"}, "6"},
      {{"services", "vrrpd", "keepalives", "max-fail-count"}, "4"},
      {{"services", "vrrpd", "monitored-interface", "name"}, ""},
      {{"services", "vrrpd", "enabled"}, "0"},
  });
  EXPECT_EQ(sv_set({"services", "vrrpd", "debug", "1"}), "0");
  EXPECT_EQ(sv_get({"services", "vrrpd", "debug"}), "1");
}

TEST_F(network_areas, poll_tests_are_counted_and_take_only_addresses_or_host_names) {
  // Status 1 and 2 have texts of their own, and 7 reads "Unknown". A missing status number answers
  // -123 in place of -122, and an unknown word after a test number -124.
  check(&web::service::services_get_handler, {
      {{"services", "vrrpd", "poll-test", "status-enum-str", "2"}, "In progress"},
      {{"services", "vrrpd", "poll-test", "status-enum-str", "1"}, "Success"},
      {{"services", "vrrpd", "poll-test", "status-enum-str", "7"}, "Unknown"},
      {{"services", "vrrpd", "poll-test", "status-enum-str"}, "-123"},
      {{"services", "vrrpd", "poll-test", "3", "other"}, "-124"},
  });
  // The address is checked for either protocol number used here, 1 or 2. Cancelling test 4 answers
  // 0 although this test has started none.
  check(&web::service::services_set_handler, {
      {{"services", "vrrpd", "poll-test", "new", "1", "127.0.0.1"}, "-123"},
      {{"services", "vrrpd", "poll-test", "new", "1", "$(reboot)", "5"}, "-50"},
      {{"services", "vrrpd", "poll-test", "new", "2", "host name", "5"}, "-50"},
      {{"services", "vrrpd", "poll-test", "new", "2", "", "5"}, "-50"},
      {{"services", "vrrpd", "poll-test", "cancel", "4"}, "0"},
      {{"services", "vrrpd", "poll-test", "cancel"}, "-123"},
      {{"services", "vrrpd", "poll-test", "other", "4"}, "-124"},
      {{"services", "vrrpd", "poll-test"}, "-122"},
  });
  struct {
    const char* text;
    bool valid;
  } addresses[] = {{"127.0.0.1", true},  {"unit-b.example", true}, {"10.0.0.1:502", true},
                   {"10.0.0.1:", false}, {"a b", false},           {"x\n", false},
                   {"", false},          {"h:99999x", false},      {"-i.x", true}};
  for (const auto& c : addresses) EXPECT_EQ(web::valid_poll_address(c.text), c.valid) << c.text;
}

// --- dial-on-demand keys ---------------------------------------------------------------

class diald_keys : public unit_fixture {
 protected:
  // units is declared before m and so is built first, because the manager takes its arena. It is
  // also destroyed last, so the arena outlives the manager.
  diald_keys() : units(std::make_unique<service>("/web")), m(units->get_arena(), "Serial 1") {}

  // Each call has an answer object of its own, so a handler that sets no result cannot pass with
  // the answer of the call before. The handler must return 1 even when the answer is an error.
  std::string get(std::vector<const char*> w) {
    web::testing::answer_request r;
    EXPECT_EQ(web::diald_get_handler(m, r.request(), static_cast<int>(w.size()), w.data()), 1);
    return r.result();
  }
  std::string set(std::vector<const char*> w) {
    web::testing::answer_request r;
    EXPECT_EQ(web::diald_set_handler(m, r.request(), static_cast<int>(w.size()), w.data()), 1);
    return r.result();
  }

  std::unique_ptr<service> units;
  diald::manager m;
};

TEST_F(diald_keys, settings_in_minutes_and_seconds_and_unusable_numbers_refused) {
  // The record holds seconds: r=90 reads as 90 / 60 = 1 minute and b=2700 as 45. What the record
  // leaves out, such as the idle time, shows its default. update() follows so that the manager
  // takes the record in.
  units->get_arena().store.get("diald-Serial 1")->set("m=2;r=90;b=2700");
  m.update();
  // The rows run in order, so the later readings see what earlier rows have set. The refused
  // numbers, with a semicolon or a line feed, leave the accepted one in place, as the last row
  // shows.
  struct call {
    bool set;
    std::vector<const char*> words;
    std::string answer;
  } calls[] = {
      {false, {"mode"}, "2"},
      {false, {"time-redials-minute"}, "1"},
      {false, {"backoff-time-redials-minute"}, "45"},
      {false, {"idle-minute"}, "15"},
      {false, {"max-attempts"}, "4"},
      {false, {"min-good-connect-time-minute"}, "10"},
      {false, {"dialing-timeout-second"}, "60"},
      {false, {"debug"}, "0"},
      {false, {"state"}, "0"},
      {false, {"state-desc"}, "Offline"},
      {false, {"can-start"}, "1"},
      {false, {"can-stop"}, "0"},
      {false, {"nosuch"}, "-20"},
      {false, {}, "-122"},
      {true, {"time-redials-minute", "2"}, "0"},
      {true, {"backoff-time-redials-minute", "3"}, "0"},
      {true, {"idle-minute", "7"}, "0"},
      {true, {"mode", "1"}, "0"},
      {true, {"debug", "5"}, "0"},
      {true, {"dialing-timeout-second", "45"}, "0"},
      {true, {"nums", "+44 123,456*99#"}, "0"},
      {true, {"nums", "123; reboot"}, "-20"},
      {true, {"nums", "123\n456"}, "-20"},
      {true, {"mode"}, "-122"},
      {true, {"nosuch", "1"}, "-20"},
      {false, {"time-redials-minute"}, "2"},
      {false, {"backoff-time-redials-minute"}, "3"},
      {false, {"idle-minute"}, "7"},
      {false, {"mode"}, "1"},
      {false, {"debug"}, "1"},
      {false, {"dialing-timeout-second"}, "45"},
      {false, {"nums"}, "+44 123,456*99#"},
  };
  for (const auto& c : calls) EXPECT_EQ(c.set ? set(c.words) : get(c.words), c.answer) << joined(c.words);
  // Minutes are stored as seconds, 2 * 60 = 120 and 3 * 60 = 180, which the minute keys alone
  // would not show.
  EXPECT_EQ(m.settings.redial_seconds, 120);
  EXPECT_EQ(m.settings.backoff_seconds, 180);
}

TEST_F(diald_keys, start_and_stop_answer_at_once_without_a_value) {
  // "start", "stop" and "reset" are accepted without a value, where "mode" answers -122. can-stop
  // and can-start change at once, without waiting for a connection.
  EXPECT_EQ(set({"start"}), "0");
  EXPECT_EQ(get({"can-stop"}), "1");
  EXPECT_EQ(get({"can-start"}), "0");
  // Not yet following diald: no state of its own.
  EXPECT_EQ(get({"state"}), "0");
  EXPECT_EQ(set({"stop"}), "0");
  EXPECT_EQ(get({"can-stop"}), "0");
  // Mode 1 resets to stopped, mode 3 to started.
  EXPECT_EQ(set({"mode", "3"}), "0");
  // "reset" applies the mode: can-stop was 0 after the "stop" above, and with mode 3 it becomes 1.
  EXPECT_EQ(set({"reset"}), "0");
  EXPECT_EQ(get({"can-stop"}), "1");
  EXPECT_EQ(set({"mode", "1"}), "0");
  EXPECT_EQ(set({"reset"}), "0");
  EXPECT_EQ(get({"can-stop"}), "0");
}

}  // namespace
}  // namespace zt::qnv::testing
