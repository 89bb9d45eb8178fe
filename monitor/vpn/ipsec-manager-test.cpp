// The IPsec tunnel model: records in, settings out (older records converted),
// the connection names, and the IKE daemon's two files against golden files.
#include "monitor/vpn/ipsec-manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "monitor/service-test-support.h"

namespace zi = zt::qnv::ipsec;
namespace zif = zt::qnv::interface;
using namespace zt::qnv::testing;

namespace {

// A golden file that cannot be opened gives an empty string, so a missing file shows up as a
// failed comparison in the calling test and not as an error here.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(ZT_TESTDATA_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a whole service built over the fixture's own root, and reaches the IPsec model
// through it. Tests store record text with set(), call Update() to turn it into settings, and
// Finalise() to turn settings back into text they read with value().
class IPsecTest : public unit_fixture {
 protected:
  void SetUp() override {
    // The executable script and the WAN feature are put in place before the service is built. The
    // assertion at the end stops a test whose service came up without an IPsec model, since m()
    // dereferences that pointer unchecked.
    root.write("/bin/ipsec", "#!/bin/sh\nexit 0\n");
    fs::permissions(root("/bin/ipsec"), fs::perms::owner_all);
    factory(zt::qnv::FactoryConfig::FEATURE_WAN_PORT);
    rebuild();
    ASSERT_NE(s->get_arena().ipsec, nullptr);
  }
  void TearDown() override {
    // The host clock must be back before the service is destroyed, because its destructor waits
    // for the monitor thread on that clock. With s empty, as on the first rebuild(), the reset
    // does nothing.
    zt::platform::use_clock(nullptr);
    s.reset();
  }
  // A fresh unit. On the host clock: the service's constructor and
  // destructor wait there for its monitor thread.
  void rebuild() {
    // The old service goes away completely before the new one is made, so two never share the root
    // or the clock. References taken from m() or a() earlier are dangling after this call.
    TearDown();
    s = std::make_unique<zt::qnv::service>("/web");
    // Only this thread's waits move the clock, never the service's own.
    owned_clock().own();
    // Installed only after the constructor has returned, for the constructor itself waits on the
    // host clock.
    zt::platform::use_clock(&owned_clock());
  }

 public:
  zi::Manager& m() { return *s->get_arena().ipsec; }
  zt::qnv::arena& a() { return s->get_arena(); }
  void set(const std::string& key, const std::string& value) {
    zlb::configs::element* e = a().store.get(key);
    // A failed ASSERT leaves only this helper, not the test that called it; the test carries on
    // with the record unset. The key must already be registered in the store.
    ASSERT_NE(e, nullptr) << key;
    e->set(value.c_str());
  }
  std::string value(const std::string& key) {
    zlb::configs::element* e = a().store.get(key);
    // "(none)" tells a key that is not registered from a record that is registered but empty.
    return e == nullptr ? "(none)" : e->peek();
  }
  zif::data& iface(zif::interfaces id) { return *a().interfaces.find_interface(id); }
  // The WAN up with its address and gateway, the LAN up on 192.168.1.1/24.
  void links_up() {
    // Only the WAN is given a device name here. The LAN keeps the one it was built with, which the
    // interfaces line test expects to be eth0.
    zif::data& wan = iface(zif::IFACE_WAN);
    wan.device = "eth1";
    wan.link_up.store(1);
    wan.current_address.set_address(0x0A010203UL);  // 10.1.2.3
    wan.peer_address.set_address(0x0A0102FEUL);     // 10.1.2.254
    zif::data& lan = iface(zif::IFACE_LAN);
    lan.link_up.store(1);
    lan.current_address.set_address(0xC0A80101UL);  // 192.168.1.1
    lan.current_netmask.set_address(0xFFFFFF00UL);
  }
  std::string conf() { return root.read(zi::Manager::CONFIG_PATH); }
  std::string secrets() { return root.read(zi::Manager::SECRETS_PATH); }

