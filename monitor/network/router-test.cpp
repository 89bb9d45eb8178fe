// The router: default routes against a kernel table the test writes, the
// route lists' records and validation codes, their execution against golden
// files (testdata/router/NAME.settings in, NAME.lines out, the firewall's
// marking and classification lines among them), and what a later execution
// withdraws.
#include <gtest/gtest.h>

#include <climits>

#include "monitor/network/network-test-support.h"
#include "monitor/network/router-manager.h"

namespace zt::qnv::router {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using network::testing::expect_codes;
using network::testing::network_fixture;
using network::testing::read_file;
using network::testing::split_lines;
using lines_t = std::vector<std::string>;

// A main table as "/proc/net/route" shows it.
class fake_table : public route_table {
 public:
  // An unreadable table leaves the output untouched; a readable one without routes still has its
  // heading line, as in the kernel's file.
  bool read(std::string& out) override {
    if (!readable) return false;
    out = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" + text;
    return true;
  }
  // A default route: device, gateway as the kernel prints it, flags, metric.
  void add(const char* device, const char* gateway, const char* flags, int metric) {
    text += std::string(device) + "\t00000000\t" + gateway + "\t" + flags + "\t0\t0\t" + std::to_string(metric) +
            "\t00000000\t0\t0\t0\n";
  }
  std::string text;
  bool readable = true;
};

class router_test : public network_fixture {
 protected:
  // Both runners report into the same list, so an expectation also sees the order between the
  // router's commands and the firewall's.
  router_test() {
    router().set_route_table(&table);
    router().commands().observe([this](const std::string& l) { lines.push_back(l); }, false);
    units().firewall.commands().observe([this](const std::string& l) { lines.push_back(l); }, false);
  }
  // The fake table is a member and is destroyed before the base fixture, so the router must let go
  // of it here.
  ~router_test() override { router().set_route_table(nullptr); }

  manager& router() { return units().router; }
  data& lists() { return router().get_data(); }
  // Empties the list as it hands it over, so each expectation sees only the commands since the
  // last call.
  lines_t take() {
    lines_t out;
    out.swap(lines);
    return out;
  }
  void apply(const std::string& text) {
    apply_settings(text, [this](bool again) { router().update(again); });
  }
  // The interfaces a settings text registers, the router's QoS records for
  // them, the settings, and how the interfaces route.
  void load(const std::string& text) {
    // The order matters: QoS records are made for WAN interfaces already registered, and settings
    // for records that do not exist are ignored. How the interfaces route is applied last, on top
    // of the registrations.
    apply_registrations(text);
    router().setup_interfaces();
    apply(text);
    apply_interfaces(text);
  }

