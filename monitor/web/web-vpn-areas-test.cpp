// The "pptp" and "vpn" areas over a unit with pptp and openvpn installed:
// every key with its answer codes, texts filtered and refused, passwords
// never answered and kept when given empty, and the areas of a unit
// without the programs.
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "monitor/service-test-support.h"
#include "monitor/vpn/pptp-l2tp-manager.h"
#include "monitor/vpn/ssl-vpn-manager.h"
#include "monitor/web/web-area-test-support.h"
#include "monitor/web/web-service.h"
#include "zlb/os/time.h"

namespace zt::qnv::testing {
namespace {

// Drives the web service's get and set handlers with lists of keys and arguments and compares the
// answers as text. Each test begins with build(), which settles whether the unit has the VPN
// programs and so whether the two managers exist. Tests then write through the set handlers, read
// back through the get handlers, and look straight into the managers' objects for what the keys do
// not answer. State carries over within a test, so the order of rows and of check() calls matters.
class vpn_areas : public web_area_fixture {
 protected:
  // The programs are copied into the unit's root before the service opens. With them the tests
  // find both managers, without them both pointers are null, so a copy made after open_web() would
  // come too late for what the tests assert.
  void build(bool programs) {
    if (programs)
      for (const char* f : {"bin/pptp", "bin/l2tpd", "bin/openvpn"})
        fs::copy_file(std::string(ZT_SIM_DIR) + "/" + f, root("/" + std::string(f)));
    open_web();
  }
  // Dereferences the manager, so it may be used only after build(true). The reference is to the
  // live tunnel, which lets a test both read fields and set them.
  pptp_l2tp::tunnel_config& tunnel(int n) { return a().pptp_l2tp->tunnel(n); }
  // Brings tunnel n to the valid state through the set handler, as a page would, with validate
  // last because it judges the fields set before it. Only the label differs between tunnels. The
  // c_str() pointers come from temporary strings, which live until the whole check() call ends, so
  // the rows must not be moved into a variable that outlives them.
  void complete(int n, const char* label) {
    check(PPTP_SET, {
                        {{"pptp", "label", std::to_string(n).c_str(), label}, "0"},
                        {{"pptp", "remote-host", std::to_string(n).c_str(), "vpn.example.net"}, "0"},
                        {{"pptp", "username", std::to_string(n).c_str(), "alice"}, "0"},
                        {{"pptp", "password", std::to_string(n).c_str(), "s3cret;x"}, "0"},
                        {{"pptp", "validate", std::to_string(n).c_str()}, "0"},
                    });
  }

