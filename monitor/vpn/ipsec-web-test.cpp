// The "ipsec" area's handlers on a unit whose IPsec tools are installed:
// every key of both directions, the group and tunnel paths with their codes,
// the wizard's form checks, the refusal of texts that could change the
// daemon's files or command lines, and secrets never answered.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "monitor/service-test-support.h"
#include "monitor/vpn/ipsec-manager.h"
#include "monitor/vpn/ipsec-web.h"
#include "zlb/os/time.h"
#include "zlb/web/request-test-support.h"
#include "zlb/webserver/ws/runtime.h"
#include "zlb/webserver/ws/webs.h"

namespace zt::qnv::testing {
namespace {

namespace zi = zt::qnv::ipsec;

// Puts each word in quotes for a failure message, so an empty word or one with a blank in it still
// shows: {"label", "a b", ""} becomes 'label' 'a b' '' with a trailing space. A null word is not
// allowed, since it is added to a std::string.
std::string words_of(std::vector<const char*> const& words) {
  std::string t;
  for (auto* w : words) t += std::string("'") + w + "' ";
  return t;
}

// A request whose form variables the test sets.
class form_request {
 public:
  // The engine is opened in the initializer list because request_ needs its id. The variable table
  // is opened in the body, so it is there before the first var() call writes to it.
  form_request() : eid_(ejOpenEngine(-1, -1)), request_(nullptr, &wp_, eid_) { wp_.cgiVars = symOpen(64); }
  // Gives back the variable table and the script engine the constructor opened; each test case
  // builds its own pair.
  ~form_request() {
    symClose(wp_.cgiVars);
    ejCloseEngine(eid_);
  }
  // A copy would close the same table and engine a second time in its destructor, so copying is
  // ruled out.
  form_request(const form_request&) = delete;
  form_request& operator=(const form_request&) = delete;
  // Call this before the handler runs. A name that was not set reads as "" in the form checks,
  // which is how the cases express a field missing from the form.
  void var(const char* name, const char* value) { websSetVar(&wp_, name, value); }
  // Plants "(none)" as the result first, so that a handler that sets no result can be told from
  // one that answers an empty text. Take the request anew for each call, or an earlier answer
  // could be mistaken for the new one.
  zlb::web::request& request() {
    ejSetResult(eid_, "(none)");
    return request_;
  }
  // A null result reads as "", so the comparison in the test never builds a string from null.
  std::string result() const {
    const char* r = ejGetResult(eid_);
    return r != nullptr ? r : "";
  }

 private:
  // Members are initialised in the order they stand here: the zeroed web record and the engine id
  // must both exist before request_ is built from them. Reordering them would hand request_ an id
  // not yet set.
  websRec wp_{};
  int eid_;
  zlb::web::request request_;
};

// Runs the two area handlers directly against a service built on the fixture's file tree. get()
// and set() take the words as a page writes them after the area name, check the handler's return
// value and give back its answer. run() strings such calls into a conversation on one unit, and
// group() reaches behind the handlers for what no key answers, such as a stored password. SetUp
// must place the tool before the service is made, because the manager exists only if the service
// finds it.
class web_ipsec_test : public unit_fixture {
 protected:
  void SetUp() override {
    root.write("/bin/ipsec", "#!/bin/sh\nexit 0\n");
    // A script needs the execute bit to be run; writing the text alone does not promise it.
    fs::permissions(root("/bin/ipsec"), fs::perms::owner_all);
    units = std::make_unique<service>("/web");
    units->read_config();
    zt::platform::use_clock(&manual_clock());
    // A fatal failure here makes the test framework skip the test body, so m() and group() are not
    // reached with a null manager.
    ASSERT_NE(a().ipsec, nullptr);
  }
  // Also runs after a test that already dropped the clock and rebuilt the service, so each step
  // has to stand being repeated. The clock is let go before the service is destroyed, the same
  // order the rebuilding test follows.
  void TearDown() override {
    zt::platform::use_clock(nullptr);
    units.reset();
  }

  arena& a() { return units->get_arena(); }
  // Dereferences without a check: usable only while the service has a manager. References from
  // here and from group() end with units.reset().
  zi::Manager& m() { return *a().ipsec; }
  // Takes indexes 0 to 3 and goes past the handlers and their mutex, so use it only while no other
  // thread works on the manager.
  zi::TunnelGroup& group(int i) { return *m().GetTunnelGroup(i); }

  // Takes the words by value because it puts the area name in front: the handlers expect it as
  // argv[0] and the key as argv[1]. get({}) therefore passes one word, one fewer than the two the
  // handler asks for.
  std::string get(std::vector<const char*> words) {
    words.insert(words.begin(), "ipsec");
    web::testing::answer_request r;
    EXPECT_EQ(zi::WebGetHandler(r.request(), static_cast<int>(words.size()), words.data(), a()), 1);
    return r.result();
  }
  // The handler returns 0 in one case, connection maintenance refused with -555; the other paths
  // return 1, even when the answer is an error code. That is why the expected return value is a
  // parameter with 1 as its default.
  std::string set(std::vector<const char*> words, int returned = 1) {
    words.insert(words.begin(), "ipsec");
    web::testing::answer_request r;
    EXPECT_EQ(zi::WebSetHandler(r.request(), static_cast<int>(words.size()), words.data(), a()), returned);
    return r.result();
  }

