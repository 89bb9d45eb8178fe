// The firewall's settings: records read and written (two keys d, malformed
// text), the validation codes of every entry type, the pair table and the
// packet filters built from the registry, service accesses' records, and
// the correction of entries whose interfaces have gone.
#include <gtest/gtest.h>

#include "monitor/network/firewall-manager.h"
#include "monitor/network/mac-address.h"
#include "monitor/network/network-test-support.h"

namespace zt::qnv::firewall {
namespace {

using network::testing::expect_codes;
using network::testing::network_fixture;

// Drives the firewall manager through its stored records: a test sets the text, has the settings
// parsed, and then checks either the fields or the text that finalise() writes back. Both
// directions matter, because a key that is read under one letter and written under another would
// otherwise go unnoticed.
class firewall_settings : public network_fixture {
 protected:
  // The rules are built, never run.
  firewall_settings() {
    firewall().commands().observe([](const std::string&) {}, false);
  }
  manager& firewall() { return units().firewall; }
  data& settings() { return firewall().get_data(); }
  std::string value(const char* key) { return store().get(key)->peek(); }
  void apply(const std::string& text) {
    apply_settings(text, [this](bool again) { firewall().update(again); });
  }
};

TEST_F(firewall_settings, a_custom_nat_record_holds_the_protocol_and_the_drop_flag_as_two_keys_d) {
  apply(
      "custom-nat-entries 2\n"
      "custom-nat-0 a=4;b=0;c=0;d=6;m=;e=;f=-1;g=-1;h=-1;i=;j=-1;k=-1;l=-1;o=1;z=1;q=1;x=0;p=50;r=10.0.0.9;s=;t=80;"
      "u=-1;d=1\n"
      "port-fwd-entries 1\n"
      "port-fwd-0 a=4;d=17;o=1;z=1;p=10.0.0.5;d=6\n");
  // The first d=6 is the protocol and the last d=1 the drop flag, so the position of a repeated
  // key decides which field it fills. Reading the last d into both would give protocol 1.
  custom_nat& nat = *settings().custom_nats[0];
  EXPECT_EQ(nat.match.protocol, 6);
  EXPECT_TRUE(nat.drop);
  EXPECT_EQ(nat.first_address.get_address_str(), "10.0.0.9");
  EXPECT_FALSE(nat.last_address.is_valid());
  // A port forward has only one field lettered d, so its later d=6 is left over and the protocol
  // stays 17.
  EXPECT_EQ(settings().port_forwards[0]->match.protocol, 17);

  firewall().finalise();
  // Addresses that were empty in the record are written as 0.0.0.0. Everything else comes back in
  // the same order, with both keys d in their places, so the written text can be parsed again with
  // the same meaning.
  EXPECT_EQ(value("custom-nat-0"),
            "a=4;b=0;c=0;d=6;m=;e=0.0.0.0;f=-1;g=-1;h=-1;i=0.0.0.0;j=-1;k=-1;l=-1;o=1;z=1;q=1;x=0;p=50;r=10.0.0.9;"
            "s=0.0.0.0;t=80;u=-1;d=1");
  // The short input record is written out in full: keys it did not have appear with their
  // defaults, such as k=-1, and the surplus d=6 is gone.
  EXPECT_EQ(value("port-fwd-0"),
            "a=4;b=0;c=0;d=17;m=;e=0.0.0.0;f=-1;g=-1;h=-1;i=0.0.0.0;j=-1;k=-1;l=-1;o=1;z=1;p=10.0.0.5;q=-1;r=-1");
}

TEST_F(firewall_settings, malformed_records_parse_as_far_as_they_go_and_names_are_never_looked_up) {
  apply(
      "custom-filter-entries 2\n"
      "custom-filter-0 o=1;q=1;p=7;a=8;e=localhost;bogus\n"
      "custom-filter-1 o=1;a=x;e=10.0.0.1;q=2;;p=1\n"
      "pkt-filter-5 z=0;f=1;a=8080;h\n");
  custom_filter& first = *settings().custom_filters[0];
  // The items before the faulty ones must survive: o, q, p and a are all read although the address
  // is a host name and the last item has no value.
  EXPECT_EQ(first.chain, 1);
  EXPECT_EQ(first.action, 7);
  EXPECT_EQ(first.match.bits, 8);
  EXPECT_FALSE(first.match.source.is_valid()) << "a host name is no address";
  custom_filter& second = *settings().custom_filters[1];
  EXPECT_EQ(second.match.bits, 0) << "text that is no number reads as 0";
  EXPECT_EQ(second.chain, 2);
  EXPECT_EQ(second.action, 0) << "the walk ended at the empty item";
  // Interface filters come before the class filters, in id order. With ids 0, 2 and 5 registered,
  // index 2 is the WAN; the assertion on the id stops the test if that order changes.
  packet_filter& wan = *settings().filters[2];
  ASSERT_EQ(wan.id, 5);
  EXPECT_EQ(wan.policy.load(), 0);
  EXPECT_EQ(wan.web.load(), 1);
  EXPECT_EQ(wan.web_port.load(), 8080);
}

TEST_F(firewall_settings, the_pair_table_and_the_packet_filters_follow_the_registry) {
  // LAN-like: LAN 0 and Loopback 2; WAN: the cellular link 1 and the WAN 5.
  registry().register_interface(interface::IFACE_WLS, "WLS", "ppp0", interface::CLASS_WAN, false);
  // A GRE tunnel is neither LAN-like nor WAN, so it must add no pair and no filter of its own; the
  // class filter "pkt-filter-cls-4" stands for it.
  registry().register_interface(interface::IFACE_GRE, "GRE 1", "gre1", interface::CLASS_GRE, false);
  // The tables are built from the interfaces registered at this moment, so this has to come after
  // the registrations.
  firewall().setup_interfaces();
  ASSERT_EQ(settings().pair_count(), 4);
  std::vector<std::pair<int, int>> rows;
  for (int i = 0; i < settings().pair_count(); ++i) rows.emplace_back(settings().pair(i).lan_id, settings().pair(i).wan_id);
  // The LAN-like interface is the outer loop: 2 LAN-like times 2 WAN interfaces give four rows,
  // lettered a to d in the records below.
  EXPECT_EQ(rows, (std::vector<std::pair<int, int>>{{0, 1}, {0, 5}, {2, 1}, {2, 5}}));

  std::vector<std::string> filters;
  for (auto& f : settings().filters) filters.push_back(f->element.key() + std::string(":") + std::to_string(f->policy.load()));
  // The number after the colon is the default policy, read before any record is applied: 1 for
  // each interface and for the GRE class, 0 for the other two classes.
  EXPECT_EQ(filters, (std::vector<std::string>{"pkt-filter-0:1", "pkt-filter-1:1", "pkt-filter-2:1", "pkt-filter-5:1",
                                               "pkt-filter-cls-2:0", "pkt-filter-cls-3:0", "pkt-filter-cls-4:1"}));

  // With four pairs the letters end at d, so e and z name nothing. They must neither disturb the
  // other flags nor return when the record is written.
  apply("fw-napt-conf a=0;b=1;c=0;d=1;e=0;\nfw-block-conf a=1;b=0;z=0\n");
  EXPECT_EQ(settings().pair(0).napt.load(), 0);
  EXPECT_EQ(settings().pair(2).napt.load(), 0);
  EXPECT_EQ(settings().pair(1).block.load(), 0);
  // Row 3 is key d, which the blocking record does not have, so the default of 1 stands.
  EXPECT_EQ(settings().pair(3).block.load(), 1);
  firewall().finalise();
  EXPECT_EQ(value("fw-napt-conf"), "a=0;b=1;c=0;d=1;");
  EXPECT_EQ(value("fw-block-conf"), "a=1;b=0;c=1;d=1;");
  // No record was applied for this class, so this is the full set of defaults in writing order.
  EXPECT_EQ(value("pkt-filter-cls-2"), "z=0;b=0;c=1;d=0;e=1;f=0;a=80;w=0;h=443;g=0;j=23;m=0;n=22;i=0;s=0;k=161");
  EXPECT_EQ(value("fw-conntrack-conf"), "a=0;b=0;c=0;d=0;e=0;");
  EXPECT_EQ(value("fw-mac-filter-policy-conf"), "a=0;b=0");
}

TEST_F(firewall_settings, service_accesses_have_a_row_per_wan_interface_and_five_class_flags) {
  service_access routing(store(), "Routing");
  service_access lonely(store(), "Lonely");
  // Registration comes before setup_interfaces(), which gives rows only to the accesses already in
  // the list.
  firewall().register_service_access(&routing);
  registry().register_interface(interface::IFACE_WLS, "WLS", "ppp0", interface::CLASS_WAN, false);
  firewall().setup_interfaces();
  // Letters are the WAN rows in id order, so a is interface 1 and b interface 5; digits are the
  // class flags 0 to 4. The keys z and 9 belong to neither and are dropped on writing.
  store().get("fw-srvacs-Routing")->set("a=1;b=0;0=0;1=0;2=1;3=0;4=0;z=1;9=1");
  firewall().update(true);
  EXPECT_EQ(routing.wan_count(), 2);
  EXPECT_EQ(routing.wan_id(0), 1);
  EXPECT_EQ(routing.wan_id(1), 5);
  EXPECT_TRUE(routing.wan_allowed(0).load());
  EXPECT_FALSE(routing.wan_allowed(1).load());
  EXPECT_TRUE(routing.class_allowed(2).load());
  firewall().finalise();
  EXPECT_EQ(value("fw-srvacs-Routing"), "a=1;b=0;0=0;1=0;2=1;3=0;4=0;");

  // Built over a registry without WAN interfaces: the class keys alone.
  registry().delete_interface(interface::IFACE_WLS);
  registry().delete_interface(interface::IFACE_WAN);
  // This access was never registered, so the manager does not set it up, parse it or write it; the
  // test makes those calls itself. Without WAN interfaces no row takes a=1, and only 3=1 has an
  // effect.
  lonely.setup_interfaces(registry());
  store().get("fw-srvacs-Lonely")->set("a=1;3=1");
  lonely.update();
  lonely.finalise();
  EXPECT_EQ(value("fw-srvacs-Lonely"), "0=0;1=0;2=0;3=1;4=0;");
}

// The flag records of the pairs, the modules and a service access read any
// number but 0 as on, text that is none as off, and are written 1 or 0.
TEST_F(firewall_settings, flag_records_read_odd_texts_as_numbers_and_write_1_or_0) {
  service_access routing(store(), "Routing");
  firewall().register_service_access(&routing);
  registry().register_interface(interface::IFACE_WLS, "WLS", "ppp0", interface::CLASS_WAN, false);
  firewall().setup_interfaces();
  struct {
    const char* text;
    bool on;
  } cases[] = {{"1", true},  {"0", false},          {"-1", true}, {"", false},   {" 1", true},  {"4294967296", true},
               {"x", false}, {"0x1", false},        {"00", false}, {"+2", true}, {"1x", true}, {"-99999999999", true}};
  // The settings are kept from one case to the next, so the order of the cases counts: the empty
  // text follows "-1", which left the flags on, and proves that it switches them off instead of
  // leaving them alone. "4294967296" is 2 to the 32nd, which would read as 0 if it were cut to 32
  // bits. "0x1" is off because reading stops at the x, after the 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string item = std::string("a=") + c.text;
    store().get("fw-napt-conf")->set(item + ";b=0");
    store().get("fw-block-conf")->set(item + ";b=0");
    // Five modules use the letters a to e, so f=1 is surplus and must be missing from the text
    // written back.
    store().get("fw-conntrack-conf")->set(item + ";e=1;f=1");
    // The same text is tried on a WAN row (a) and on a class flag (4); 5 lies past the last class
    // and is ignored.
    store().get("fw-srvacs-Routing")->set(item + ";b=1;4=" + c.text + ";5=1");
    firewall().update(true);
    EXPECT_EQ(settings().pair(0).napt.load(), c.on ? 1 : 0);
    EXPECT_EQ(settings().pair(0).block.load(), c.on ? 1 : 0);
    EXPECT_EQ(settings().conntrack[0].load(), c.on ? 1 : 0);
    EXPECT_EQ(routing.wan_allowed(0).load(), c.on);
    EXPECT_EQ(routing.class_allowed(4).load(), c.on);
    firewall().finalise();
    const std::string on = c.on ? "1" : "0";
    // Keys c and d are never given, so those pairs keep their default of 1 through all the cases.
    EXPECT_EQ(value("fw-napt-conf"), "a=" + on + ";b=0;c=1;d=1;");
    EXPECT_EQ(value("fw-block-conf"), "a=" + on + ";b=0;c=1;d=1;");
    EXPECT_EQ(value("fw-conntrack-conf"), "a=" + on + ";b=0;c=0;d=0;e=1;");
    EXPECT_EQ(value("fw-srvacs-Routing"), "a=" + on + ";b=1;0=0;1=0;2=0;3=0;4=" + on + ";");
  }
}

TEST(mac_addresses, are_kept_in_canonical_form_and_bad_ones_left_alone) {
  struct {
    const char* text;
    bool valid;
    const char* after;
  } cases[] = {
      {"00:1A:2B:3C:4D:5E", true, "00:1a:2b:3c:4d:5e"},
      {"0:1:2:a:b:c", true, "00:01:02:0a:0b:0c"},
      {"00:1a:2b:3c:4d", false, "00:1a:2b:3c:4d"},
      {"00-1a-2b-3c-4d-5e", false, "00-1a-2b-3c-4d-5e"},
      {"$(reboot)", false, "$(reboot)"},
      {"", false, ""},
  };
  // The text is rewritten in place only when it is accepted: letters become lower case and single
  // digits are padded, so "0:1:2:a:b:c" becomes "00:01:02:0a:0b:0c". Rejected text must come back
  // unchanged.
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(services::validate_mac_address(text), c.valid) << c.text;
    EXPECT_EQ(text, c.after) << c.text;
  }
}