  static constexpr auto PPTP_GET = &web::service::pptp_get_handler;
  static constexpr auto PPTP_SET = &web::service::pptp_set_handler;
  static constexpr auto VPN_GET = &web::service::vpn_get_handler;
  static constexpr auto VPN_SET = &web::service::vpn_set_handler;
};

// The keys here are ones that work when the programs are present, so -1 stems from the absent
// manager and not from a bad key or index.
TEST_F(vpn_areas, without_the_programs_every_key_answers_minus_one) {
  build(false);
  ASSERT_EQ(a().pptp_l2tp, nullptr);
  ASSERT_EQ(a().ssl_vpn, nullptr);
  check(PPTP_GET, {{{"pptp", "count"}, "-1"}, {{"pptp", "label", "0"}, "-1"}});
  check(PPTP_SET, {{{"pptp", "label", "0", "x"}, "-1"}, {{"pptp", "l2tp-use-loopback", "1"}, "-1"}});
  check(VPN_GET, {{{"vpn", "enabled"}, "-1"}, {{"vpn", "pass"}, "-1"}});
  check(VPN_SET, {{{"vpn", "enabled", "1"}, "-1"}});
}

TEST_F(vpn_areas, pptp_counts_indices_and_tunnel_keys) {
  build(true);
  ASSERT_NE(a().pptp_l2tp, nullptr);
  // A fresh unit has three empty tunnels, numbered 0 to 2. A missing argument gives -122, an index
  // that is out of range or no number gives -10, and an unknown key gives -100.
  check(PPTP_GET, {
                      {{"pptp"}, "-122"},
                      {{"pptp", "count"}, "3"},
                      {{"pptp", "free"}, "3"},
                      {{"pptp", "next-free"}, "0"},
                      {{"pptp", "errored"}, "0"},
                      {{"pptp", "l2tp-use-loopback"}, "0"},
                      {{"pptp", "label"}, "-122"},
                      {{"pptp", "label", "3"}, "-10"},
                      {{"pptp", "label", "x"}, "-10"},
                      {{"pptp", "if-key", "2"}, "22"},
                      {{"pptp", "mtu", "1"}, "1400"},
                      {{"pptp", "nonsense", "1"}, "-100"},
                  });
  // Tunnel 1 is left empty on purpose: with 0 and 2 taken, next-free must find the gap and answer
  // 1, and free must answer 3 - 2 = 1.
  complete(0, "a");
  complete(2, "c");
  // The 7 given for auth-windows-server reads back as 1 below, so it is kept as a flag. The
  // loopback key belongs to no single tunnel and takes its value where the others take an index.
  check(PPTP_SET, {
                      {{"pptp", "enabled", "0", "1"}, "0"},
                      {{"pptp", "auth-windows-server", "0", "7"}, "0"},
                      {{"pptp", "type", "2", "1"}, "0"},
                      {{"pptp", "mtu", "2", "1300"}, "0"},
                      {{"pptp", "domain", "2", "CORP"}, "0"},
                      {{"pptp", "l2tp-use-loopback", "1"}, "0"},
                      {{"pptp", "enabled", "0"}, "-122"},
                      {{"pptp", "enabled", "5", "1"}, "-10"},
                      {{"pptp", "nonsense", "1", "1"}, "-100"},
                  });
  check(PPTP_GET, {
                      {{"pptp", "next-free"}, "1"},
                      {{"pptp", "free"}, "1"},
                      {{"pptp", "valid-count"}, "2"},
                      {{"pptp", "enabled-count"}, "1"},
                      {{"pptp", "errored"}, "2"},
                      {{"pptp", "l2tp-use-loopback"}, "1"},
                      {{"pptp", "valid", "0"}, "1"},
                      {{"pptp", "enabled", "0"}, "1"},
                      {{"pptp", "auth-windows-server", "0"}, "1"},
                      {{"pptp", "connected", "0"}, "0"},
                      {{"pptp", "label", "2"}, "c"},
                      {{"pptp", "remote-host", "2"}, "vpn.example.net"},
                      {{"pptp", "domain", "2"}, "CORP"},
                      {{"pptp", "username", "2"}, "alice"},
                      {{"pptp", "type", "2"}, "1"},
                      {{"pptp", "mtu", "2"}, "1300"},
                  });
  // No tunnel really connects here, so the start time is set by hand. The pattern accepts anything
  // below ten minutes, which leaves room for a slow run.
  tunnel(2).up_since.store(zlb::os::uptime());
  EXPECT_TRUE(std::regex_match(run(PPTP_GET, {"pptp", "uptime", "2"}), std::regex("00:0\\d:\\d\\d")));
  // Filling the gap takes the last free tunnel. The -1 of next-free then means that none is left,
  // although the manager exists; deleting tunnel 1 makes it the next free one again.
  complete(1, "b");
  check(PPTP_GET, {{{"pptp", "next-free"}, "-1"}, {{"pptp", "free"}, "0"}});
  check(PPTP_SET, {{{"pptp", "delete", "1"}, "0"}});
  check(PPTP_GET, {{{"pptp", "next-free"}, "1"}, {{"pptp", "valid", "1"}, "0"}});
}

TEST_F(vpn_areas, pptp_texts_are_filtered_unsafe_ones_refused_and_passwords_never_answered) {
  build(true);
  complete(0, "a");
  // A label or host is cut down to what is allowed and still answers 0, while a user, domain or
  // password with a forbidden character is refused whole with -125 and the stored value stays.
  check(PPTP_SET, {
                      // Leading blanks and the ';' go, then 10 characters.
                      {{"pptp", "label", "0", "  My tunnel 1;"}, "0"},
                      {{"pptp", "password", "0", ""}, "0"},
                      {{"pptp", "username", "0", "bob smith"}, "-125"},
                      {{"pptp", "username", "0", "bob#1"}, "-125"},
                      {{"pptp", "domain", "0", "C\\D"}, "-125"},
                      {{"pptp", "domain", "0", "C'D"}, "-125"},
                      {{"pptp", "password", "0", "new\npass"}, "-125"},
                      {{"pptp", "remote-host", "0", "10.0.0.1 plugin"}, "0"},
                  });
  // Without the blanks and the ';' the text is "My tunnel 1", 11 characters; cutting it to 10
  // drops the 1 and keeps the blank before it.
  EXPECT_EQ(tunnel(0).label, "My tunnel ");
  // Neither the empty password nor the refused one with a line break replaced the first. Its ';'
  // also shows that the label's filter is not applied to passwords.
  EXPECT_EQ(tunnel(0).password, "s3cret;x");
  EXPECT_EQ(tunnel(0).user, "alice");
  EXPECT_EQ(tunnel(0).domain, "");
  // The name filter keeps the first word only.
  EXPECT_EQ(tunnel(0).host, "10.0.0.1");
  check(PPTP_GET, {{{"pptp", "password", "0"}, ""}, {{"pptp", "label", "0"}, "My tunnel "}});
  check(PPTP_SET, {{{"pptp", "validate", "0"}, "2"}});
}

TEST_F(vpn_areas, pptp_rollback_reads_the_saved_tunnel_again_and_restart_is_requested) {
  build(true);
  complete(1, "saved");
  // The save has to fall between complete() and the changes below, since this saved state is what
  // rollback brings back.
  units->write_config();
  // Rollback comes after the delete, so it must restore a removed tunnel as well as changed
  // fields. Restart follows it, so that the request is not lost to the reload.
  check(PPTP_SET, {
                      {{"pptp", "label", "1", "changed"}, "0"},
                      {{"pptp", "username", "1", "mallory"}, "0"},
                      {{"pptp", "delete", "1"}, "0"},
                      {{"pptp", "rollback", "1"}, "0"},
                      {{"pptp", "restart", "1"}, "0"},
                  });
  EXPECT_EQ(tunnel(1).label, "saved");
  EXPECT_EQ(tunnel(1).user, "alice");
  EXPECT_EQ(tunnel(1).password, "s3cret;x");
  EXPECT_TRUE(tunnel(1).valid);
  EXPECT_TRUE(tunnel(1).restart_requested.load());
}

TEST_F(vpn_areas, vpn_keys_read_back_and_secrets_stay_unanswered) {
  build(true);
  ASSERT_NE(a().ssl_vpn, nullptr);
  // Unlike in the "pptp" area, an unknown key answers -10 here, the same as a bad index. The
  // static address and its mask are set in one request, and leaving out the mask gives -122.
  check(VPN_SET, {
                     {{"vpn"}, "-122"},
                     {{"vpn", "loopback", "1"}, "0"},
                     {{"vpn", "enabled", "1"}, "0"},
                     {{"vpn", "remote-addr", "1", "  gw.example.net extra"}, "0"},
                     {{"vpn", "remote-port", "1", "1195"}, "0"},
                     {{"vpn", "remote-addr", "2", "x"}, "-10"},
                     {{"vpn", "remote-port", "7", "1"}, "-10"},
                     {{"vpn", "remote-addr", "0"}, "-122"},
                     {{"vpn", "use-static-address", "10.8.0.2", "255.255.255.0"}, "0"},
                     {{"vpn", "use-static-address", "10.8.0.2"}, "-122"},
                     {{"vpn", "mode", "0"}, "0"},
                     {{"vpn", "tun-mtu", "1400"}, "0"},
                     {{"vpn", "user", "carol"}, "0"},
                     {{"vpn", "pass", "p@ss"}, "0"},
                     {{"vpn", "pass", ""}, "0"},
                     {{"vpn", "pass", "a\nb"}, "-125"},
                     {{"vpn", "cert", "unit-client"}, "0"},
                     {{"vpn", "client-client", "1"}, "0"},
                     {{"vpn", "user-auth", "1"}, "0"},
                     {{"vpn", "mode"}, "-122"},
                     {{"vpn", "nonsense", "1"}, "-10"},
                     {{"vpn", "restart"}, "0"},
                 });
  // Read from the settings themselves because the "pass" key answers an empty text: only here does
  // it show that "p@ss" outlived both the empty and the refused password.
  vpn::data& d = a().ssl_vpn->settings();
  EXPECT_TRUE(d.useLoopback);
  EXPECT_TRUE(d.clientToClient);
  EXPECT_TRUE(d.restartRequested.load());
  EXPECT_EQ(d.password, "p@ss");
  // The one request that set the static address reads back through three keys: the flag, the
  // address and the mask. Uptime is empty as long as the client is not connected.
  check(VPN_GET, {
                     {{"vpn"}, "-122"},
                     {{"vpn", "loopback"}, "1"},
                     {{"vpn", "enabled"}, "1"},
                     {{"vpn", "remote-addr", "1"}, "gw.example.net"},
                     {{"vpn", "remote-port", "1"}, "1195"},
                     {{"vpn", "remote-port", "2"}, "-10"},
                     {{"vpn", "remote-port"}, "-122"},
                     {{"vpn", "use-static-address"}, "1"},
                     {{"vpn", "static-address"}, "10.8.0.2"},
                     {{"vpn", "static-netmask"}, "255.255.255.0"},
                     {{"vpn", "mode"}, "0"},
                     {{"vpn", "tun-mtu"}, "1400"},
                     {{"vpn", "user"}, "carol"},
                     {{"vpn", "pass"}, ""},
                     {{"vpn", "cert"}, "unit-client"},
                     {{"vpn", "user-auth"}, "1"},
                     {{"vpn", "uptime"}, ""},
                     {{"vpn", "nonsense"}, "-10"},
                 });
  // State and start time are both set by hand in place of a real connection, after which uptime
  // changes from empty to a time and the state key answers the state's number.
  d.clientState.store(vpn::STATE_CONNECTED);
  d.connectedSince.store(zlb::os::uptime());
  EXPECT_TRUE(std::regex_match(run(VPN_GET, {"vpn", "uptime"}), std::regex("00:0\\d:\\d\\d")));
  check(VPN_GET, {{{"vpn", "state"}, "9"}});
  check(VPN_SET, {{{"vpn", "disable-static-address"}, "0"}});
  check(VPN_GET, {{{"vpn", "use-static-address"}, "0"}});
}

}  // namespace
}  // namespace zt::qnv::testing