  // One call and its exact answer. The words are bare pointers, which suits the literals of the
  // tables; a built string would have to outlive the run.
  struct step {
    bool is_set;
    std::vector<const char*> words;
    std::string answer;
  };
  // Steps act on the same unit in turn, so a row may depend on the ones above it. A mismatch does
  // not stop the run, so one failed set can bring down later reads; look at the first failure.
  void run(std::vector<step> const& steps) {
    for (auto const& s : steps)
      EXPECT_EQ(s.is_set ? set(s.words) : get(s.words), s.answer) << (s.is_set ? "set " : "get ") << words_of(s.words);
  }

  std::unique_ptr<service> units;
};

// Shows the order of the handler's checks. "mtu" without a value is a known key and answers -122,
// while "nosuch" answers -111, since the set handler looks at the name before it counts the value.
// "debug" set to 7 reads back as 1 because it is kept as a flag, and an MTU of 0 is answered as an
// empty text.
TEST_F(web_ipsec_test, area_keys_read_back_and_unknown_or_short_calls_are_refused) {
  run({
      {false, {"max"}, "4"},
      {false, {"max-map"}, "10"},
      {false, {"number-valid"}, "0"},
      {false, {"space"}, "4"},
      {false, {"next-free"}, "0"},
      {false, {"enabled"}, "0"},
      {false, {"enabled-count"}, "0"},
      {false, {"errored"}, "0"},
      {false, {"mtu"}, ""},
      {false, {"raw-status"}, ""},
      {true, {"enabled", "1"}, "0"},
      {true, {"nat-t", "0"}, "0"},
      {true, {"debug", "7"}, "0"},
      {true, {"nat-ka", "30"}, "0"},
      {true, {"mtu", "1400"}, "0"},
      {false, {"enabled"}, "1"},
      {false, {"nat-t"}, "0"},
      {false, {"debug"}, "1"},
      {false, {"nat-ka"}, "30"},
      {false, {"mtu"}, "1400"},
      {true, {"restart"}, "0"},
      {false, {"nosuch"}, "-111"},
      {true, {"nosuch", "1"}, "-111"},
      // Too short: nothing read, nothing changed.
      {false, {}, "-122"},
      {true, {}, "-122"},
      {true, {"mtu"}, "-122"},
      {false, {"mtu"}, "1400"},
      {false, {"group", "0"}, "-122"},
      {false, {"tunnel", "0", "0"}, "-122"},
      {true, {"group", "0"}, "-122"},
      {true, {"tunnel", "0", "0"}, "-122"},
      {true, {"validate"}, "-122"},
  });
}

// The null manager is tested before the word count and before the mutex is taken from it, so even
// an empty call answers -1 here rather than -122.
TEST_F(web_ipsec_test, without_the_ipsec_tools_every_call_answers_minus_one) {
  // SetUp built a unit that has the tool, so it is taken down first; the file must be gone before
  // the new service is constructed, as that is when the manager is made or left out.
  zt::platform::use_clock(nullptr);
  units.reset();
  fs::remove(root("/bin/ipsec"));
  units = std::make_unique<service>("/web");
  ASSERT_EQ(a().ipsec, nullptr);
  EXPECT_EQ(get({"max"}), "-1");
  EXPECT_EQ(get({"tunnel", "0", "0", "label"}), "-1");
  EXPECT_EQ(set({"enabled", "1"}), "-1");
  // With a manager present the same call answers -122; here the count is never reached.
  EXPECT_EQ(set({}), "-1");
}

// Model 7 is lowered to 2, the highest one. The two long labels have 33 and 32 characters, one
// past the cap and one exactly on it. In group 1 "next-free" goes 0, 1, -1 as its two tunnels
// become valid, while the area's "next-free" stays 0 because group 0 is still unused. "delete"
// clears the valid flag of both tunnels.
TEST_F(web_ipsec_test, group_keys_configure_delete_and_maintenance) {
  // In the maintenance row the words after "configure" are operation, poll period, retry period,
  // establishment polls, failed polls, protocol and address. The tester takes the counts in
  // another order, so 3 and 4 differ on purpose: swapped arguments would show when they are read
  // back.
  run({
      {true, {"group", "2", "configure", "Site", "7", "600", "60", "5"}, "0"},
      {false, {"group", "2", "label"}, "Site"},
      {false, {"group", "2", "redundancy-model"}, "2"},
      {false, {"group", "2", "reconnect-timeout-seconds"}, "600"},
      {false, {"group", "2", "primary-exclusive-timeout-seconds"}, "60"},
      {false, {"group", "2", "secondary-hold-timeout-minutes"}, "5"},
      {true, {"group", "2", "configure", "Plant-1.b_x", "1", "1", "2", "3"}, "0"},
      {false, {"group", "2", "redundancy-model"}, "1"},
      // Labels outside the wizard's rule, and past the cap, change nothing.
      {true, {"group", "2", "configure", "1st", "0", "1", "1", "1"}, "-100"},
      {true, {"group", "2", "configure", "a b", "0", "1", "1", "1"}, "-100"},
      {true, {"group", "2", "configure", "a'b", "0", "1", "1", "1"}, "-100"},
      {true, {"group", "2", "configure", "a;reboot", "0", "1", "1", "1"}, "-100"},
      {true, {"group", "2", "configure", "", "0", "1", "1", "1"}, "-100"},
      {true, {"group", "2", "configure", "Abcdefghijabcdefghijabcdefghijabc", "0", "1", "1", "1"}, "-100"},
      {false, {"group", "2", "label"}, "Plant-1.b_x"},
      {false, {"group", "2", "redundancy-model"}, "1"},
      {true, {"group", "2", "configure", "Abcdefghijabcdefghijabcdefghijab", "0", "1", "1", "1"}, "0"},
      {true, {"group", "2", "configure", "Site"}, "-122"},
      // The group index: -999 on both paths, also before a short call's
      // words would be read.
      {false, {"group", "4", "label"}, "-999"},
      {false, {"group", "-1", "label"}, "-999"},
      {true, {"group", "4", "configure", "Site", "0", "1", "1", "1"}, "-999"},
      {true, {"group", "-1", "restart"}, "-999"},
      {true, {"group", "x", "restart"}, "-999"},
      {false, {"group", "2", "nosuch"}, "-100"},
      {true, {"group", "2", "nosuch"}, "-100"},
      {false, {"group", "1", "valid"}, "0"},
      {false, {"group", "1", "valid-count"}, "0"},
      {false, {"group", "1", "next-free"}, "0"},
      {false, {"group", "1", "enabled"}, "0"},
      {true, {"tunnel", "1", "0", "validate"}, "0"},
      {true, {"tunnel", "1", "0", "enabled", "1"}, "0"},
      {false, {"group", "1", "valid-count"}, "1"},
      {false, {"group", "1", "next-free"}, "1"},
      {false, {"group", "1", "valid"}, "1"},
      {false, {"group", "1", "enabled"}, "1"},
      {false, {"number-valid"}, "1"},
      {false, {"next-free"}, "0"},
      {true, {"tunnel", "1", "1", "validate"}, "0"},
      {false, {"group", "1", "next-free"}, "-1"},
      {true, {"group", "1", "enabled", "0"}, "0"},
      {false, {"group", "1", "enabled"}, "0"},
      {true, {"group", "1", "delete"}, "0"},
      {false, {"group", "1", "valid-count"}, "0"},
      {false, {"group", "1", "uptime"}, ""},
      {false, {"group", "1", "key-period"}, ""},
      {false, {"group", "1", "ip-list"}, "0.0.0.0"},
      // Connection maintenance.
      {true, {"group", "0", "connection-maintenance", "configure", "1", "60", "10", "3", "4", "1", "10.0.0.9"}, "0"},
      {false, {"group", "0", "connection-maintenance", "polling-mode"}, "1"},
      {false, {"group", "0", "connection-maintenance", "poll-period"}, "60"},
      {false, {"group", "0", "connection-maintenance", "retry-period"}, "10"},
      {false, {"group", "0", "connection-maintenance", "failed-establishment-polls"}, "3"},
      {false, {"group", "0", "connection-maintenance", "failed-polls"}, "4"},
      {false, {"group", "0", "connection-maintenance", "poll-type"}, "1"},
      {false, {"group", "0", "connection-maintenance", "poll-address"}, "10.0.0.9"},
      {false, {"group", "0", "connection-maintenance", "data-outstanding"}, "0"},
      {false, {"group", "0", "connection-maintenance", "timeout-count"}, "0"},
      {false, {"group", "0", "connection-maintenance", "nosuch"}, "-133"},
      {false, {"group", "0", "connection-maintenance"}, "-122"},
      {true, {"group", "0", "connection-maintenance", "other"}, "-130"},
      {true, {"group", "0", "connection-maintenance", "configure", "1", "60"}, "-122"},
      {false, {"group", "0", "connection-maintenance", "poll-period"}, "60"},
  });
  // A disabled tester keeps no establishment count.
  EXPECT_EQ(set({"group", "0", "connection-maintenance", "configure", "0", "60", "10", "3", "4", "2", "10.0.0.9:80"}),
            "0");
  // The call sent 3 for this count, but group_set passes 0 on when the operation is the disabled
  // one.
  EXPECT_EQ(get({"group", "0", "connection-maintenance", "failed-establishment-polls"}), "0");
  // Unknown operations or protocols: -555, nothing stored, and 0 returned.
  EXPECT_EQ(set({"group", "0", "connection-maintenance", "configure", "4", "5", "5", "5", "5", "1", "x"}, 0), "-555");
  // Operation 1 was accepted further up, so here it is protocol 3 that brings the refusal.
  EXPECT_EQ(set({"group", "0", "connection-maintenance", "configure", "1", "5", "5", "5", "5", "3", "x"}, 0), "-555");
  // So is a poll address that is no address or host name: it is an item of
  // the tester's record ("m=1;a=x;m=0" would switch its polls off).
  EXPECT_EQ(set({"group", "0", "connection-maintenance", "configure", "1", "5", "5", "5", "5", "1", "x;m=0"}, 0),
            "-555");
  EXPECT_EQ(set({"group", "0", "connection-maintenance", "configure", "1", "5", "5", "5", "5", "1", "a b"}, 0), "-555");
  // Operation, protocol and address are checked together before the tester is touched, so after
  // four refusals the address of the last accepted call is still there.
  EXPECT_EQ(get({"group", "0", "connection-maintenance", "poll-address"}), "10.0.0.9:80");
}

TEST_F(web_ipsec_test, a_connected_group_shows_its_times_and_addresses) {
  zi::TunnelGroup& g = group(0);
  g.Label("Site");
  // Makes the secondary the active tunnel, so that the word "active" in a path, and the group's
  // own times, must lead to it and not to the primary.
  g.primary_active = false;
  g.secondary.label = "Backup";
  // The times below are unsigned and lie up to 86461 seconds back. Moving on 100000 seconds first
  // leaves at least 13539, so the subtraction cannot wrap below zero.
  manual_clock().advance(std::chrono::seconds(100000));
  // The clock moves only when the test advances it, so the handler reads the same uptime and the
  // expected seconds are exact.
  const unsigned long now = zlb::os::uptime();
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds, hence "01:02:05" below.
  g.secondary.connected_since = now - 3725;
  // One full day plus 61 seconds, to bring out the form with a day count. It differs from the
  // connection time so that mixing up the two fields would be noticed.
  g.secondary.key_time = now - (86400 + 61);
  g.secondary.Interface()->current_address.set_address(0x0A090807UL);
  EXPECT_EQ(get({"tunnel", "0", "active", "label"}), "Backup");
  EXPECT_EQ(get({"tunnel", "0", "active", "group-label"}), "Site_Backup");
  EXPECT_EQ(get({"group", "0", "uptime"}), "01:02:05");
  EXPECT_EQ(get({"group", "0", "key-period"}), "1 day 00:01:01");
  std::string addresses;
  // The expected list comes from the tunnel itself, so this checks that the handler passes it on,
  // not how it is laid out.
  g.secondary.GetAllIPAddresses(addresses);
  EXPECT_EQ(get({"group", "0", "ip-list"}), addresses);
  std::string status = g.StatusStr(false);
  // Without this, two empty texts would count as a match in the next comparison.
  EXPECT_FALSE(status.empty());
  // Texts are answered with angle brackets turned into entities, so the group's plain status has
  // to go through the same change before it is compared.
  EXPECT_EQ(get({"group", "0", "status"}), zlb::web::angle_entities(status.c_str()));
}

// Each value is written and read back through the handlers. Flags come back as 0 or 1, so
// "clear-route" set to 3 reads 1. "@peer <x>" is stored as typed and escaped only in the answer.
// On interface 5 the hop word "x" is never parsed, while on interface 0 it must be an address. A
// group index has to be a clean number, but the tunnel word "x" reads as 0, which is why that path
// answers the primary's label.
TEST_F(web_ipsec_test, tunnel_keys_read_back_as_they_were_set) {
  run({
      {true, {"group", "0", "configure", "Site", "2", "600", "60", "5"}, "0"},
      {true, {"tunnel", "0", "0", "label", "  Main-1.a"}, "0"},
      {false, {"tunnel", "0", "0", "label"}, "Main-1.a"},
      {false, {"tunnel", "0", "0", "group-label"}, "Site_Main-1.a"},
      // Cut to ten kept characters, ';' dropped by the filter.
      {true, {"tunnel", "0", "0", "label", "Ab;cdefghijklmn"}, "0"},
      {false, {"tunnel", "0", "0", "label"}, "Abcdefghij"},
      {true, {"tunnel", "0", "1", "label", "Backup"}, "0"},
      {false, {"tunnel", "0", "1", "label"}, "Backup"},
      {false, {"tunnel", "0", "active", "label"}, "Abcdefghij"},
      {true, {"tunnel", "0", "0", "local-id", "@unit"}, "0"},
      {true, {"tunnel", "0", "0", "remote-id", "@peer <x>"}, "0"},
      {false, {"tunnel", "0", "0", "local-id"}, "@unit"},
      {false, {"tunnel", "0", "0", "remote-id"}, "@peer &lt;x&gt;"},
      {true, {"tunnel", "0", "0", "xauth-user", "op"}, "0"},
      {true, {"tunnel", "0", "0", "xauth-pass", "x;y"}, "0"},
      {false, {"tunnel", "0", "0", "xauth-user"}, "op"},
      {true, {"tunnel", "0", "0", "cert", "unit-cert"}, "0"},
      {false, {"tunnel", "0", "0", "cert"}, "unit-cert"},
      {true, {"tunnel", "0", "0", "ike-encrypt", "3des"}, "0"},
      {true, {"tunnel", "0", "0", "ike-hash", "md5"}, "0"},
      {true, {"tunnel", "0", "0", "ike-group", "modp2048"}, "0"},
      {true, {"tunnel", "0", "0", "esp-encrypt", "aes256"}, "0"},
      {true, {"tunnel", "0", "0", "esp-hash", "sha2_256"}, "0"},
      {true, {"tunnel", "0", "0", "pfs-group", "modp1536"}, "0"},
      {false, {"tunnel", "0", "0", "ike-encrypt"}, "3des"},
      {false, {"tunnel", "0", "0", "ike-hash"}, "md5"},
      {false, {"tunnel", "0", "0", "ike-group"}, "modp2048"},
      {false, {"tunnel", "0", "0", "esp-encrypt"}, "aes256"},
      {false, {"tunnel", "0", "0", "esp-hash"}, "sha2_256"},
      {false, {"tunnel", "0", "0", "pfs-group"}, "modp1536"},
      {true, {"tunnel", "0", "0", "aggr-mode", "1"}, "0"},
      {true, {"tunnel", "0", "0", "init-rekey", "0"}, "0"},
      {true, {"tunnel", "0", "0", "dpd-enabled", "0"}, "0"},
      {true, {"tunnel", "0", "0", "clear-route", "3"}, "0"},
      {true, {"tunnel", "0", "0", "pfs", "1"}, "0"},
      {true, {"tunnel", "0", "0", "common-cert", "1"}, "0"},
      {false, {"tunnel", "0", "0", "aggr-mode"}, "1"},
      {false, {"tunnel", "0", "0", "init-rekey"}, "0"},
      {false, {"tunnel", "0", "0", "dpd-enabled"}, "0"},
      {false, {"tunnel", "0", "0", "clear-route"}, "1"},
      {false, {"tunnel", "0", "0", "pfs"}, "1"},
      {false, {"tunnel", "0", "0", "common-cert"}, "1"},
      {false, {"tunnel", "0", "0", "valid"}, "0"},
      {false, {"tunnel", "0", "0", "enabled"}, "0"},
      {true, {"tunnel", "0", "0", "valid", "1"}, "0"},
      {true, {"tunnel", "0", "0", "enabled", "1"}, "0"},
      {false, {"tunnel", "0", "0", "enabled"}, "1"},
      {true, {"tunnel", "0", "0", "mode", "1"}, "0"},
      {true, {"tunnel", "0", "0", "local-protocol", "6"}, "0"},
      {true, {"tunnel", "0", "0", "local-port", "80"}, "0"},
      {true, {"tunnel", "0", "0", "remote-protocol", "6"}, "0"},
      {true, {"tunnel", "0", "0", "remote-port", "8080"}, "0"},
      {true, {"tunnel", "0", "0", "p1-auth-mode", "2"}, "0"},
      {true, {"tunnel", "0", "0", "p2-auth-mode", "1"}, "0"},
      {true, {"tunnel", "0", "0", "startup", "0"}, "0"},
      {true, {"tunnel", "0", "0", "rekey-margin", "9"}, "0"},
      {true, {"tunnel", "0", "0", "rekey-fuzz", "50"}, "0"},
      {true, {"tunnel", "0", "0", "ike-lt", "120"}, "0"},
      {true, {"tunnel", "0", "0", "key-lt", "240"}, "0"},
      {true, {"tunnel", "0", "0", "dpd-delay", "30"}, "0"},
      {true, {"tunnel", "0", "0", "dpd-timeout", "120"}, "0"},
      {false, {"tunnel", "0", "0", "mode"}, "1"},
      {false, {"tunnel", "0", "0", "local-protocol"}, "6"},
      {false, {"tunnel", "0", "0", "local-port"}, "80"},
      {false, {"tunnel", "0", "0", "remote-protocol"}, "6"},
      {false, {"tunnel", "0", "0", "remote-port"}, "8080"},
      {false, {"tunnel", "0", "0", "p1-auth-mode"}, "2"},
      {false, {"tunnel", "0", "0", "p2-auth-mode"}, "1"},
      {false, {"tunnel", "0", "0", "startup"}, "0"},
      {false, {"tunnel", "0", "0", "rekey-margin"}, "9"},
      {false, {"tunnel", "0", "0", "rekey-fuzz"}, "50"},
      {false, {"tunnel", "0", "0", "ike-lt"}, "120"},
      {false, {"tunnel", "0", "0", "key-lt"}, "240"},
      {false, {"tunnel", "0", "0", "dpd-delay"}, "30"},
      {false, {"tunnel", "0", "0", "dpd-timeout"}, "120"},
      // The physical layer: LAN takes the next hop, others the peer.
      {true, {"tunnel", "0", "0", "physical-layer", "5", "x", "198.51.100.7"}, "0"},
      {false, {"tunnel", "0", "0", "physical-layer", "local-iface"}, "5"},
      {false, {"tunnel", "0", "0", "physical-layer", "remote-host"}, "198.51.100.7"},
      {true, {"tunnel", "0", "1", "physical-layer", "0", "10.0.0.1", "peer.example"}, "0"},
      {false, {"tunnel", "0", "1", "physical-layer", "nexthop-addr"}, "10.0.0.1"},
      {false, {"tunnel", "0", "1", "physical-layer", "remote-host"}, "peer.example"},
      {false, {"tunnel", "0", "0", "physical-layer", "nosuch"}, "-100"},
      {true, {"tunnel", "0", "0", "physical-layer", "5", "x"}, "-122"},
      // Traffic maps.
      {true, {"tunnel", "1", "0", "map", "local-addr", "3", "192.168.1.0/24"}, "0"},
      {false, {"tunnel", "1", "0", "map", "local-addr", "3"}, "192.168.1.0/24"},
      {true, {"tunnel", "1", "0", "map", "remote-addr", "3", "10.1.2.3"}, "0"},
      {false, {"tunnel", "1", "0", "map", "remote-addr", "3"}, "10.1.2.3"},
      {true, {"tunnel", "1", "0", "map", "remote-addr", "3", ""}, "0"},
      {false, {"tunnel", "1", "0", "map", "remote-addr", "3"}, ""},
      {true, {"tunnel", "1", "0", "map", "enabled", "9", "1"}, "0"},
      {true, {"tunnel", "1", "0", "map", "local-type", "9", "3"}, "0"},
      {true, {"tunnel", "1", "0", "map", "remote-type", "9", "2"}, "0"},
      {false, {"tunnel", "1", "0", "map", "enabled", "9"}, "1"},
      {false, {"tunnel", "1", "0", "map", "local-type", "9"}, "3"},
      {false, {"tunnel", "1", "0", "map", "remote-type", "9"}, "2"},
      {false, {"tunnel", "1", "0", "map", "enabled", "10"}, "-10"},
      {true, {"tunnel", "1", "0", "map", "enabled", "10", "1"}, "-10"},
      {false, {"tunnel", "1", "0", "map", "nosuch", "1"}, "-20"},
      {true, {"tunnel", "1", "0", "map", "nosuch", "1", "1"}, "-20"},
      {true, {"tunnel", "1", "0", "map", "enabled", "1"}, "-122"},
      // Paths: no such group or tunnel.
      {false, {"tunnel", "4", "0", "label"}, "-4"},
      {false, {"tunnel", "0", "2", "label"}, "-4"},
      {true, {"tunnel", "0", "2", "label", "x"}, "-4"},
      {true, {"tunnel", "9", "0", "label", "x"}, "-4"},
      {false, {"tunnel", "0", "x", "label"}, "Abcdefghij"},
      {false, {"tunnel", "0", "0", "nosuch"}, "-100"},
      {true, {"tunnel", "0", "0", "nosuch", "1"}, "-100"},
  });
  zi::TrafficMap& map = group(1).primary.maps[3];
  // A negative prefix means none was given. The address is then shown alone, without "/24"; an
  // empty or zero address would be shown as "".
  map.local_prefix = -1;
  EXPECT_EQ(get({"tunnel", "1", "0", "map", "local-addr", "3"}), "192.168.1.0");
  // No key answers the kind of next hop, so it is read from the members: the LAN tunnel got an
  // address, the one on interface 5 the peer.
  EXPECT_EQ(group(0).secondary.physical.next_hop_type, zi::NEXT_HOP_ADDRESS);
  EXPECT_EQ(group(0).primary.physical.next_hop_type, zi::NEXT_HOP_PEER);
  // Reading the password by its key answers an empty text, so the member is the only place to see
  // that ';' was kept.
  EXPECT_EQ(group(0).primary.xauth_pass, "x;y");
}

// An empty value has to mean "unchanged": the page is never given the secret, so a form sent back
// untouched carries an empty field. Storing that would wipe the key.
TEST_F(web_ipsec_test, secrets_are_never_answered_and_an_empty_value_keeps_them) {
  run({
      {true, {"tunnel", "0", "0", "psk", "s3cret key"}, "0"},
      {true, {"tunnel", "0", "0", "xauth-pass", "pa55"}, "0"},
      {false, {"tunnel", "0", "0", "psk"}, ""},
      {false, {"tunnel", "0", "0", "xauth-pass"}, ""},
      {true, {"tunnel", "0", "0", "psk", ""}, "0"},
      {true, {"tunnel", "0", "0", "xauth-pass", ""}, "0"},
  });
  // The reads above answer "" whether or not something is stored, so the members have to show that
  // the empty values changed nothing.
  EXPECT_STREQ(group(0).primary.psk.peek(), "s3cret key");
  EXPECT_EQ(group(0).primary.xauth_pass, "pa55");
  // The key and the ids are cut to their lengths.
  const std::string long_key(120, 'k');
  // 120 characters go in and the call still succeeds; the filter keeps the first 96.
  EXPECT_EQ(set({"tunnel", "0", "0", "psk", long_key.c_str()}), "0");
  EXPECT_EQ(std::string(group(0).primary.psk.peek()), std::string(96, 'k'));
  // A password longer than the daemon's file takes is refused, never cut
  // into another password.
  EXPECT_EQ(set({"tunnel", "0", "0", "xauth-pass", long_key.c_str()}), "-100");
  // The refusal comes before the assignment, so the earlier password is still in place.
  EXPECT_EQ(group(0).primary.xauth_pass, "pa55");
  // 80 characters are within the length and are stored whole. The temporary string lives until the
  // full expression ends, which is after set() has returned.
  EXPECT_EQ(set({"tunnel", "0", "0", "xauth-pass", std::string(80, 'k').c_str()}), "0");
  EXPECT_EQ(group(0).primary.xauth_pass, std::string(80, 'k'));
  EXPECT_EQ(set({"tunnel", "0", "0", "local-id", std::string(200, 'i').c_str()}), "0");
  // The 200 characters sent are cut to 140; the remote id goes through the same code.
  EXPECT_EQ(std::string(group(0).primary.local_id.peek()).size(), 140u);
}

// What is refused depends on where a text ends up. Line breaks could add a line to a file, a
// double quote would close an id, a single quote would close the key, and ';' separates the items
// of a stored record. Labels follow a rule of their own: ";;;" is refused because the filter
// leaves nothing of it.
TEST_F(web_ipsec_test, texts_that_could_change_the_daemons_files_are_refused_and_stored_nowhere) {
  zi::IPSecTunnel& t = group(0).primary;
  // Keeps the label the unit started with, so the check below does not depend on what the default
  // is.
  const std::string before_label = t.label;
  struct {
    const char* key;
    const char* value;
  } const refused[] = {
      {"label", "Ab\ncd"},         {"label", "1abc"},          {"label", "a b"},        {"label", "-x"},
      {"label", ";;;"},            {"local-id", "@a\"b"},       {"local-id", "@a\rb"},   {"remote-id", "x\"y"},
      {"psk", "it's"},             {"psk", "k\n: PSK 'x'"},     {"xauth-user", "u;p=x"}, {"xauth-user", "u\n"},
      {"xauth-pass", "p\nq"},      {"cert", "c;d"},             {"cert", "c\td"},        {"ike-encrypt", "aes\n"},
      {"ike-hash", "sha1;x"},      {"ike-group", "m\x01"},      {"esp-encrypt", "a;b"},  {"esp-hash", "h\n"},
      {"pfs-group", "g;h"},
  };
  // The rows share one tunnel, so a value that slips through is caught twice: by its answer here
  // and by the member checks that follow.
  for (auto const& c : refused)
    EXPECT_EQ(set({"tunnel", "0", "0", c.key, c.value}), "-100") << c.key << " " << words_of({c.value});
  EXPECT_EQ(t.label, before_label);
  EXPECT_STREQ(t.local_id.peek(), "");
  EXPECT_STREQ(t.remote_id.peek(), "");
  EXPECT_STREQ(t.psk.peek(), "");
  EXPECT_EQ(t.xauth_user, "");
  EXPECT_EQ(t.xauth_pass, "");
  EXPECT_EQ(t.cert, "");
  // The algorithms have defaults, unlike the ids and secrets. A refused text must leave the
  // default standing, neither blanked nor half replaced.
  EXPECT_EQ(t.ike_encrypt, "aes");
  EXPECT_EQ(t.ike_hash, "sha1");
  EXPECT_EQ(t.ike_group, "modp1024");
  EXPECT_EQ(t.esp_encrypt, "aes");
  EXPECT_EQ(t.esp_hash, "sha1");
  EXPECT_EQ(t.pfs_group, "");
  // The remote host is one word of the daemon's file.
  for (const char* host : {"a b", "a\"b", "a'b", "a\nb", "a\tb"})
    EXPECT_EQ(set({"tunnel", "0", "0", "physical-layer", "5", "x", host}), "-100") << words_of({host});
  // The host is checked before the physical layer is configured, so none of the five refused calls
  // left a trace.
  EXPECT_EQ(t.physical.RemoteHost(), "");
  for (const char* host : {"peer.example", "198.51.100.7", "0.0.0.0"})
    EXPECT_EQ(set({"tunnel", "0", "0", "physical-layer", "5", "x", host}), "0") << host;
}

// The answer is the number of the first check that fails, counted anew for each step, and 0 when
// the form is in order. In step 2 "tnam" 2 asks for a certificate and answers 2, as the unit has
// none, while "tnam" 1 skips both key and certificate and fails on the missing lifetime with 3.
// Step 3 checks the key lifetime, the presence of an enabled map or one numbered map, depending on
// its extra word. An unknown step answers 0.
TEST_F(web_ipsec_test, the_wizards_form_checks) {
  // The form's variables, the words of the call and the expected answer. An empty list of
  // variables stands for a form that sent nothing.
  struct {
    std::vector<std::pair<const char*, const char*>> vars;
    std::vector<const char*> words;
    std::string answer;
  } const cases[] = {
      {{}, {"validate", "1"}, "1"},
      {{{"tnlbl", "   "}}, {"validate", "1"}, "1"},
      {{{"tnlbl", "9lives"}}, {"validate", "1"}, "2"},
      {{{"tnlbl", "Site a"}}, {"validate", "1"}, "2"},
      {{{"tnlbl", "Site;x"}}, {"validate", "1"}, "2"},
      {{{"tnlbl", "  Site-1.a_b"}, {"tnsu", "0"}}, {"validate", "1"}, "0"},
      {{{"tnlbl", "Site"}, {"tnlclnh", "2"}, {"tnlclnha", "0.0.0.0"}}, {"validate", "1"}, "3"},
      {{{"tnlbl", "Site"}, {"tnlclnh", "2"}, {"tnlclnha", "nohost"}}, {"validate", "1"}, "3"},
      {{{"tnlbl", "Site"}, {"tnlclnh", "2"}, {"tnlclnha", "10.0.0.1"}}, {"validate", "1"}, "0"},
      {{{"tnlbl", "Site"}, {"tnsu", "1"}}, {"validate", "1"}, "4"},
      {{{"tnlbl", "Site"}, {"tnsu", "1"}, {"tnremhs", "peer"}}, {"validate", "1"}, "0"},
      {{{"tnam", "0"}, {"tnpskn", "1"}, {"tnpsk", "  "}, {"tnilt", "60"}}, {"validate", "2"}, "1"},
      {{{"tnam", "0"}, {"tnilt", "60"}}, {"validate", "2"}, "1"},
      {{{"tnam", "0"}, {"tnpsko", "1"}, {"tnilt", "60"}}, {"validate", "2"}, "0"},
      {{{"tnam", "0"}, {"tnpskn", "1"}, {"tnpsk", "key"}, {"tnilt", " "}}, {"validate", "2"}, "3"},
      {{{"tnam", "0"}, {"tnpskn", "1"}, {"tnpsk", "key"}, {"tnilt", "60"}}, {"validate", "2"}, "0"},
      {{{"tnam", "2"}, {"tnilt", "60"}}, {"validate", "2"}, "2"},
      {{{"tnam", "1"}}, {"validate", "2"}, "3"},
      // Any of the ten maps counts.
      {{{"tnmapen5", "1"}}, {"validate", "3", "maps"}, "0"},
      {{{"tnmapen9", "1"}}, {"validate", "3", "maps"}, "0"},
      {{{"tnmapen5", "0"}}, {"validate", "3", "maps"}, "1"},
      {{}, {"validate", "3", "4"}, "0"},
      {{{"tnmapen4", "1"}, {"tnmaplt4", "2"}, {"tnmapla4", ""}}, {"validate", "3", "4"}, "1"},
      {{{"tnmapen4", "1"}, {"tnmaplt4", "2"}, {"tnmapla4", "10.0.0.1"}}, {"validate", "3", "4"}, "0"},
      {{{"tnmapen4", "1"}, {"tnmaplt4", "3"}, {"tnmapla4", "10.0.0.0"}}, {"validate", "3", "4"}, "2"},
      {{{"tnmapen4", "1"}, {"tnmaplt4", "3"}, {"tnmapla4", "10.0.0.0/8"}}, {"validate", "3", "4"}, "0"},
      {{{"tnmapen4", "1"}, {"tnmaprt4", "2"}, {"tnmapra4", "10.9.9.9"}}, {"validate", "3", "4"}, "3"},
      {{{"tnmapen4", "1"}, {"tnmaprt4", "2"}, {"tnmapra4", "10.9.0.0/255.255.0.0"}}, {"validate", "3", "4"}, "0"},
      {{}, {"validate", "3"}, "1"},
      {{{"tnklt", "480"}}, {"validate", "3"}, "0"},
      {{}, {"validate", "7"}, "0"},
  };
  for (auto const& c : cases) {
    // A new request for each case: a variable left from the case before could satisfy a check that
    // this one expects to fail.
    form_request r;
    std::string shown;
    for (auto const& [name, value] : c.vars) {
      r.var(name, value);
      shown += std::string(name) + "=" + value + " ";
    }
    // The table is const, so the area name goes in front of a copy.
    std::vector<const char*> words = c.words;
    words.insert(words.begin(), "ipsec");
    // A form with mistakes still returns 1; the verdict is in the result alone.
    EXPECT_EQ(zi::WebSetHandler(r.request(), static_cast<int>(words.size()), words.data(), a()), 1);
    EXPECT_EQ(r.result(), c.answer) << words_of(c.words) << shown;
  }
}

// The monitor thread's pass and the web thread's setters meet under the
// manager's mutex.
struct idle_body {
  // The thread watch wants a thread object to refer to, and the thread type wants a body with
  // run(). No work is expected of it.
  void run() {}
};

// Three threads take part: this one sets and reads through the handlers, one repeats the
// supervision pass and the status text, and one moves the manual clock whenever somebody sleeps on
// it. The manager is enabled and started, and the tunnel made valid, before the other two begin.
TEST_F(web_ipsec_test, setters_and_the_supervision_pass_run_side_by_side) {
  m().IPSecEnable(true);
  m().Start();
  EXPECT_EQ(set({"group", "0", "configure", "Site", "2", "600", "60", "5"}), "0");
  EXPECT_EQ(set({"tunnel", "0", "0", "validate"}), "0");
  EXPECT_EQ(set({"tunnel", "0", "0", "enabled", "1"}), "0");
  // Shared by reference with both threads, so it has to be atomic and has to outlive them.
  std::atomic<bool> stop{false};
  zlb::os::thread<idle_body> idle;
  zt::qnv::watchdog::thread_watch watch{"TEST", idle};
  // A wait of the pass passes at once.
  std::thread mover([&] {
    while (!stop.load()) {
      // Moves time only for a sleeper, a quarter of a second at a go, so a longer wait takes
      // several rounds.
      if (manual_clock().sleepers() > 0) manual_clock().advance(std::chrono::milliseconds(250));
      // A real pause, unlike the manual clock, that keeps this loop from taking a whole processor.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread pass([&] {
    while (!stop.load()) {
      m().Check(watch);
      std::string s;
      // Reading the status text while labels are being changed adds a second reader beside the
      // pass itself.
      m().GetStatusString(s, false);
    }
  });
  // These checks must not end the test early: leaving while the threads are still joinable would
  // terminate the program, hence EXPECT and not ASSERT.
  for (int i = 0; i < 50; ++i) {
    const std::string label = "Lbl" + std::to_string(i);
    EXPECT_EQ(set({"tunnel", "0", "0", "label", label.c_str()}), "0");
    EXPECT_EQ(set({"group", "0", "configure", i % 2 ? "Site" : "Plant", "2", "600", "60", "5"}), "0");
    // This thread is the only one that writes the two labels, so the joined text must match its
    // own last writes: "Plant_Lbl0", then "Site_Lbl1" and so on.
    EXPECT_EQ(get({"tunnel", "0", "0", "group-label"}), std::string(i % 2 ? "Site_" : "Plant_") + label);
  }
  stop = true;
  pass.join();
  mover.join();
  // The last round is 49, an odd number, so "Site" was written last. The label is read without the
  // mutex, which is why it comes after both joins.
  EXPECT_EQ(group(0).Label(), "Site");
}

}  // namespace
}  // namespace zt::qnv::testing