TEST_F(firewall_settings, every_entry_type_validates_with_its_codes) {
  // Each row is a record, the code expected and the match bits left afterwards. The bits add up:
  // 68 is 64 (destination port) plus 4 (protocol), and 76 adds 8 (source address). A range may not
  // end below its start, as in 80 to 79, and a port may not exceed 65535.
  expect_codes<port_forward>(store(), "port forward",
                             {
                                 {"a=68;d=6;k=80;p=10.0.0.5", 0, 68},
                                 {"a=68;d=17;k=5000;l=5010;p=10.0.0.5;q=6000;r=6010", 0, 68},
                                 {"a=4;d=1;k=-7;l=3;p=10.0.0.5", 0, 4},  // ICMP: the ports do not matter
                                 {"a=68;d=6;k=0;p=10.0.0.5", 1, 68},
                                 {"a=68;d=6;k=80;l=79;p=10.0.0.5", 1, 68},
                                 {"a=76;d=6;k=80;e=0.0.0.0;p=10.0.0.5", 2, 76},
                                 {"a=68;d=6;k=80;p=0.0.0.0", 3, 68},
                                 {"a=68;d=6;k=80;p=10.0.0.5;q=70000", 4, 68},
                                 {"a=68;d=6;k=80;p=10.0.0.5;q=90;r=89", 4, 68},
                             });
  // Validation also clears bits that cannot apply: with q=1 the 7 loses the output bit 2 and
  // becomes 5, with q=2 it loses the input bit 1 and becomes 6. For ICMP, 84 loses both port bits,
  // 16 and 64, and leaves 4. A port match without the protocol bit is refused with code 5.
  expect_codes<custom_filter>(store(), "custom filter",
                              {
                                  {"q=1;a=7;b=0;c=5;d=6", 0, 5},  // to the unit: no output interface
                                  {"q=2;a=7;b=0;c=5;d=6", 0, 6},  // from the unit: no input interface
                                  {"q=0;a=84;d=1;g=5", 0, 4},     // ICMP loses its ports
                                  {"q=0;a=16;d=1;g=5", 5, 0},
                                  {"q=0;a=8;e=0.0.0.0", 1, 8},
                                  {"q=0;a=20;d=6;g=70000", 2, 20},
                                  {"q=0;a=32;i=garbage", 3, 32},
                                  {"q=0;a=68;d=17;k=9;l=8", 4, 68},
                              });
  // With q=1 and x=2 the input bit is cleared even when validation then fails: 33 becomes 32, and
  // in the last row 1 becomes 0 along with code 7. With q=0, p=50 needs a valid address in r,
  // while p=5 passes without one.
  expect_codes<custom_nat>(store(), "custom NAT",
                           {
                               {"q=0;a=8;e=10.0.0.0;f=24;p=50;r=1.2.3.4", 0, 8},
                               {"q=1;x=1;a=1;p=50;r=1.2.3.4", 1, 1},
                               {"q=1;x=2;a=33;i=1.2.3.4;p=50;r=10.0.0.2", 0, 32},
                               {"q=0;a=8;e=0.0.0.0;p=50;r=1.2.3.4", 2, 8},
                               {"q=0;a=20;d=6;g=0;p=50;r=1.2.3.4", 3, 20},
                               {"q=0;a=32;p=50;r=1.2.3.4", 4, 32},
                               {"q=0;a=68;d=6;k=80;l=1;p=50;r=1.2.3.4", 5, 68},
                               {"q=0;a=4;d=6;p=50;r=0.0.0.0", 6, 4},
                               {"q=0;a=4;d=6;p=5", 0, 4},
                               {"q=1;x=2;a=1;p=5", 7, 0},
                           });
  mac_filter mac(store(), 100);
  // The 129 is 128 for the MAC address plus 1 for the input interface. The validation below also
  // puts the address into canonical form, which the rules are to use.
  mac.element.set("a=129;m=00:1A:2B:3C:4D:5E;p=1");
  mac.update();
  EXPECT_EQ(mac.validate(), 0);
  EXPECT_EQ(mac.match.mac, "00:1a:2b:3c:4d:5e");
  mac.element.set("a=129;m=not-a-mac;o=1");
  mac.update();
  EXPECT_EQ(mac.validate(), 1);
  // The record had switched the entry on with o=1; a failed validation takes it out of use, so a
  // bad address does not stay active.
  EXPECT_FALSE(mac.in_use);
  mac_filter fresh(store(), 101);
  EXPECT_EQ(fresh.match.bits, MATCH_INPUT) << "a new MAC filter matches what arrives on the LAN";
}

