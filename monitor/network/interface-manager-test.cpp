// The registry's records, look-ups and evaluation over a kernel the test
// sets: the events each change queues and the "NET: " line, counters, trigger
// and information files, owners' own events, the settings record, the
// resolver file and the Loopback's address tracking.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "monitor/network/registry-fixture.h"
#include "platform/testing/temp-root.h"

namespace zt::qnv::interface::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using events_t = std::vector<std::pair<std::string, std::string>>;
using device = fake_kernel::device;
using E = event_record;

constexpr std::uint32_t MASK24 = ip(255, 255, 255, 0);

// Works with one interface, the LAN on eth0, so an expected list holds nothing for the Loopback:
// evaluate_interface returns at once for an inactive record. The tests rely on events() emptying
// the queue, so what it returns is what has gathered since the last call, one entry per check()
// that found a change.
class registry_events : public registry_fixture {
 protected:
  registry_events() {
    // Only the LAN is asked of the kernel; the Loopback is left alone.
    registry().set_active(IFACE_LOOPBACK, false);
  }
};

TEST_F(registry_events, each_change_is_queued_once_with_its_letters_and_logged) {
  zt::platform::testing::datagram_sink collector("/tmp/monitor-log");
  // queue_event puts the event in the queue first and writes its line only when the net bit is on,
  // so without this mask the lists would still match but the sink would receive nothing.
  log::set_mask(1u << log::net);

  // The fields run present, flags, address, peer address, netmask, counters. A fresh record holds
  // link 0 and zero addresses, so against this reading only the netmask differs and "M" stands
  // alone.
  kernel.set("eth0", device{true, 0, 0, 0, MASK24, {}});
  registry().check();
  EXPECT_EQ(events(), (events_t{{"LAN", "M"}}));
  EXPECT_EQ(collector.receive().value_or(""), "NET: interface LAN: events M down\n");

  // Up with a new address, the netmask as it was.
  kernel.set("eth0", device{true, fake_kernel::UP, ip(10, 1, 0, 2), 0, MASK24, {}});
  registry().check();
  EXPECT_EQ(events(), (events_t{{"LAN", "SA"}}));
  EXPECT_EQ(collector.receive().value_or(""), "NET: interface LAN: events SA up\n");

  // Nothing changed: nothing queued.
  registry().check();
  EXPECT_TRUE(events().empty());

  // Running without up, or up without running, is no link.
  kernel.set("eth0", device{true, 0x01, ip(10, 1, 0, 2), 0, MASK24, {}});
  // One of the two link flags is not enough: the masked value must equal LINK_FLAGS in full. The
  // link therefore goes from 1 to 0, and with address and netmask as before only "S" is raised.
  registry().check();
  EXPECT_EQ(events(), (events_t{{"LAN", "S"}}));

  // A device that is gone reads as down with no address.
  kernel.set("eth0", device{false, 0, 0, 0, 0, {}});
  registry().check();
  EXPECT_EQ(events(), (events_t{{"LAN", "AM"}}));
  EXPECT_EQ(lan().current_address.get_address_str(), "0.0.0.0");

  // Without a socket nothing is read, nothing changes.
  kernel.set("eth0", device{true, fake_kernel::UP, ip(10, 1, 0, 9), 0, MASK24, {}});
  // The kernel now holds values that would raise "SAM". When begin() fails, evaluate_interface
  // leaves before evaluate_device, so the record keeps its last state instead of reading as down.
  kernel.socket_fails(true);
  registry().check();
  EXPECT_TRUE(events().empty());
}