  std::unique_ptr<zt::qnv::service> s;
};

TEST_F(IPsecTest, AFreshStoreGivesEveryDefault) {
  // With every record empty no letter is read, so what follows are the members' initial values
  // plus the choices Update() makes itself: the group label and the physical interface.
  m().Update();
  EXPECT_FALSE(m().IPSecEnable());
  EXPECT_TRUE(m().NatTraversalEnable());
  EXPECT_EQ(m().NatKeepaliveSeconds(), 45);
  EXPECT_EQ(m().MTU(), 0);
  for (int g = 0; g < 4; ++g) {
    zi::TunnelGroup& group = *m().GetTunnelGroup(g);
    // The selector has no label key, so the group takes its primary's label: group 0 becomes
    // "IPsec-1".
    EXPECT_EQ(group.Label(), "IPsec-" + std::to_string(g + 1));
    EXPECT_EQ(group.redundancy_mode, zi::REDUNDANCY_2);
    EXPECT_EQ(group.reconnect_timeout, 600);
    for (int sub = 0; sub < 2; ++sub) {
      zi::IPSecTunnel& t = *group.GetIPSecTunnel(sub);
      EXPECT_FALSE(t.valid);
      // The constructor switches map 0 on; the other nine wait for a record.
      EXPECT_TRUE(t.maps[0].enabled);
      for (int i = 1; i < 10; ++i) EXPECT_FALSE(t.maps[i].enabled);
      // No record set it: the WAN, this unit having no cellular interface.
      EXPECT_EQ(t.physical.interface_id, zif::IFACE_WAN);
      EXPECT_EQ(t.ike_group, "modp1024");
      EXPECT_EQ(t.startup, zi::STARTUP_INITIATE);
      EXPECT_EQ(t.rekey_fuzz, 100);
      EXPECT_EQ(t.key_lifetime, 480);
      EXPECT_EQ(t.local_port, 1701);
      EXPECT_EQ(t.maps[0].remote_type, 2);
      EXPECT_EQ(t.maps[0].local_prefix, -1);
      // The primaries take the first four ids and the secondaries the next four: group 0's primary
      // is 7, group 3's primary 10, group 0's secondary 11 and group 3's secondary 14.
      EXPECT_EQ(t.Interface()->id, 7 + g + 4 * sub);
      EXPECT_EQ(t.Interface()->extra_addresses.size(), 11u);
      EXPECT_EQ(t.Interface()->aggregate, &m().Aggregate());
    }
  }
  EXPECT_EQ(m().GetTunnelGroup(1)->secondary.Label(), "IPsec-2-1");
  // Valid group indexes run from 0 to 3, so 4 is the first that gives null.
  EXPECT_EQ(m().GetTunnelGroup(4), nullptr);
  // Four groups with two tunnels each, every one of which adds its interface to the aggregate
  // while it is constructed.
  EXPECT_EQ(m().Aggregate().members.size(), 8u);
  EXPECT_EQ(m().Aggregate().label, "Any IPsec");
}

TEST_F(IPsecTest, RecordsInSettingsOut) {
  // Each case names its records by key, and a check that looks at the settings once Update() has
  // read them.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> records;
    std::function<void(zi::Manager&)> check;
  } cases[] = {
      {"globals: d and e", {{"ipsec-globals", "d=1;e=0"}},
       [](zi::Manager& m) {
         EXPECT_TRUE(m.Debug());
         EXPECT_FALSE(m.IPSecEnable());
       }},
      {"params: n=2 without m switches clear-route on", {{"ipsec-conf-tun-params-0", "s=0;n=2"}},
       [](zi::Manager& m) {
         // n=2 maps straight to clear-route on, and the startup read from s=0 stays as it was.
         EXPECT_TRUE(m.GetTunnelGroup(0)->primary.clear_route);
         EXPECT_EQ(m.GetTunnelGroup(0)->primary.startup, 0);
       }},
      {"params: m=1 with s=1 keeps startup 1, clear-route off", {{"ipsec-conf-tun-params-0", "s=1;q=1;m=1;n=2"}},
       [](zi::Manager& m) {
         // An m key beats n. With s=1 and m=1 the pair becomes maintenance 4, which forces the
         // initiating startup and clears the clear-route flag that q=1 had set.
         EXPECT_FALSE(m.GetTunnelGroup(0)->primary.clear_route);
         EXPECT_EQ(m.GetTunnelGroup(0)->primary.startup, 1);
       }},
      {"params: m=0 with s=0 leaves clear-route off", {{"ipsec-conf-tun-params-0", "s=0;q=1;m=0"}},
       [](zi::Manager& m) { EXPECT_FALSE(m.GetTunnelGroup(0)->primary.clear_route); }},
      {"params: n=0 switches DPD off", {{"ipsec-conf-tun-params-0", "d=10;t=20;l=1;n=0"}},
       [](zi::Manager& m) { EXPECT_FALSE(m.GetTunnelGroup(0)->primary.dpd_enabled); }},
      {"negative DPD times become 0 and with both 0 DPD is off", {{"ipsec-conf-tun-params-0", "l=1;d=-5;t=0"}},
       [](zi::Manager& m) {
         // d=-5 is read as -5 and then raised to 0. Only after that are both times compared with
         // 0, which turns off the DPD that l=1 had asked for.
         EXPECT_EQ(m.GetTunnelGroup(0)->primary.dpd_delay, 0);
         EXPECT_FALSE(m.GetTunnelGroup(0)->primary.dpd_enabled);
       }},
      {"a label with ';' as the last key", {{"ipsec-conf-tun-selector-2", "p=1;r=5;l=Site;B"}},
       [](zi::Manager& m) {
         // The label is the selector's last key, so the ';' in it does not start a new field.
         EXPECT_EQ(m.GetTunnelGroup(2)->Label(), "Site;B");
         EXPECT_EQ(m.GetTunnelGroup(2)->redundancy_mode, zi::REDUNDANCY_1);
       }},
      {"a redundancy mode out of range is ignored", {{"ipsec-conf-tun-selector-0", "p=7;l=G"}},
       [](zi::Manager& m) { EXPECT_EQ(m.GetTunnelGroup(0)->redundancy_mode, zi::REDUNDANCY_2); }},
      {"a remote host makes the tunnel valid; maps from both record forms",
       {{"ipsec-conf-tun-rem-hst-1-1", "peer.example"},
        {"ipsec-conf-tun-trafmap-1-1", "a=1;b=3;c=10.0.0.0;d=8;e=2;f=172.16.0.0;g=12;l=1;m=6"},
        {"ipsecConfTunTmap-1-1-2", "a=0"},
        {"ipsec-conf-tun-xauth-1-1", "u=bob;p=pa;ss"}},
       [](zi::Manager& m) {
         // The suffix 1-1 means group 1, secondary tunnel. No params record is stored, so valid
         // can only have come from the remote host.
         zi::IPSecTunnel& t = m.GetTunnelGroup(1)->secondary;
         EXPECT_TRUE(t.valid);
         EXPECT_TRUE(t.maps[1].enabled);
         // In the shared maps record the letters a to g fill map 1, and l to r fill map 2.
         EXPECT_EQ(t.maps[1].local_type, 3);
         EXPECT_EQ(t.maps[1].local_address.get_address_str(), "10.0.0.0");
         EXPECT_EQ(t.maps[1].remote_prefix, 12);
         // The map's own record comes later and wins.
         EXPECT_FALSE(t.maps[2].enabled);
         // The map's own record holds only a=0, so the type 6 read earlier from the shared record
         // stays while the enable flag changes.
         EXPECT_EQ(t.maps[2].local_type, 6);
         EXPECT_EQ(t.xauth_pass, "pa;ss");
       }},
      {"an older selector with a legacy second physical layer",
       {{"ipsec-conf-tun-selector-0", "p=2;r=600"},
        {"ipsec-conf-tun-params2-0", "o=0;l=IPsec-1"},
        {"ipsec-conf-tun-params-0", "v=1;e=1;u=0"},
        {"ipsec-conf-tun-rem-hst-0", "192.0.2.1"},
        {"ipsec-conf-tun-rem-hst-0-1", "192.0.2.9"},
        {"ipsec-conf-tun-physical-0-1", "n=10.9.9.9;t=2;i=5"}},
       [](zi::Manager& m) {
         // The selector has no l key, which marks it as the older form. The secondary becomes a
         // copy of the primary, named "IPsec-1" plus "2", with the interface, next hop type and
         // address of the old physical record.
         zi::TunnelGroup& g = *m.GetTunnelGroup(0);
         EXPECT_EQ(g.Label(), "IPsec-1");
         EXPECT_EQ(g.secondary.Label(), "IPsec-12");
         EXPECT_TRUE(g.secondary.valid);
         EXPECT_EQ(g.secondary.physical.interface_id, zif::IFACE_WAN);
         EXPECT_EQ(g.secondary.physical.next_hop_type, zi::NEXT_HOP_ADDRESS);
         EXPECT_EQ(g.secondary.physical.next_hop.get_address_str(), "10.9.9.9");
         EXPECT_EQ(g.secondary.physical.RemoteHost(), "192.0.2.9");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on a fresh unit.
    rebuild();
    // set() changes stored text only; the model sees nothing of it before Update().
    for (auto& [key, v] : c.records) set(key, v);
    m().Update();
    c.check(m());
  }
  // A globals record with only d leaves the enable flag as it was.
  m().IPSecEnable(true);
  set("ipsec-globals", "d=1");
  m().Update();
  // A letter that is absent leaves its member alone, so the flag set by hand is still on after the
  // read.
  EXPECT_TRUE(m().IPSecEnable());
}

TEST_F(IPsecTest, SavedRecordsReadBackInTheCurrentForm) {
  set("ipsec-conf-tun-selector-0", "p=2");
  set("ipsec-conf-tun-physical-0-1", "i=5;t=1");
  set("ipsec-conf-tun-rem-hst-0", "192.0.2.1");
  m().Update();
  // Both ';' and '=' are put in the label, since each of them separates something elsewhere in a
  // record.
  m().GetTunnelGroup(3)->Label("A;B=C");
  m().Finalise();
  // The old physical record is emptied once its content lives in the secondary's own records, so
  // it cannot be converted a second time.
  EXPECT_EQ(value("ipsec-conf-tun-physical-0-1"), "");
  // The label comes from the primary; the tester keeps its own defaults.
  EXPECT_EQ(value("ipsec-conf-tun-selector-0"), "p=2;r=600;e=60;h=0;O=0;P=1800;R=30;F=4;E=0;l=IPsec-1");
  // The converted tunnel's new name is stored under its own key and no longer depends on the older
  // records.
  EXPECT_EQ(value("ipsec-conf-tun-params2-0-1"), "l=IPsec-12;r=1;m=10;f=100;o=0;c=;a=0");
  EXPECT_EQ(value("ipsec-globals"), "d=0;e=0;t=1;k=45;m=0");
  EXPECT_EQ(value("ipsecConfTunTmap-0-0"), "a=1;b=0;c=0.0.0.0;d=-1;e=2;f=0.0.0.0;g=-1");
  // Interface 5 is the WAN that BackCompat() chose for the primary, and n=1 is the peer as next
  // hop; both are now written out explicitly.
  EXPECT_EQ(value("ipsec-conf-tun-lcl-0"), "o=5;n=1;s=0;p=17;r=1701;g=0.0.0.0;v=0.0.0.0;m=-1;e=1");
  // Read again by a fresh model over the same store: the same settings.
  const std::string params = value("ipsec-conf-tun-params-0-1");
  // The selector now carries a label key, so this read skips the conversion and takes the
  // secondary from its own records.
  m().Update();
  EXPECT_EQ(m().GetTunnelGroup(3)->Label(), "A;B=C");
  EXPECT_EQ(m().GetTunnelGroup(0)->secondary.Label(), "IPsec-12");
  m().Finalise();
  // Writing what was just read gives the same text, so repeated saves do not drift.
  EXPECT_EQ(value("ipsec-conf-tun-params-0-1"), params);
}

// Each record read and written back to its exact text: every letter, and
// the texts the reader takes its own way (signs, blanks, numbers past an int
// or a long, empty values, letters it does not know, addresses that are none).
TEST_F(IPsecTest, EachRecordReadsAndWritesBackItsExactText) {
  // Where stored and written differ, the second text shows the reader's rule. For example
  // k=4294967297 keeps its low 32 bits and is written as 1, while a flag of 4294967296 counts as
  // on because it is tested before any narrowing.
  struct Case {
    const char* key;
    const char* stored;
    const char* written;
  } cases[] = {
      {"ipsec-globals", "d=1;e=1;t=0;k=20;m=1400", "d=1;e=1;t=0;k=20;m=1400"},
      {"ipsec-globals", "d=-1;e=4294967296;t= 1;k=-1;m=99999999999999999999;x=1", "d=1;e=1;t=1;k=-1;m=-1"},
      {"ipsec-conf-tun-lcl-1", "o=5;n=2;s=1;p=6;r=500;g=10.0.0.254;v=10.0.0.0;m=24;e=0",
       "o=5;n=2;s=1;p=6;r=500;g=10.0.0.254;v=10.0.0.0;m=24;e=0"},
      {"ipsec-conf-tun-lcl-1", "o=-1;n= 3;s=4294967296;p=;r=x;g=bad;v=;m=4294967296;e=4294967296;z=1",
       "o=-1;n=3;s=0;p=0;r=0;g=0.0.0.0;v=0.0.0.0;m=0;e=1"},
      {"ipsec-conf-tun-lcl-1", "o=5;n=0;m= -7;e=-1", "o=5;n=1;s=0;p=17;r=1701;g=0.0.0.0;v=0.0.0.0;m=-7;e=1"},
      {"ipsec-conf-tun-rem-1", "d=1;p=17;r=4500;s=172.16.0.0;m=12", "d=1;p=17;r=4500;s=172.16.0.0;m=12"},
      {"ipsec-conf-tun-rem-1", "d=-1;p= 6;r=99999999999999999999;s=x;m=-9223372036854775809",
       "d=-1;p=6;r=-1;s=0.0.0.0;m=0"},
      {"ipsec-conf-tun-params-1",
       "v=1;e=1;u=1;w=1;s=0;a=1;p=1;i=7200;k=600;l=1;q=1;d=30;t=120;b=aes128;c=sha1;f=modp2048;g=aes256;h=sha2_256;"
       "j=modp1536",
       "v=1;e=1;u=1;w=1;s=0;a=1;p=1;i=7200;k=600;l=1;q=1;d=30;t=120;b=aes128;c=sha1;f=modp2048;g=aes256;h=sha2_256;"
       "j=modp1536"},
      {"ipsec-conf-tun-params-1",
       "v=4294967296;e=-1;u= 2;w=x;a=4294967296;p=-0;i= 60;k=4294967297;l=1;d=9223372036854775808;t=-1;b=;c= x;q=2;s=0;"
       "y=1",
       "v=1;e=1;u=2;w=0;s=0;a=1;p=0;i=60;k=1;l=0;q=1;d=0;t=0;b=;c= x;f=modp1024;g=aes;h=sha1;j="},
      {"ipsec-conf-tun-params-1", "s=1;l=1;d=10;t=20;m=0;n=4",
       "v=0;e=0;u=0;w=0;s=1;a=0;p=0;i=60;k=480;l=1;q=0;d=10;t=20;b=aes;c=sha1;f=modp1024;g=aes;h=sha1;j="},
      {"ipsec-conf-tun-params2-1", "l=Tun;r=0;m=20;f=50;o=1;c=cert1;a=1", "l=Tun;r=0;m=20;f=50;o=1;c=cert1;a=1"},
      {"ipsec-conf-tun-params2-1", "l= x;r=4294967296;m=-1;f= 9;o=99999999999999999999;c=;a=2;z=1",
       "l= x;r=1;m=-1;f=9;o=-1;c=;a=1"},
      {"ipsec-conf-tun-xauth-1", "u=bob;p=pa;ss", "u=bob;p=pa;ss"},
      {"ipsec-conf-tun-xauth-1", "p=;u=x", "u=;p=;u=x"},
      {"ipsec-conf-tun-trafmap-1",
       "a=1;b=3;c=10.0.0.0;d=8;e=2;f=172.16.0.0;g=12;l=1;m=6;n=10.1.0.0;o=16;p=1;q=10.2.0.0;r=24",
       "a=1;b=3;c=10.0.0.0;d=8;e=2;f=172.16.0.0;g=12;l=1;m=6;n=10.1.0.0;o=16;p=1;q=10.2.0.0;r=24"},
      {"ipsec-conf-tun-trafmap-1", "a=4294967296;d= 8;g=4294967296;m=-1;c=bad;h=1;s=2",
       "a=1;b=0;c=0.0.0.0;d=8;e=2;f=0.0.0.0;g=0;l=0;m=-1;n=0.0.0.0;o=-1;p=2;q=0.0.0.0;r=-1"},
      {"ipsecConfTunTmap-1-3", "a=1;b=3;c=10.0.0.0;d=8;e=2;f=172.16.0.0;g=12",
       "a=1;b=3;c=10.0.0.0;d=8;e=2;f=172.16.0.0;g=12"},
      {"ipsecConfTunTmap-1-3", "g=-9223372036854775809;a=-1;d=99999999999999999999;l=1",
       "a=1;b=0;c=0.0.0.0;d=-1;e=2;f=0.0.0.0;g=0"},
      {"ipsec-conf-tun-selector-1", "p=1;r=300;e=30;h=10;O=1;P=60;R=10;F=3;E=2;l=Group;x",
       "p=1;r=300;e=30;h=10;O=1;P=60;R=10;F=3;E=2;l=Group;x"},
      {"ipsec-conf-tun-selector-1", "p=-1;r=4294967296;e= 5;h=-1;O=0;P=-1;R= 4;F=4294967296;E=x;l=",
       "p=2;r=0;e=5;h=-1;O=0;P=4294967295;R=4;F=1;E=0;l="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.stored);
    // A fresh unit is needed for each case: letters missing from a text keep their earlier value,
    // so settings from the case before would leak into the output.
    rebuild();
    set(c.key, c.stored);
    m().Update();
    m().Finalise();
    // Finalise() writes the whole record in the order of its table, including letters the stored
    // text never had, at their defaults.
    EXPECT_EQ(value(c.key), c.written);
  }
}

// A tunnel's texts fit while each of its records is at most the longest
// value a record holds; the record's text is given whole, never cut.
TEST_F(IPsecTest, RecordsFitUpToTheLongestValueARecordHolds) {
  m().Update();
  zi::IPSecTunnel& t = m().GetTunnelGroup(0)->primary;
  // Each case pairs a free text member with the record that stores it, so one loop can stretch any
  // of them.
  struct Case {
    std::string zi::IPSecTunnel::*text;
    std::string (zi::IPSecTunnel::*record)() const;
  } cases[] = {
      {&zi::IPSecTunnel::pfs_group, &zi::IPSecTunnel::ParamsRecord},
      {&zi::IPSecTunnel::cert, &zi::IPSecTunnel::Params2Record},
      {&zi::IPSecTunnel::xauth_pass, &zi::IPSecTunnel::XauthRecord},
  };
  const std::size_t most = zlb::configs::element::max_value;
  for (const Case& c : cases) {
    t.*c.text = "";
    // With the text emptied first, the record's size is that of everything else in it. If that
    // were 80, the text gets the maximum less 80 characters and the record lands exactly on the
    // limit.
    t.*c.text = std::string(most - (t.*c.record)().size(), 'x');
    EXPECT_EQ((t.*c.record)().size(), most);
    EXPECT_TRUE(t.RecordsFit());
    t.*c.text += 'x';
    EXPECT_EQ((t.*c.record)().size(), most + 1);
    EXPECT_FALSE(t.RecordsFit());
    // RecordsFit() looks at all three records, so a text left one character too long would fail
    // the following case too.
    t.*c.text = "";
  }
}

TEST_F(IPsecTest, ConnectionNamesAndLookUp) {
  m().Update();
  zi::TunnelGroup& g = *m().GetTunnelGroup(0);
  g.Label("Site");
  zi::IPSecTunnel& t = g.primary;
  // Names are matched only for a tunnel that counts as enabled, so both flags are set before any
  // look-up.
  t.valid = true;
  t.enabled = true;
  t.maps[3].enabled = true;
  // Starting from a value no case expects shows that FindTunnel() writes the index even when it
  // finds nothing.
  int index = 7;
  struct Case {
    std::string name;
    zi::IPSecTunnel* tunnel;
    int index;
  } cases[] = {
      {"", nullptr, -1},
      {"Site_IPsec-1", &t, -1},
      {"Site_IPsec-1_TM0", &t, 0},
      {"Site_IPsec-1_TM3", &t, 3},
      {"Site_IPsec-1_TM4", nullptr, -1},
      {"Other_IPsec-1", nullptr, -1},
  };
  // The full name is the group label, an underscore and the tunnel label; "_TM" and a number pick
  // one map. Without that suffix the tunnel matches with index -1, and map 4 is refused because it
  // is not enabled.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m().FindTunnel(c.name, index), c.tunnel);
    EXPECT_EQ(index, c.index);
  }
  t.maps[3].enabled = false;
  // Switching the map off removes its connection name at once, with no Update() in between.
  EXPECT_EQ(m().FindTunnel("Site_IPsec-1_TM3", index), nullptr);
  // Transport mode: one connection, _TM0.
  t.mode = 1;
  EXPECT_EQ(t.ConnectionName(0), "Site_IPsec-1_TM0");
  // Map 3 has no connection of its own in this mode, so its name is empty.
  EXPECT_EQ(t.ConnectionName(3), "");
  EXPECT_EQ(m().FindTunnel("Site_IPsec-1_TM0", index), &t);
  EXPECT_EQ(index, 0);
  // A disabled tunnel matches nothing.
  t.enabled = false;
  EXPECT_EQ(m().FindTunnel("Site_IPsec-1", index), nullptr);
}

// The daemon's files for the settings of each case, against golden files.
TEST_F(IPsecTest, DaemonFilesEqualTheGoldenFiles) {
  struct Case {
    const char* name;
    std::function<void(IPsecTest&)> setup;
  } cases[] = {
      {"no-active-tunnel", [](IPsecTest& t) { t.m().NatTraversalEnable(false); }},
      {"psk-lan-subnet",
       [](IPsecTest& t) {
         t.m().MTU(1400);
         zi::TunnelGroup& g = *t.m().GetTunnelGroup(0);
         g.Label("Site");
         zi::IPSecTunnel& p = g.primary;
         // Settings are put straight into the members here, without records, so these cases cover
         // only the step from settings to files.
         p.valid = p.enabled = true;
         p.maps[0].local_type = 1;
         p.maps[0].remote_prefix = 24;
         p.maps[0].remote_address.set_address(0xC0A83200UL);
         p.maps[3].enabled = true;
         p.maps[3].local_type = 3;  // no prefix: no leftsubnet
         p.maps[3].remote_type = 1;
         p.physical.remote_host.set("192.0.2.1");
         p.psk.set("s3cr\"et");
         p.dpd_enabled = true;
       }},
      {"certificate-transport-any-peer",
       [](IPsecTest& t) {
         zi::TunnelGroup& g = *t.m().GetTunnelGroup(1);
         g.Label("HQ");
         zi::IPSecTunnel& p = g.secondary;
         p.valid = p.enabled = true;
         p.mode = 1;
         p.p1_auth_mode = 2;
         p.p2_auth_mode = 1;
         p.xauth_user = "bob";
         p.xauth_pass = "pw";
         p.cert = "unit";
         p.physical.remote_host.set("0.0.0.0");
         p.physical.next_hop_type = zi::NEXT_HOP_ADDRESS;
         p.physical.next_hop.set_address(0x0A0102FDUL);
         p.local_id.set("@unit");
         p.remote_id.set("@hq");
         p.dpd_enabled = false;
         p.pfs = true;
         p.pfs_group = "modp2048";
         p.clear_route = true;
       }},
      {"hostile-settings-left-out",
       [](IPsecTest& t) {
         // Each group's tunnel holds one text that would add a directive.
         const char* hostile[][2] = {{"psk", "key'\n    leftupdown=/tmp/x"},
                                     {"host", "192.0.2.1 also=evil"},
                                     {"remote-id", "id\"\n    auto=start"},
                                     {"label", "G\nconn evil"}};
         // Group i takes entry i: group 0 the key, 1 the host, 2 the remote id and 3 the label.
         for (int i = 0; i < 4; ++i) {
           zi::TunnelGroup& g = *t.m().GetTunnelGroup(i);
           g.Label(("G" + std::to_string(i)).c_str());
           zi::IPSecTunnel& p = g.primary;
           p.valid = p.enabled = true;
           // A plain host comes first and is replaced only in the "host" entry, so each tunnel has
           // exactly one setting out of order.
           p.physical.remote_host.set("192.0.2.1");
           std::string what = hostile[i][0];
           if (what == "psk") p.psk.set(hostile[i][1]);
           if (what == "host") p.physical.remote_host.set(hostile[i][1]);
           if (what == "remote-id") p.remote_id.set(hostile[i][1]);
           if (what == "label") p.label = hostile[i][1];
         }
         // A line over 255 characters leaves its tunnel out as well.
         zi::IPSecTunnel& long_one = t.m().GetTunnelGroup(0)->secondary;
         long_one.valid = long_one.enabled = true;
         long_one.physical.remote_host.set("192.0.2.2");
         // 250 characters leave room for only five more on the line, which the rest of the
         // directive exceeds.
         long_one.ike_encrypt = std::string(250, 'a');
         // One sound tunnel is written.
         zi::IPSecTunnel& good = t.m().GetTunnelGroup(1)->secondary;
         good.valid = good.enabled = true;
         good.physical.remote_host.set("192.0.2.3");
         good.psk.set("fine");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild();
    // Update() must run before the setup, because it moves each tunnel from the unset interface to
    // the WAN and would read records over settings made earlier.
    m().Update();
    links_up();
    m().IPSecEnable(true);
    c.setup(*this);
    std::string line;
    // The interfaces line is worked out from the tunnels just set up and handed to the manager
    // before the files are built.
    m().ListInterfacesInUse(line);
    m().SetInterfacesLine(line);
    m().CalculateConfigurationParameters();
    std::ostringstream out;
    // Console output is caught in a local stream. The old buffer must be put back before any
    // assertion can leave the test, or std::cout would point at a destroyed stream.
    std::streambuf* console = std::cout.rdbuf(out.rdbuf());
    const bool built = m().BuildConfig();
    std::cout.rdbuf(console);
    const std::string said = out.str();
    ASSERT_TRUE(built);
    if (std::string(c.name) == "hostile-settings-left-out") {
      // One line per tunnel left out, naming its group.
      for (const char* g : {"IPSEC: G0: tunnel IPsec-1 ", "IPSEC: G0: tunnel IPsec-1-1 ", "IPSEC: G1: tunnel IPsec-2 ",
                            "IPSEC: G2: tunnel IPsec-3 ", "IPSEC: G3: tunnel G\\x0Aconn evil "})
        EXPECT_NE(said.find(g), std::string::npos) << g << " in " << said;
    }
    EXPECT_EQ(conf(), golden(std::string(c.name) + ".conf"));
    EXPECT_EQ(secrets(), golden(std::string(c.name) + ".secrets"));
    // With this variable set the golden files are rewritten, but after the comparison: that run
    // still reports the differences, and the next one compares against the new files.
    if (std::getenv("ZT_WRITE_GOLDEN")) {
      std::ofstream(std::string(ZT_TESTDATA_DIR) + "/" + c.name + ".conf") << conf();
      std::ofstream(std::string(ZT_TESTDATA_DIR) + "/" + c.name + ".secrets") << secrets();
    }
    struct stat st {};
    ASSERT_EQ(::stat(root(zi::Manager::CONFIG_PATH).c_str(), &st), 0);
    // Both files must be readable and writable by the owner alone; the mask drops the file type
    // bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(root(zi::Manager::SECRETS_PATH).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(IPsecTest, TheInterfacesLineListsEachDeviceOnce) {
  m().Update();
  // The old text shows that the line is cleared, and not appended to, when no tunnel is in use.
  std::string line = "stale";
  EXPECT_FALSE(m().ListInterfacesInUse(line));
  EXPECT_EQ(line, "");
  links_up();
  // These two tunnels both sit on the WAN, so eth1 must appear once and take only ipsec0.
  for (int g : {0, 2}) {
    zi::IPSecTunnel& p = m().GetTunnelGroup(g)->primary;
    p.valid = p.enabled = true;
  }
  zi::IPSecTunnel& lan_one = m().GetTunnelGroup(3)->secondary;
  lan_one.valid = lan_one.enabled = true;
  lan_one.physical.interface_id = zif::IFACE_LAN;
  EXPECT_TRUE(m().ListInterfacesInUse(line));
  // The LAN tunnel's device gets the next number. The blank after the last pair and the line end
  // belong to the expected text.
  EXPECT_EQ(line, "    interfaces=\"ipsec0=eth1 ipsec1=eth0 \"\n");
}

}  // namespace