  fake_table table;
  lines_t lines;
};

// --- default routes ------------------------------------------------------------------

TEST_F(router_test, both_default_routes_on_one_interface_take_metrics_0_and_2_and_clear_1_and_3) {
  apply("router-conf d=0;e=1;g=0.0.0.0\nrouter-conf-1 d=0;e=1;g=0.0.0.0\n");
  set_route(0, true, "192.168.1.254");
  // Metrics 1 and 3 are the ones kept free after each route, so a default route found there must
  // be deleted. Nothing is at 0 and 2 yet, and the expected lines show that a missing route is
  // still preceded by a deletion of its metric.
  table.add("eth0", "FE01A8C0", "0003", 1);
  table.add("eth0", "0100000A", "0003", 3);
  router().execute_default_route();
  EXPECT_EQ(take(), (lines_t{"route del default metric 0", "route add default gw 192.168.1.254 metric 0 dev eth0",
                             "route del default metric 1", "route del default metric 2",
                             "route add default gw 192.168.1.254 metric 2 dev eth0", "route del default metric 3"}));

  // The kernel has them now: nothing runs.
  table.text.clear();
  // Now the table shows just what the settings ask for and nothing at metrics 1 and 3, so neither
  // an addition nor a deletion is due.
  table.add("eth0", "FE01A8C0", "0003", 0);
  table.add("eth0", "FE01A8C0", "0003", 2);
  router().execute_default_route();
  EXPECT_EQ(take(), lines_t{});

  // A new gateway replaces the route; a table that cannot be read replaces
  // it every time.
  set_route(0, true, "192.168.1.253");
  // With no table to compare with, the deletions run for all four metrics, including the two that
  // should be free.
  table.readable = false;
  router().execute_default_route();
  EXPECT_EQ(take(), (lines_t{"route del default metric 0", "route add default gw 192.168.1.253 metric 0 dev eth0",
                             "route del default metric 1", "route del default metric 2",
                             "route add default gw 192.168.1.253 metric 2 dev eth0", "route del default metric 3"}));
}

TEST_F(router_test, default_routes_by_device_without_a_peer_and_without_an_interface) {
  // Each case is a stored record, the state of interface 0, and what the kernel holds at metric 0.
  // A null kernel gateway means a readable table without a default route, not one that cannot be
  // read. Id 50 stands for no interface, so only the record's own next hop counts there.
  struct {
    const char* record;
    bool up;
    const char* peer;
    bool by_device;
    const char* kernel_gateway;  // the route of metric 0 the kernel has, or null
    const char* kernel_flags;
    lines_t expected;
  } cases[] = {
      {"d=0;e=1", true, nullptr, true, nullptr, nullptr, {"route del default metric 0", "route add default dev eth0 metric 0"}},
      // Unchanged: the kernel shows a device route's gateway as 0.0.0.0.
      {"d=0;e=1", true, nullptr, true, "00000000", "0001", {}},
      {"d=0;e=1", true, nullptr, false, "FE01A8C0", "0003", {"route del default metric 0"}},
      {"d=0;e=1", false, "192.168.1.254", false, "FE01A8C0", "0003", {"route del default metric 0"}},
      {"d=50;e=1;g=0.0.0.0", true, nullptr, false, "FE01A8C0", "0003", {"route del default metric 0"}},
      {"d=50;e=1;g=10.0.0.1", true, nullptr, false, nullptr, nullptr,
       {"route del default metric 0", "route add default gw 10.0.0.1 metric 0"}},
      // A next hop alone is on whichever device the kernel chose.
      {"d=50;e=1;g=10.0.0.1", true, nullptr, false, "0100000A", "0003", {}},
      {"d=50;e=0;g=10.0.0.1", true, nullptr, false, "0100000A", "0003", {"route del default metric 0"}},
      // No such interface (the DSL default is never registered).
      {"d=40;e=1", true, nullptr, false, "0100000A", "0003", {"route del default metric 0"}},
  };
  // Route 1 is disabled and the table never shows metric 2 or 3, so all the expected lines belong
  // to route 0.
  for (const auto& c : cases) {
    // Each case goes through the store and update, so the device and the enabled flag left by the
    // case before are overwritten.
    store().get("router-conf")->set(c.record);
    router().update(true);
    set_route(0, c.up, c.peer, c.by_device);
    table.text.clear();
    if (c.kernel_gateway != nullptr) table.add("eth0", c.kernel_gateway, c.kernel_flags, 0);
    router().execute_default_route();
    EXPECT_EQ(take(), c.expected) << c.record << " up " << c.up;
  }
  EXPECT_EQ(router().GetDefaultRoute(2), nullptr);
}

TEST_F(router_test, a_stored_interface_7_reads_as_disabled_on_the_product_lines_interface) {
  // The record says enabled, yet the route must come out disabled: id 7 overrides the flag along
  // with the interface.
  store().get("router-conf")->set("d=7;e=1;g=10.0.0.1");
  router().update(true);
  DefaultRoute& route = *router().GetDefaultRoute(0);
  EXPECT_FALSE(route.enabled);
  EXPECT_EQ(route.iface, interface::IFACE_WLS);
  FactoryConfig::Parser corvath;
  corvath.product_code = 3000;
  // Both fields are first set to something else, so the checks below can only pass if Update wrote
  // them.
  route.enabled = true;
  route.iface = interface::IFACE_IPSEC;
  // Called on the route directly, because the router's own update would pass the unit's factory
  // configuration and not this one.
  route.Update(corvath);
  EXPECT_EQ(route.iface, interface::IFACE_DSL);
  EXPECT_FALSE(route.enabled);
  router().finalise();
  // The next hop survives although the interface id did not. The DSL interface is not registered
  // here, but a disabled route is not moved by the validation inside finalise, so 40 is what gets
  // stored.
  EXPECT_EQ(std::string(store().get("router-conf")->peek()), "d=40;e=0;g=10.0.0.1");
}

TEST_F(router_test, a_default_route_whose_interface_has_gone_moves_to_the_first_active_wan) {
  // The cellular link is not registered on this unit; the WAN is.
  store().get("router-conf")->set("d=1;e=1");
  // A second route with a different id and disabled, to show that validation leaves such a route
  // alone; it also prints no warning, as the single line expected below proves.
  store().get("router-conf-1")->set("d=3;e=0");
  router().update(true);
  CaptureStdout();
  // finalise validates before it writes, so the stored record already carries the new id 5 in
  // place of 1.
  router().finalise();
  EXPECT_EQ(GetCapturedStdout(), "ROUTER: warning: changing default route to WAN\n");
  EXPECT_EQ(std::string(store().get("router-conf")->peek()), "d=5;e=1;g=0.0.0.0");
  EXPECT_EQ(std::string(store().get("router-conf-1")->peek()), "d=3;e=0;g=0.0.0.0") << "a disabled route stays";

  // No active WAN interface: the route keeps its interface.
  registry().set_active(interface::IFACE_WAN, false);
  store().get("router-conf")->set("d=1;e=1");
  router().update(true);
  CaptureStdout();
  // Nothing can take over, so the result must be false and no warning may appear, even though the
  // route's own interface is still missing.
  EXPECT_FALSE(router().validate_interfaces());
  EXPECT_EQ(GetCapturedStdout(), "");
}

// --- the lists' entries ------------------------------------------------------------

TEST_F(router_test, entries_validate_with_their_codes) {
  expect_codes<static_route>(store(), "static route",
                             {
                                 {"t=192.168.1.77;n=255.255.255.0;i=0", 0, 0},
                                 {"t=10.0.0.0;n=255.255.255.253;i=0", 1, 0},
                                 {"t=10.0.0.0;n=255.0.255.0;i=0", 1, 0},
                                 {"t=0.0.0.0;n=255.255.255.0;i=0", 2, 0},
                                 {"t=10.0.0.0;n=255.0.0.0;i=50", 3, 0},
                                 {"t=10.0.0.0;n=255.0.0.0;i=50;g=192.168.1.1", 0, 0},
                             });
  // An entry of its own, outside the router's lists, to look at what validation and reading change
  // in the fields and not only at the code.
  static_route reduced(store(), 200);
  reduced.element.set("t=192.168.1.77;n=255.255.255.0;i=0;m=-4");
  reduced.update();
  EXPECT_EQ(reduced.validate(), 0);
  EXPECT_EQ(reduced.target.get_address_str(), "192.168.1.0");
  EXPECT_EQ(reduced.metric, 0) << "a negative metric is stored as 0";

  // Bits 100 are 64, 32 and 4. With protocol 1 the port bit 64 is dropped, so port 70000 is never
  // judged and 36 remains with code 0; with protocol 6 the same port in bits 68 gives code 5.
  // Chain 1 is refused before any trimming, so its bits stay at 8.
  expect_codes<policy_route>(store(), "policy route",
                             {
                                 {"r=1;a=8;e=10.0.0.1;p=0", 1, 8},
                                 {"r=2;a=15;b=0;c=5;d=6;e=10.0.0.1;p=0", 0, 12},
                                 {"r=2;a=3;p=0", 7, 0},
                                 {"r=0;a=3;c=5;p=0", 0, 1},
                                 {"r=0;a=8;e=0.0.0.0;p=0", 2, 8},
                                 {"r=0;a=20;d=17;g=0;p=0", 3, 20},
                                 {"r=0;a=32;p=0", 4, 32},
                                 {"r=0;a=68;d=6;k=70000;p=0", 5, 68},
                                 {"r=0;a=100;d=1;k=70000;i=10.0.0.1;p=0", 0, 36},
                                 {"r=0;a=8;e=10.0.0.1;p=50", 6, 8},
                                 {"r=0;a=8;e=10.0.0.1;p=50;q=10.1.1.1", 0, 8},
                             });
  // Bits 3 name interfaces only: code 5, with the input bit gone and 2 left. Bits 64 with protocol
  // 1 lose their port bit and end at 0 with the same code, while with protocol 6 the reversed port
  // range 2 to 1 gives code 4.
  expect_codes<qos_route>(store(), "QoS route",
                          {
                              {"a=3;b=0;c=5", 5, 2},
                              {"a=6;c=5;d=6", 0, 6},
                              {"a=8;e=0.0.0.0", 1, 8},
                              {"a=16;d=17;g=-1", 2, 16},
                              {"a=32;i=x", 3, 32},
                              {"a=64;d=6;k=2;l=1", 4, 64},
                              {"a=64;d=1;k=2;l=1", 5, 0},
                          });
}

TEST_F(router_test, qos_records_exist_per_wan_interface_and_keys_beyond_them_are_ignored) {
  // A second WAN interface beside the fixture's own, so that there are two records. The new one
  // takes position 0, and with it the letter a, as the checks show.
  registry().register_interface(interface::IFACE_WLS, "WLS", "ppp0", interface::CLASS_WAN, false);
  router().setup_interfaces();
  apply("qos-state a=1;b=1;c=1;\nqos-rate a=512;b=2048;c=9;z=1\n");
  ASSERT_EQ(lists().qos_count(), 2);
  EXPECT_EQ(lists().qos(0).iface, interface::IFACE_WLS);
  EXPECT_EQ(lists().qos(1).rate, 2048);
  // Writing goes by the records and not by the text read, so the letters c and z are gone from the
  // store afterwards.
  router().finalise();
  EXPECT_EQ(std::string(store().get("qos-state")->peek()), "a=1;b=1;");
  EXPECT_EQ(std::string(store().get("qos-rate")->peek()), "a=512;b=2048;");
}

// The QoS records' odd texts: numbers as signed decimal held to an int,
// text that is none as 0; the state written 1 or 0.
TEST_F(router_test, qos_records_read_odd_texts_as_numbers) {
  router().setup_interfaces();
  // One WAN interface, so only the letter a has a record; the b=1 in the settings below must leave
  // no trace when they are written back.
  ASSERT_EQ(lists().qos_count(), 1);
  struct {
    const char* text;
    bool enabled;
    // The same text is read as state and as rate. A state is on for a number other than 0, so -1
    // counts as on; a rate out of range is held at the int's nearest end, and "12k" is read up to
    // the letter.
    int rate;
  } cases[] = {{"-1", true, -1},         {"", false, 0},   {" 7", true, 7}, {"99999999999", true, INT_MAX},
               {"-99999999999", true, INT_MIN}, {"x", false, 0}, {"12k", true, 12}, {"+3", true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    apply(std::string("qos-state a=") + c.text + ";b=1\nqos-rate a=" + c.text + "\n");
    EXPECT_EQ(lists().qos(0).enabled, c.enabled);
    EXPECT_EQ(lists().qos(0).rate, c.rate);
    router().finalise();
    EXPECT_EQ(std::string(store().get("qos-state")->peek()), std::string("a=") + (c.enabled ? "1;" : "0;"));
    // The rate is written back as the number kept, negative ones too; it is the execution that
    // builds no queues for a rate of 0 or less.
    EXPECT_EQ(std::string(store().get("qos-rate")->peek()), "a=" + std::to_string(c.rate) + ";");
  }
}

// --- execution against golden files ------------------------------------------------

class router_golden : public router_test, public ::testing::WithParamInterface<const char*> {};

// The settings file gives registrations, records and link states, then one full execution runs.
// The golden file thus fixes the commands of the router and the firewall in their order.
TEST_P(router_golden, an_execution_gives_the_lines_of_its_golden_file) {
  std::string name = GetParam();
  load(read_file(std::string(ZT_TESTDATA) + "/router/" + name + ".settings"));
  CaptureStdout();
  router().execute_routes();
  std::string said = GetCapturedStdout();
  // What was printed is added as one last line without its final newline, so a warning that
  // appears or vanishes breaks the comparison as well.
  if (!said.empty()) lines.push_back("# said: " + said.substr(0, said.size() - 1));
  expect_golden("router/" + name + ".lines", lines);
}

INSTANTIATE_TEST_SUITE_P(cases, router_golden, ::testing::Values("static-routes", "policy-routes", "qos"));

// --- what later executions withdraw ------------------------------------------------

TEST_F(router_test, a_static_route_is_withdrawn_with_the_metric_it_was_installed_with) {
  // Route 0 goes out on interface 5 and takes that interface's peer as next hop, since its own
  // gateway is zero. Route 1 has no interface (50) and relies on its own next hop.
  load("static-route-entries 2\n"
       "static-route-0 v=1;e=1;t=10.5.0.0;n=255.255.0.0;m=3;i=5;g=0.0.0.0\n"
       "static-route-1 v=1;e=1;t=10.6.0.1;n=255.255.255.255;m=1;i=50;g=192.168.1.9\n"
       "@route 5 up 198.51.100.1\n");
  router().execute_routes();
  // Drops the first execution's lines; only what changes from here on is under test.
  take();
  // Only the metric changed: the new route goes in, the old one out.
  lists().static_routes[0]->metric = 7;
  router().execute_routes();
  // The host route did not change and is still added again, as each execution repeats its
  // additions. The deletion carries metric 3 from the record, although the entry already says 7.
  EXPECT_EQ(take(), (lines_t{"/sbin/route add -net 10.5.0.0 netmask 255.255.0.0 gw 198.51.100.1 dev xxxx metric 7",
                             "/sbin/route add -host 10.6.0.1 gw 192.168.1.9 metric 1",
                             "/sbin/route del -net 10.5.0.0 netmask 255.255.0.0 gw 198.51.100.1 dev xxxx metric 3",
                             "/bin/tc qdisc del dev xxxx root", "/bin/ip route flush cache"}));
  // Still two records: the one with metric 3 was erased as the one with metric 7 came in.
  EXPECT_EQ(lists().applied_static.size(), 2u);
  // Its interface goes down: withdrawn with the metric it has in the kernel.
  set_route(5, false, "198.51.100.1");
  router().execute_routes();
  // Only the route through interface 5 goes; the host route does not depend on it. The queue line
  // still runs for the interface, because that step does not look at the link.
  EXPECT_EQ(take(), (lines_t{"/sbin/route add -host 10.6.0.1 gw 192.168.1.9 metric 1",
                             "/sbin/route del -net 10.5.0.0 netmask 255.255.0.0 gw 198.51.100.1 dev xxxx metric 7",
                             "/bin/tc qdisc del dev xxxx root", "/bin/ip route flush cache"}));
  EXPECT_EQ(lists().applied_static.size(), 1u);
}

TEST_F(router_test, a_policy_table_is_withdrawn_when_no_route_uses_it_and_reused_later) {
  // Two entries with different ways out, so each needs a table of its own; they get 1 and 2 in
  // list order.
  load("policy-route-entries 2\n"
       "policy-route-0 a=8;e=192.168.1.0;f=24;o=1;z=1;p=5;r=0\n"
       "policy-route-1 a=8;e=192.168.2.0;f=24;o=1;z=1;p=0;r=0\n"
       "@route 5 up 198.51.100.1\n"
       "@route 0 up 192.168.1.254\n");
  router().execute_routes();
  EXPECT_EQ(lists().policy_routes[0]->table, 1);
  EXPECT_EQ(lists().policy_routes[1]->table, 2);
  take();
  set_route(5, false, "198.51.100.1");
  router().execute_routes();
  lines_t got = take();
  EXPECT_EQ(lists().policy_routes[0]->table, 0);
  // Table 1 appears as mark 0x10000 and as kernel table 201; the rule and the route in the table
  // must both be withdrawn.
  EXPECT_NE(std::find(got.begin(), got.end(), "/bin/ip rule del fwmark 0x10000/0xfff0000 pref 201 table 201"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "/bin/ip route del default via 198.51.100.1 table 201"), got.end());
  // The space in the search text matters: the rule's deletion has a slash after the mark and is
  // allowed, while a line that has the mark followed by a space would still be marking packets.
  for (const auto& l : got) EXPECT_EQ(l.find("0x10000 "), std::string::npos) << "no mark for a route without a table: " << l;
  // Back up: the smallest free table again.
  set_route(5, true, "198.51.100.1");
  router().execute_routes();
  // The other route holds table 2 throughout, so 1 is the smallest free number again.
  EXPECT_EQ(lists().policy_routes[0]->table, 1);
}

TEST_F(router_test, past_4095_policy_tables_an_entry_is_skipped_with_a_warning) {
  load("policy-route-entries 1\npolicy-route-0 a=8;e=192.168.1.0;f=24;o=1;z=1;p=5;r=0\n@route 5 up 198.51.100.1\n");
  // Takes up every number with records whose device matches no entry, so the search runs past 4095
  // and none of them can be shared.
  for (int n = 1; n <= LAST_POLICY_TABLE; ++n) {
    policy_route_data r;
    r.device = "other";
    r.table = n;
    lists().applied_policy.push_back(r);
  }
  CaptureStdout();
  router().execute_routes();
  EXPECT_EQ(GetCapturedStdout(), "ROUTER: warning: exceeded the policy route cache\n");
  EXPECT_EQ(lists().policy_routes[0]->table, 0);
  // The unused records are swept in the same execution, but only after the entry was turned away;
  // it could get table 1 the next time.
  EXPECT_TRUE(lists().applied_policy.empty()) << "the tables nobody uses are withdrawn";
}

}  // namespace
}  // namespace zt::qnv::router