TEST_F(registry_events, counters_follow_the_kernel_and_start_again_with_the_link) {
  device d{true, fake_kernel::UP, ip(10, 1, 0, 2), 0, MASK24, {1000, 10, 2000, 20}};
  kernel.set("eth0", d);
  registry().check();
  // The look-up refreshes the counters of the record it returns, which is why the figures can be
  // checked here without a call to UpdateCounters().
  ASSERT_EQ(registry().find_and_update_interface("LAN", false), &lan());
  EXPECT_EQ(lan().rx_bytes.Get(), 1000u);
  EXPECT_EQ(lan().rx_packets.Get(), 10u);
  EXPECT_EQ(lan().tx_bytes.Get(), 2000u);
  EXPECT_EQ(lan().tx_packets.Get(), 20u);
  d.counters = {1500, 15, 2600, 26};
  kernel.set("eth0", d);
  lan().UpdateCounters();
  EXPECT_EQ(lan().rx_bytes.Get(), 1500u);
  EXPECT_EQ(lan().tx_packets.Get(), 26u);

  // Down: the totals are zeroed, and a reading while down changes nothing.
  d.flags = 0;
  kernel.set("eth0", d);
  registry().check();
  // Two checks ran since the queue was last emptied: the first saw the device come up with address
  // and netmask, the second saw only the flags go. That "S" is also what makes evaluate_interface
  // clear the counters.
  EXPECT_EQ(events(), (events_t{{"LAN", "SAM"}, {"LAN", "S"}}));
  EXPECT_EQ(lan().rx_bytes.Get(), 0u);
  d.counters = {1700, 17, 2700, 27};
  kernel.set("eth0", d);
  lan().UpdateCounters();
  EXPECT_EQ(lan().rx_bytes.Get(), 0u);
  EXPECT_EQ(lan().tx_packets.Get(), 0u);

  // Up again: the kernel's readings from nothing.
  d.flags = fake_kernel::UP;
  kernel.set("eth0", d);
  registry().check();
  // The readings taken before the drop play no part any more: the total becomes the full 1700, not
  // the 200 gained since 1500.
  lan().UpdateCounters();
  EXPECT_EQ(lan().rx_bytes.Get(), 1700u);
  EXPECT_EQ(lan().tx_bytes.Get(), 2700u);
}

