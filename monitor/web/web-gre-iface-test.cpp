// The "gre" and "iface" areas over a unit's managers: every key with its
// answer codes, tunnels added, changed and removed through the pages, and
// the interface lists with their filters, aggregates and class grouping.
#include <memory>
#include <string>
#include <vector>

#include "monitor/service-test-support.h"
#include "monitor/vpn/gre-manager.h"
#include "monitor/web/web-area-test-support.h"
#include "monitor/web/web-service.h"

namespace zt::qnv::testing {
namespace {

namespace zif = zt::qnv::interface;

// Runs the "gre" and "iface" page handlers against a fresh unit and compares each answer with a
// table of calls. The tables of one test build on each other: a set table changes the unit, and
// the get table after it reads the change back, so their order matters. The GRE test goes on to
// the stored records, while the interface tests use a registry cut down to five known records.
// Refused calls stand among the accepted ones to show that they leave the earlier value in place.
class areas : public web_area_fixture {
 protected:
  areas() { open_web(); }
};

// Pointers to members in the form that check() and run() of the fixture call on the open web
// service.
const auto GRE_GET = &web::service::gre_get_handler;
const auto GRE_SET = &web::service::gre_set_handler;
const auto IF_GET = &web::service::iface_get_handler;
const auto IF_SET = &web::service::iface_set_handler;

// Follows one set of tunnels from the empty list to the saved records. Each step relies on the
// indexes handed out before it.
TEST_F(areas, gre_tunnels_are_added_read_changed_and_removed) {
  check(GRE_GET, {{{"gre"}, "-122"}, {{"gre", "max"}, "5"}, {{"gre", "size"}, "0"}});
  // A successful "add" answers with the index of the new tunnel, here 0 and then 1. The label
  // "Branch office 7" is not kept whole: it reads back as "Branch" below.
  check(GRE_SET, {
                     {{"gre"}, "-122"},
                     {{"gre", "add", "x"}, "-123"},
                     {{"gre", "add", "Branch office 7", "1", "10.0.0.1", "10.0.0.2", "172.16.0.1", "24", ""}, "0"},
                     {{"gre", "add", "b", "0", "10.0.0.1", "10.0.0.3", "172.16.1.1", "30", "172.16.1.2"}, "1"},
                 });
  check(GRE_GET, {
                     {{"gre", "size"}, "2"},
                     {{"gre", "configured", "0"}, "1"},
                     {{"gre", "label", "0"}, "Branch"},
                     {{"gre", "label", "0", "x"}, "-123"},
                     {{"gre", "enabled", "3"}, "-122"},
                     {{"gre", "enabled", "1"}, "0"},
                     {{"gre", "service-state", "1"}, "0"},
                     {{"gre", "tunnelRemoteIp", "0"}, "10.0.0.2"},
                     {{"gre", "tunnelLocalIp", "0"}, "10.0.0.1"},
                     {{"gre", "interfaceAddress", "0"}, "172.16.0.1"},
                     {{"gre", "interfaceNetmask", "0"}, "24"},
                     {{"gre", "interfacePeerIp", "0"}, ""},
                     {{"gre", "interfacePeerIp", "1"}, "172.16.1.2"},
                     {{"gre", "ttl", "0"}, "0"},
                     {{"gre", "kaReplies", "0"}, "0"},
                     {{"gre", "kaInternalErrors", "0"}, "0"},
                     {{"gre", "debug", "0"}, "0"},
                     {{"gre", "nonsense", "0"}, "-111"},
                 });
  // The index is checked before the key: "bogus" on tunnel 0 is an unknown key, -124, while
  // "bogus" on the unused index 4 gives -122. The netmask 40 and the debug value 5 are accepted
  // here, but not stored as given.
  check(GRE_SET, {
                     {{"gre", "change", "0", "hq", "1", "10.0.0.1", "10.0.0.9", "172.16.0.1", "40", ""}, "0"},
                     {{"gre", "change", "0", "hq"}, "-123"},
                     {{"gre", "ttl", "0", "64", "x"}, "-123"},
                     {{"gre", "ttl", "0", "64"}, "0"},
                     {{"gre", "ttl", "0", "256"}, "-125"},
                     {{"gre", "keepaliveMaxIdleSecond", "0", "10"}, "0"},
                     {{"gre", "keepaliveRetry", "0", "3"}, "0"},
                     {{"gre", "debug", "0", "5"}, "0"},
                     {{"gre", "enabled", "1", "1"}, "0"},
                     {{"gre", "kaClear", "0"}, "0"},
                     {{"gre", "bogus", "0", "1"}, "-124"},
                     {{"gre", "bogus", "4", "1"}, "-122"},
                 });
  // Shows what became of the odd values: the netmask 40 is held at 32 and debug 5 reads as 1. The
  // ttl is still 64, so the refused 256 did not overwrite it.
  check(GRE_GET, {
                     {{"gre", "label", "0"}, "hq"},
                     {{"gre", "tunnelRemoteIp", "0"}, "10.0.0.9"},
                     {{"gre", "interfaceNetmask", "0"}, "32"},
                     {{"gre", "ttl", "0"}, "64"},
                     {{"gre", "keepaliveMaxIdleSecond", "0"}, "10"},
                     {{"gre", "keepaliveRetry", "0"}, "3"},
                     {{"gre", "debug", "0"}, "1"},
                     {{"gre", "enabled", "1"}, "1"},
                 });
  EXPECT_TRUE(a().gre.ConfigChanged());
  // Two tunnels exist already; these three take indexes 2 to 4 and reach the maximum of 5, which
  // makes the next "add" answer -1.
  for (const char* label : {"c", "d", "e"})
    run(GRE_SET, {"gre", "add", label, "1", "10.0.0.1", "10.0.0.2", "172.16.0.1", "24", ""});
  check(GRE_SET, {{{"gre", "add", "f", "1", "10.0.0.1", "10.0.0.2", "172.16.0.1", "24", ""}, "-1"},
                  {{"gre", "delete", "3"}, "0"},
                  {{"gre", "delete", "3"}, "-122"}});
  // Deleting leaves a gap: four tunnels remain, yet index 3 stays unused and the tunnel at 4 does
  // not move down.
  check(GRE_GET, {{{"gre", "size"}, "4"}, {{"gre", "label", "3"}, "-122"}});
  // The page's values go into the records at the next save.
  a().gre.Finalise();
  // The record holds the values as corrected, not as typed: n=32 from the netmask 40 and d=1 from
  // the debug value 5. The empty peer address is kept as an empty p.
  EXPECT_EQ(std::string(a().store.get("gre-tunn-0")->peek()),
            "d=1;e=1;l=hq;i=0;r=10.0.0.9;a=10.0.0.1;t=172.16.0.1;n=32;p=;x=64;k=10;m=3");
  // The stored count is 5 although four tunnels are left, because index 4 is still in use beyond
  // the gap at 3.
  EXPECT_EQ(std::string(a().store.get("gre-count")->peek()), "5");
}

// Reduces the registry to records whose lists can be written out in full. The two IPsec records
// share one aggregate that belongs to the fixture, not to the registry.
class iface_areas : public areas {
 protected:
  iface_areas() {
    zif::manager& r = a().interfaces;
    // Only the records of the example: LAN, WAN, Loopback and two IPsec
    // tunnels in one aggregate.
    std::vector<int> others;
    // The identifiers are collected first and deleted in a second loop, since deleting during the
    // walk would change the container being walked.
    for (auto& [id, d] : r.get_data())
      if (id != zif::IFACE_LAN && id != zif::IFACE_LOOPBACK) others.push_back(id);
    for (int id : others) r.delete_interface(id);
    r.find_interface(zif::IFACE_LAN)->label = "LAN";
    r.find_interface(zif::IFACE_LOOPBACK)->label = "Loopback";
    r.register_interface(1, "WAN", "eth1", zif::CLASS_WAN, false);
    // This label and first_id are what the lists show in place of the two members: "7:Any IPsec".
    aggregate.label = "Any IPsec";
    aggregate.first_id = 7;
    // The link is made both ways: each record points to the aggregate, and the aggregate lists the
    // record.
    for (int id : {7, 8}) {
      zif::data* d = r.register_interface(id, "IPsec", "ipsec+", zif::CLASS_VPN, false);
      d->aggregate = &aggregate;
      aggregate.members.push_back(d);
    }
  }
  // Has to happen in this destructor's body. The aggregate is destroyed right after it, but the
  // unit with its registry lives on until the base fixture's destructor, and would be left with
  // pointers to a dead object.
  ~iface_areas() override {
    // The records go before the aggregate they point to.
    for (int id : {1, 7, 8}) a().interfaces.delete_interface(id);
  }
  zif::aggregate_interface aggregate;
};

TEST_F(iface_areas, lists_group_by_class_name_aggregates_once_and_skip_inactive_records) {
  // Loopback, 2, comes before WAN, 1, because the internal class is listed ahead of the external
  // one. Five records give a count of 4, as 7 and 8 appear once as their aggregate; "no-agg" drops
  // them altogether instead of listing them singly. "map" pairs a position with an identifier, so
  // "3:7" is the fourth entry. An unknown filter gives an empty list, an unknown list word -10.
  check(IF_GET, {
                    {{"iface", "list", "enum", "all"}, "0:LAN,2:Loopback,1:WAN,7:Any IPsec"},
                    {{"iface", "list", "count", "all"}, "4"},
                    {{"iface", "list", "enum", "vpn", "no-agg"}, ""},
                    {{"iface", "list", "count", "vpn", "no-agg"}, "0"},
                    {{"iface", "list", "enum", "vpn"}, "7:Any IPsec"},
                    {{"iface", "list", "map", "int"}, "0:0,1:2"},
                    {{"iface", "list", "map", "all"}, "0:0,1:2,2:1,3:7"},
                    {{"iface", "list", "enum", "int-physical"}, "0:LAN"},
                    {{"iface", "list", "enum", "ext"}, "1:WAN"},
                    {{"iface", "list", "enum", "cfg"}, "0:LAN,2:Loopback"},
                    {{"iface", "list", "enum", "nothing"}, ""},
                    {{"iface", "list", "rt-dest"}, "1:WAN,7:Any IPsec"},
                    {{"iface", "list", "rt-dest", "no-agg"}, "1:WAN"},
                    {{"iface", "list", "other", "all"}, "-10"},
                    // Too short: answered before any word is read.
                    {{"iface", "list"}, "-122"},
                    {{"iface", "list", "enum"}, "-122"},
                    {{"iface"}, "-122"},
                    {{"iface", "cfg-ip"}, "-122"},
                });
  // An inactive record stays registered but leaves the lists: the internal count falls from 2 to
  // 1.
  a().interfaces.set_active(zif::IFACE_LOOPBACK, false);
  check(IF_GET, {{{"iface", "list", "enum", "all"}, "0:LAN,1:WAN,7:Any IPsec"},
                 {{"iface", "list", "count", "int"}, "1"}});
}

TEST_F(iface_areas, one_interface_read_and_set) {
  zif::data* lan = a().interfaces.find_interface(zif::IFACE_LAN);
  // Makes the applied state equal to the configured one, so that "will-change" starts at 0 and the
  // 1 read later comes from the page's own changes.
  lan->applied_mode = lan->mode;
  lan->current_address = lan->address;
  const std::string lan_ip = lan->address.get_address_str();
  // An interface may be named by its number or by its label. For an unknown one "has" answers 0,
  // while the other keys answer -2.
  check(IF_GET, {
                    {{"iface", "has", "Nowhere"}, "0"},
                    {{"iface", "cfg-ip", "Nowhere"}, "-2"},
                    {{"iface", "has", "0"}, "1"},
                    {{"iface", "has", "WAN"}, "1"},
                    {{"iface", "will-change", "LAN"}, "0"},
                    {{"iface", "cfg-ip", "LAN"}, lan_ip},
                    {{"iface", "curr-nm", "7"}, "0.0.0.0"},
                    {{"iface", "cfg-mtu", "0"}, "1500"},
                    {{"iface", "status", "WAN"}, "2"},
                    {{"iface", "tx-bytes", "WAN"}, "0 B"},
                    {{"iface", "hw-addr", "WAN"}, "00:00:00:00:00:00"},
                    {{"iface", "nonsense", "LAN"}, "-10"},
                });
  // Several refusals share -10: an interface that is not configurable, a host name in place of an
  // address, a netmask with a gap in its bits, a number out of range and an unknown key.
  check(IF_SET, {
                    {{"iface", "ip", "LAN"}, "-122"},
                    {{"iface", "ip", "Nowhere", "10.1.1.1"}, "-2"},
                    {{"iface", "ip", "WAN", "10.1.1.1"}, "-10"},  // not configurable
                    {{"iface", "ip", "LAN", "10.1.1.1"}, "0"},
                    {{"iface", "ip", "LAN", "router.example"}, "-10"},
                    {{"iface", "nm", "LAN", "255.255.0.0"}, "0"},
                    {{"iface", "nm", "LAN", "255.0.255.0"}, "-10"},
                    {{"iface", "gw", "LAN", "10.1.1.254"}, "0"},
                    {{"iface", "use-dns", "LAN", "5"}, "0"},
                    {{"iface", "mode", "LAN", "3"}, "-10"},
                    {{"iface", "mode", "LAN", "2"}, "0"},
                    {{"iface", "mtu", "LAN", "67"}, "-10"},
                    {{"iface", "mtu", "LAN", "1400"}, "0"},
                    {{"iface", "colour", "LAN", "1"}, "-10"},
                });
  check(IF_GET, {
                    {{"iface", "will-change", "LAN"}, "1"},
                    {{"iface", "cfg-ip", "LAN"}, "10.1.1.1"},
                    {{"iface", "cfg-nm", "LAN"}, "255.255.0.0"},
                    {{"iface", "cfg-gw", "LAN"}, "10.1.1.254"},
                    {{"iface", "use-dns", "LAN"}, "1"},
                    {{"iface", "cfg-mode", "LAN"}, "2"},
                    {{"iface", "cfg-mtu", "LAN"}, "1400"},
                });
}

// The mode and the MTU a page may set, at the edges of their ranges; a
// refused value leaves the one before.
TEST_F(iface_areas, the_mode_and_the_mtu_are_taken_within_their_ranges) {
  // Modes run from 0 to 2 and the MTU from 68 to 1500. The last value is 4294967296 + 68: cut to
  // 32 bits it would be a valid 68, so its refusal shows that the range is checked on the full
  // number.
  check(IF_SET, {
                    {{"iface", "mode", "LAN", "-1"}, "-10"},
                    {{"iface", "mode", "LAN", "0"}, "0"},
                    {{"iface", "mode", "LAN", "2x"}, "-10"},
                    {{"iface", "mtu", "LAN", "68"}, "0"},
                    {{"iface", "mtu", "LAN", "1500"}, "0"},
                    {{"iface", "mtu", "LAN", "1501"}, "-10"},
                    {{"iface", "mtu", "LAN", "4294967364"}, "-10"},
                });
  // Mode 0 has outlived the refused "2x", and 1500 both refused sizes after it.
  check(IF_GET, {{{"iface", "cfg-mode", "LAN"}, "0"}, {{"iface", "cfg-mtu", "LAN"}, "1500"}});
}

}  // namespace
}  // namespace zt::qnv::testing