TEST_F(firewall_settings, entries_naming_interfaces_that_have_gone_are_taken_out_of_use_at_start) {
  // No interface has id 9, and bit 1 makes the entry match on it, so entries 2 and 3 must go.
  // Entry 0 names the registered WAN 5 and stays.
  const char* gone = "a=1;b=9;d=6;k=80;o=1;z=1;p=10.0.0.5";
  apply(std::string("port-fwd-entries 4\n") +
        "port-fwd-0 a=1;b=5;d=6;k=80;o=1;z=1;p=10.0.0.5\n"
        "port-fwd-1 a=0;b=9;o=1;p=10.0.0.5\n"  // bit 1 clear: its interface is not looked at
        "port-fwd-2 " + gone + "\n"
        "port-fwd-3 " + gone + "\n"
        "custom-filter-entries 1\n"
        "custom-filter-0 a=2;c=12;o=1\n"
        "custom-nat-entries 2\n"
        "custom-nat-0 a=4;p=9;o=1;r=1.2.3.4\n"
        "custom-nat-1 a=4;p=51;o=1;r=1.2.3.4\n");
  // Out of use before the last one: it is examined all the same.
  settings().port_forwards[2]->in_use = false;
  // Starting checks the interfaces and writes the result, so the stored counts can be compared
  // below without a call of finalise().
  firewall().start();
  // The corrected records are written back at once, without the entries
  // taken out of use.
  auto& pf = settings().port_forwards;
  ASSERT_EQ(pf.size(), 2);
  EXPECT_EQ(pf[0]->match.input, interface::IFACE_WAN);
  // This is the old entry 1: it keeps the unknown id 9 because its match bits do not use it. The
  // entries left keep their order and are counted anew from 0.
  EXPECT_EQ(pf[1]->match.input, 9);
  EXPECT_EQ(settings().custom_filters.size(), 0);
  ASSERT_EQ(settings().custom_nats.size(), 1);
  EXPECT_EQ(settings().custom_nats[0]->translation_interface, 51) << "ids from 50 up are always accepted";
  EXPECT_EQ(value("port-fwd-entries"), "2");
  EXPECT_EQ(value("custom-filter-entries"), "0");
  EXPECT_EQ(value("custom-nat-entries"), "1");
}

}  // namespace
}  // namespace zt::qnv::firewall