TEST_F(registry_events, a_dhcp_lease_comes_with_the_trigger_and_reaches_the_resolver_file) {
  auto& settings = s->get_datastore();
  settings.set_domain("site.example");
  settings.set_primary_dns(zlb::tcpip::address(ip(192, 0, 2, 53), 0));
  lan().applied_mode = MODE_DHCP;
  lan().use_dns = true;
  kernel.set("eth0", device{true, fake_kernel::UP, ip(10, 2, 0, 51), 0, MASK24, {}});
  // With no information file yet, read_dhcp_info finds nothing to open and adds no event, so the
  // first evaluation gives only what the kernel reading changed.
  registry().check();
  EXPECT_EQ(events(), (events_t{{"LAN", "SAM"}}));

  // The client's up script leaves the trigger after writing the file.
  root.write("/etc/config/dhcpcd-eth0.info",
             "IPADDR=10.2.0.51\nNETMASK=255.255.255.0\nGATEWAY=10.2.0.1\nDOMAIN=plant.example\n"
             "DNS=10.2.0.1,10.2.0.2\n");
  // The kernel reading is the same as before, so without the trigger nothing would be raised and
  // the information file would stay unread. Removing the trigger raises "E", and that alone leads
  // evaluate_interface to read_dhcp_info.
  root.write("/tmp/ifev.eth0", "1\n");
  pid_t forwarder = start_daemon();
  // The process number must be in place before check(), because the same call both stores the
  // lease and rebuilds the resolver file, after which the forwarder is signalled.
  root.write("/var/run/dnsmasq.pid", std::to_string(forwarder) + "\n");
  registry().check();
  // "G" comes from the GATEWAY line and "E" from the trigger. The DNS and DOMAIN lines have no
  // letter; they only ask for the resolver file to be rebuilt.
  EXPECT_EQ(events(), (events_t{{"LAN", "GE"}}));
  // The trigger is used up by the evaluation that saw it; if it stayed, each later check would
  // raise "E" again.
  EXPECT_FALSE(fs::exists(root("/tmp/ifev.eth0")));
  EXPECT_EQ(lan().peer_address.get_address_str(), "10.2.0.1");
  // The same check wrote the resolver file.
  EXPECT_EQ(root.read("/etc/config/resolv.conf"),
            "search site.example\n"
            "nameserver 192.0.2.53\n"
            "search plant.example\n"
            "nameserver 10.2.0.1\n"
            "nameserver 10.2.0.2\n");
  struct stat st;
  ASSERT_EQ(::stat(root("/etc/config/resolv.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744u);
  EXPECT_EQ(ended_by(forwarder), SIGHUP) << "the forwarder rereads its servers";

  // A hostile domain never reaches the file; a one-server lease changes the
  // first server only.
  root.write("/etc/config/dhcpcd-eth0.info", "DOMAIN=evil.example nameserver 6.6.6.6\nDNS=10.2.0.9\n");
  root.write("/tmp/ifev.eth0", "1\n");
  registry().check();
  EXPECT_EQ(root.read("/etc/config/resolv.conf"),
            "search site.example\n"
            "nameserver 192.0.2.53\n"
            "nameserver 10.2.0.9\n"
            "nameserver 10.2.0.2\n");

  // A link that is down gives nothing; nor does an interface whose servers
  // are not used.
  kernel.set("eth0", device{true, 0, ip(10, 2, 0, 51), 0, MASK24, {}});
  registry().dns_event();
  registry().check();
  EXPECT_EQ(root.read("/etc/config/resolv.conf"), "search site.example\nnameserver 192.0.2.53\n");
}

TEST_F(registry_events, owners_report_their_own_events_exactly_as_posted) {
  data* tunnel = registry().register_interface(IFACE_GRE, "site-b", "gre1", CLASS_GRE, false);
  // Must be set before the first check(): otherwise the record would be evaluated like a device
  // and the gre1 reading below would give it a link, an address and events.
  tunnel->owner_evaluated.store(true);
  // The kernel is not asked about it.
  kernel.set("gre1", device{true, fake_kernel::UP, ip(10, 9, 9, 1), 0, MASK24, {}});
  registry().check();
  EXPECT_EQ(events(), events_t{});

  // Storing the link state queues nothing by itself. For such a record only the posted bits make
  // an event, and check() takes them all in one exchange, so the second check below finds zero.
  tunnel->link_up.store(1);
  tunnel->post_events(E::EVENT_STATE | E::EVENT_ADDRESS);
  registry().check();
  EXPECT_EQ(events(), (events_t{{"site-b", "SA"}}));
  EXPECT_EQ(tunnel->posted_events.load(), 0u);
  EXPECT_EQ(tunnel->current_address.get_address_str(), "0.0.0.0") << "nothing read for it";
  registry().check();
  EXPECT_EQ(events(), events_t{});
}

TEST_F(registry_events, an_alias_device_is_evaluated_with_its_interface_when_its_name_is_one) {
  kernel.set("eth0", device{true, fake_kernel::UP, ip(10, 1, 0, 2), 0, MASK24, {}});
  kernel.set("ppp30", device{true, fake_kernel::UP | POINT_TO_POINT, ip(10, 64, 0, 1), ip(10, 64, 0, 2), 0, {}});
  registry().check();
  // Called only to drop the events of the first evaluation, so that the next list shows what the
  // alias alone changed.
  events();
  lan().alias_device = "ppp30";
  registry().check();
  // The alias has no netmask event, so a link, an address and a peer that are all new give "SAG".
  // The peer is read only because the reading carries the point-to-point flag.
  EXPECT_EQ(events(), (events_t{{"LAN", "SAG"}}));
  EXPECT_EQ(lan().alias_peer.get_address_str(), "10.64.0.2");

  // A name that is not a device name is no alias: the alias state clears.
  lan().alias_device = "../../x;y";
  registry().check();
  // Clearing raises a letter for each alias field that was not already zero: link 1 to 0, then
  // address and peer to 0.0.0.0. The kernel is not asked about the name, and eth0 itself stays as
  // it was.
  EXPECT_EQ(events(), (events_t{{"LAN", "SAG"}}));
  EXPECT_EQ(lan().alias_link_up, 0);
}

TEST_F(registry_events, a_static_interface_routes_by_its_gateway_and_is_in_error_while_down) {
  lan().applied_mode = MODE_STATIC;
  lan().gateway = zlb::tcpip::address(ip(10, 1, 0, 254), 0);
  // The device has an address and a netmask but no link, and a missing link is enough for in_error
  // while the mode is not off. The gateway is not taken over yet, since that happens only with the
  // link up.
  kernel.set("eth0", device{true, 0, ip(10, 1, 0, 2), 0, MASK24, {}});
  registry().check();
  EXPECT_TRUE(lan().in_error);
  EXPECT_TRUE(registry().interfaces_in_error());
  events();
  kernel.set("eth0", device{true, fake_kernel::UP, ip(10, 1, 0, 2), 0, MASK24, {}});
  registry().check();
  // Address and netmask were recorded while the link was down, so they raise nothing now. "G"
  // appears because the peer address was still zero and becomes the configured 10.1.0.254.
  EXPECT_EQ(events(), (events_t{{"LAN", "SG"}}));
  EXPECT_EQ(lan().peer_address.get_address_str(), "10.1.0.254");
  EXPECT_FALSE(registry().interfaces_in_error());
  EXPECT_EQ(lan().service_state(), 1);
}

class registry_lookups : public registry_fixture {
 protected:
  // Adds ids 6 and 30 to the LAN (0) and the Loopback (2) that the registry makes for itself. The
  // numbers in the tables below depend on these four.
  registry_lookups() {
    registry().register_interface(IFACE_WLS_CSD, "WLS CSD", "ppp6", CLASS_DIAL, false);
    registry().register_interface(IFACE_SERIAL_PPP, "Serial 1", "ppp30", CLASS_DIAL, false);
  }
};

// A text that begins with a digit is taken as an id whatever by_key says. Otherwise the exact
// label matches in both modes, and by_key adds the label in capitals with '_' for blanks: "Serial
// 1" is found as "SERIAL_1". Only the label is converted, so "lan" finds nothing.
TEST_F(registry_lookups, texts_find_records_by_number_label_or_key) {
  struct {
    const char* text;
    bool by_key;
    int id;  // -1: none
  } cases[] = {
      {"6", false, 6},          {"0", true, 0},         {"WLS_CSD", true, 6},  {"WLS_CSD", false, -1},
      {"WLS CSD", false, 6},    {"WLS CSD", true, 6},   {"LAN", false, 0},     {"lan", false, -1},
      {"SERIAL_1", true, 30},   {"Loopback", false, 2}, {"4", false, -1},      {"", true, -1},
  };
  for (auto& c : cases) {
    data* d = registry().find_and_update_interface(c.text, c.by_key);
    EXPECT_EQ(d == nullptr ? -1 : d->id, c.id) << c.text << " by_key " << c.by_key;
  }
  EXPECT_EQ(registry().find_interface(IFACE_NONE), nullptr);
  EXPECT_EQ(registry().count_class(CLASS_DIAL), 2);
  EXPECT_EQ(registry().get_class_member(CLASS_DIAL, 1)->id, 30);
  // Positions count from 0 within the class, so with two dial records position 2 is past the end
  // and gives null.
  EXPECT_EQ(registry().get_class_member(CLASS_DIAL, 2), nullptr);
  EXPECT_EQ(registry().get_class_member(CLASS_LAN, 1)->id, IFACE_LOOPBACK);
}

// Ids 0 and 2 are active, 1 and 40 are not registered, 6 is registered but inactive, and 30 is
// inactive but belongs to a group. The ids 50 and 60 are not below IFACE_NONE and pass without a
// look-up.
TEST_F(registry_lookups, references_are_valid_for_registered_active_or_grouped_ids_and_from_none_up) {
  aggregate_interface group;
  registry().set_active(IFACE_WLS_CSD, false);
  data* serial = registry().find_interface(static_cast<interfaces>(IFACE_SERIAL_PPP));
  serial->active = false;
  serial->aggregate = &group;
  struct {
    int id;
    bool valid;
  } cases[] = {{0, true}, {2, true}, {1, false}, {6, false}, {30, true}, {40, false}, {50, true}, {60, true}};
  for (auto& c : cases)
    EXPECT_EQ(registry().validate_interface(static_cast<interfaces>(c.id)), c.valid) << c.id;
}

TEST_F(registry_lookups, a_deleted_interface_takes_its_queued_events_with_it) {
  data* tunnel = registry().register_interface(IFACE_GRE + 1, "gre-b", "gre2", CLASS_GRE, false);
  tunnel->owner_evaluated.store(true);
  tunnel->post_events(E::EVENT_STATE);
  // With the two built-in records off, the tunnel's event is the only one in the queue, so an
  // empty list afterwards proves that the deletion removed it. The event holds a pointer to the
  // record and could not be used once that is gone.
  registry().set_active(IFACE_LAN, false);
  registry().set_active(IFACE_LOOPBACK, false);
  registry().check();
  registry().delete_interface(IFACE_GRE + 1);
  registry().delete_interface(IFACE_GRE + 3);  // never registered
  EXPECT_EQ(events(), events_t{});
  EXPECT_EQ(registry().find_interface(static_cast<interfaces>(IFACE_GRE + 1)), nullptr);
}

// Tunnel owners register several records under one placeholder label: each
// still has a settings element of its own in the store.
TEST_F(registry_lookups, records_of_one_label_each_keep_their_own_settings) {
  CaptureStdout();
  data* tunnels[3];
  for (int n = 0; n < 3; ++n)
    tunnels[n] = registry().register_interface(IFACE_PPTP + n, "XXX", ("ppp2" + std::to_string(n)).c_str(),
                                               CLASS_VPN, false);
  EXPECT_EQ(GetCapturedStdout(), "");
  auto& store = s->get_arena().store;
  // The first record finds the plain key free. For the next two it is taken, so their ids 21 and
  // 22 are added to it.
  EXPECT_EQ(store.get("iface-XXX"), &tunnels[0]->element);
  EXPECT_EQ(store.get("iface-XXX-21"), &tunnels[1]->element);
  EXPECT_EQ(store.get("iface-XXX-22"), &tunnels[2]->element);
  tunnels[1]->use_dns = true;
  registry().finalise();
  EXPECT_STREQ(store.get("iface-XXX-21")->peek(), "m=0;d=1;i=0.0.0.0;n=255.255.255.0;g=0.0.0.0;t=1500");
  EXPECT_STREQ(store.get("iface-XXX")->peek(), "m=0;d=0;i=0.0.0.0;n=255.255.255.0;g=0.0.0.0;t=1500");
  // A record registered again under its id keeps the element of its own.
  registry().register_interface(IFACE_PPTP + 1, "XXX", "ppp21", CLASS_VPN, false);
  EXPECT_NE(store.get("iface-XXX-21"), nullptr);
  EXPECT_EQ(store.get("iface-XXX-21-21"), nullptr);
}

TEST_F(registry_lookups, settings_are_read_and_written_in_their_record) {
  struct {
    const char* stored;
    int mode;
    bool use_dns;
    const char* address;
    const char* netmask;
    const char* gateway;
    int mtu;
  } cases[] = {
      {"m=2;d=1;i=192.168.5.1;n=255.255.0.0;g=192.168.5.254;t=1400", 2, true, "192.168.5.1", "255.255.0.0",
       "192.168.5.254", 1400},
      // Values that do not parse leave their fields; the others apply.
      {"m=x;d=1;i=host.example;n=255.255.255.128;g=;t=9k", 1, true, "10.10.10.10", "255.255.255.128", "10.10.10.1",
       1500},
      {"", 1, false, "10.10.10.10", "255.255.255.0", "10.10.10.1", 1500},
  };
  for (auto& c : cases) {
    rebuild();
    zlb::configs::element* e = s->get_arena().store.get("iface-LAN");
    ASSERT_NE(e, nullptr);
    e->set(c.stored);
    registry().update();
    EXPECT_EQ(lan().mode, c.mode) << c.stored;
    EXPECT_EQ(lan().use_dns, c.use_dns) << c.stored;
    EXPECT_EQ(lan().address.get_address_str(), c.address) << c.stored;
    EXPECT_EQ(lan().netmask.get_address_str(), c.netmask) << c.stored;
    EXPECT_EQ(lan().gateway.get_address_str(), c.gateway) << c.stored;
    EXPECT_EQ(lan().mtu, c.mtu) << c.stored;
  }
  registry().finalise();
  EXPECT_STREQ(s->get_arena().store.get("iface-LAN")->peek(),
               "m=1;d=0;i=10.10.10.10;n=255.255.255.0;g=10.10.10.1;t=1500");

  // Interfaces that are not configurable take only their name-server use.
  data* csd = registry().register_interface(IFACE_WLS_CSD, "WLS CSD", "ppp6", CLASS_DIAL, false);
  s->get_arena().store.get("iface-WLS CSD")->set("m=1;d=1;i=1.2.3.4;t=576");
  registry().update();
  EXPECT_EQ(csd->mode, MODE_OFF);
  EXPECT_TRUE(csd->use_dns);
  EXPECT_EQ(csd->mtu, 1500);
}

// The record's odd texts: a number must be the whole value (blanks and a
// sign before it are taken), an address four dotted parts and nothing else;
// anything else keeps the field. Out of int range is no number.
TEST_F(registry_lookups, settings_texts_that_are_not_whole_values_keep_their_fields) {
  struct {
    bool configurable;
    const char* stored;
    const char* written;
  } cases[] = {
      {true, "m= 2;d=-1;i= 10.0.0.1;n=255.255.0.0 ;g=10.0.0.254;t=-1",
       "m=2;d=1;i=0.0.0.0;n=255.255.255.0;g=10.0.0.254;t=-1"},
      {true, "m=2147483648;d=;t=4294967296;i=10.0.0.1;z=1;x",
       "m=0;d=0;i=10.0.0.1;n=255.255.255.0;g=0.0.0.0;t=1500"},
      {true, "d= 1;t=+1400;m=-1;g=1.2.3;n=0x0.0.0.0", "m=-1;d=1;i=0.0.0.0;n=255.255.255.0;g=0.0.0.0;t=1400"},
      {true, "t=99999999999999999999;d=1x;m=1;m=2", "m=2;d=0;i=0.0.0.0;n=255.255.255.0;g=0.0.0.0;t=1500"},
      {false, "m=2;d=7;i=10.0.0.1;n=255.0.0.0;g=10.0.0.2;t=576", "m=0;d=1;i=0.0.0.0;n=255.255.255.0;g=0.0.0.0;t=1500"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string key = "iface-odd-" + std::to_string(n++);
    // A record built directly, outside the registry, with a key of its own in the store. It lives
    // for one round only, so each case starts from the values of a new record.
    data d(s->get_arena().store, IFACE_GRE + 9, "odd", "gre9", CLASS_GRE, c.configurable, nullptr, key.c_str());
    d.element.set(c.stored);
    d.update();
    d.finalise();
    EXPECT_STREQ(d.element.peek(), c.written);
  }
}

TEST_F(registry_lookups, the_loopback_address_a_service_binds_is_tracked) {
  arena& a = s->get_arena();
  zlb::tcpip::address none;
  zlb::tcpip::address old_address(ip(10, 0, 0, 1), 0);
  struct {
    const char* name;
    bool use;
    int applied_mode;
    zlb::tcpip::address tracked;
    bool changed;
    const char* message;  // "" none
    const char* after;
  } cases[] = {
      {"static_new_address", true, MODE_STATIC, old_address, true, "svc: Loopback interface has changed address",
       "172.16.0.1"},
      {"static_same_address", true, MODE_STATIC, zlb::tcpip::address(ip(172, 16, 0, 1), 0), false, "", "172.16.0.1"},
      {"off_was_bound", true, MODE_OFF, old_address, true, "svc: Loopback interface has been unconfigured",
       "0.0.0.0"},
      {"off_was_not", true, MODE_OFF, none, false, "", "0.0.0.0"},
      {"not_used_was_bound", false, MODE_STATIC, old_address, true, "svc: no longer using Loopback", "0.0.0.0"},
      {"not_used_was_not", false, MODE_STATIC, none, false, "", "0.0.0.0"},
  };
  // Set by hand and kept, because no check() runs in this test; an evaluation would copy the
  // configured address over it.
  loopback().current_address = zlb::tcpip::address(ip(172, 16, 0, 1), 0);
  for (auto& c : cases) {
    loopback().applied_mode = c.applied_mode;
    // The call changes the address it is given, so each case works on a copy and the table stays
    // as written.
    zlb::tcpip::address tracked = c.tracked;
    CaptureStdout();
    bool changed = LoopbackIpCheck(a, "svc: ", true, c.use, tracked);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(out, *c.message ? std::string(c.message) + "\n" : "") << c.name;
    EXPECT_EQ(tracked.get_address_str(), c.after) << c.name;
  }
  // Quiet without log; DHCP cannot be the Loopback's mode.
  loopback().applied_mode = MODE_DHCP;
  zlb::tcpip::address tracked = old_address;
  CaptureStdout();
  EXPECT_FALSE(LoopbackIpCheck(a, "svc: ", false, true, tracked));
  EXPECT_NE(GetCapturedStdout().find("ASSERT FAILED: "), std::string::npos);
  loopback().applied_mode = MODE_OFF;
  CaptureStdout();
  EXPECT_TRUE(LoopbackIpCheck(a, "svc: ", false, true, tracked));
  EXPECT_EQ(GetCapturedStdout(), "");
}

}  // namespace
}  // namespace zt::qnv::interface::testing
