// The IKE daemon's supervision through the daemon tool's recorded command
// lines, the limited retrying of detached "up" commands, the redundancy
// decisions on the simulated clock, and the connection state read from
// status listings and up/down files.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include "monitor/service-test-support.h"
#include "monitor/vpn/ipsec-manager.h"
#include "zlb/os/time.h"

namespace zi = zt::qnv::ipsec;
namespace zif = zt::qnv::interface;
using namespace zt::qnv::testing;

namespace {

// A thread body that ends at once; the fixture's watch needs a thread to refer to, not one that
// does anything.
struct idle_body {
  void run() {}
};

// The daemon tool records its words; its status listing is the file
// "listing" under the root when there is one.
constexpr const char* IPSEC_TOOL =
    "#!/bin/bash\n"
    ". \"$ZT_ROOT/bin/stand-in.sh\"\n"
    "stand_in_record ipsec \"$@\"\n"
    "if [ \"$1 $2\" = 'auto --status' ] && [ -f \"$ZT_ROOT/listing\" ]; then cat \"$ZT_ROOT/listing\"; fi\n"
    "exit 0\n";

class Supervision : public unit_fixture {
 protected:
  void SetUp() override {
    root.write("/bin/ipsec", IPSEC_TOOL);
    fs::permissions(root("/bin/ipsec"), fs::perms::owner_all);
    root.write("/bin/conntrack", "#!/bin/bash\n. \"$ZT_ROOT/bin/stand-in.sh\"\nstand_in_record conntrack \"$@\"\n");
    fs::permissions(root("/bin/conntrack"), fs::perms::owner_all);
    root.write("/etc/insmod-ipsec", "bash -c '. \"$ZT_ROOT/bin/stand-in.sh\"; stand_in_record insmod-ipsec'\n");
    // The feature is set before the service is built, and the assertion below stops the test if
    // there is no manager, since m() dereferences the pointer unchecked.
    factory(zt::qnv::FactoryConfig::FEATURE_WAN_PORT);
    s = std::make_unique<zt::qnv::service>("/web");
    zt::platform::use_clock(&manual_clock());
    ASSERT_NE(s->get_arena().ipsec, nullptr);
    m().Update();
  }
  void TearDown() override {
    // The manual clock is taken out before the service is destroyed, so its shutdown does not
    // depend on a clock that nobody advances any more.
    zt::platform::use_clock(nullptr);
    s.reset();
  }

 public:
  zi::Manager& m() { return *s->get_arena().ipsec; }
  zt::qnv::arena& a() { return s->get_arena(); }
  zif::data& iface(zif::interfaces id) { return *a().interfaces.find_interface(id); }
  void links_up() {
    zif::data& wan = iface(zif::IFACE_WAN);
    wan.device = "eth1";
    wan.link_up.store(1);
    wan.current_address.set_address(0x0A010203UL);
    wan.peer_address.set_address(0x0A0102FEUL);
    zif::data& lan = iface(zif::IFACE_LAN);
    lan.link_up.store(1);
    lan.current_address.set_address(0xC0A80101UL);
    lan.current_netmask.set_address(0xFFFFFF00UL);
  }
  // Group 0 "Site" with its primary "IPsec-1" over the WAN to a peer,
  // traffic from the LAN subnet to 192.168.50.0/24.
  zi::IPSecTunnel& site() {
    links_up();
    m().IPSecEnable(true);
    zi::TunnelGroup& g = *m().GetTunnelGroup(0);
    g.Label("Site");
    zi::IPSecTunnel& p = g.primary;
    p.valid = p.enabled = true;
    p.physical.interface_id = zif::IFACE_WAN;
    p.physical.remote_host.set("192.0.2.1");
    // With a local_type other than 0, and mode 0, PLUTO_ME is not published for this map; only a
    // source address is.
    p.maps[0].local_type = 1;
    p.maps[0].remote_prefix = 24;
    p.maps[0].remote_address.set_address(0xC0A83200UL);
    p.psk.set("secret");
    return p;
  }
  // Group 1 "HQ" with its primary over the WAN to another peer, traffic
  // from the LAN subnet.
  zi::IPSecTunnel& hq() {
    // Sets up neither the links nor the manager's enable flag: site() does both, so tests call it
    // first.
    zi::TunnelGroup& g1 = *m().GetTunnelGroup(1);
    g1.Label("HQ");
    zi::IPSecTunnel& p = g1.primary;
    p.valid = p.enabled = true;
    p.physical.interface_id = zif::IFACE_WAN;
    p.physical.remote_host.set("192.0.2.9");
    p.maps[0].local_type = 1;
    return p;
  }
  // The ipsec records, one line per call, waiting a while for those of
  // detached commands.
  std::vector<std::string> ipsec_calls(std::size_t at_least = 0) {
    // Reads the records up to 200 times, 25 ms apart, so about 5 seconds at most. On a time-out it
    // returns what is there, and the caller's expectation then shows the calls that did arrive.
    // With at_least 0 it reads once.
    std::vector<std::string> out;
    for (int i = 0; i < 200; ++i) {
      out.clear();
      std::istringstream in(records());
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("ipsec ", 0) == 0) out.push_back(line.substr(6));
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return out;
  }
  // Whole lines are compared, so "auto --up Site_IPsec-1_TM0" does not count a longer name that
  // starts the same way.
  std::size_t count(const std::vector<std::string>& calls, const std::string& what) {
    std::size_t n = 0;
    for (const auto& c : calls) n += c == what;
    return n;
  }
  // Until every detached command has ended (so the next pass may start it
  // again).
  void background_done() {
    for (int i = 0; i < 400; ++i) {
      bool alive = false;
      // Signal 0 only asks whether the process group still exists. The pid > 1 test matters:
      // kill(-1, ...) would address every process the test may signal, and 0 its own group.
      for (auto& [line, pid] : m().Background()) alive = alive || (pid > 1 && ::kill(-pid, 0) == 0);
      if (!alive) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // One supervision pass, with its console output added to printed. Detached commands of the pass
  // before must have ended first, as a command still running is not started again.
  void pass() {
    background_done();
    std::ostringstream out;
    // The buffer is put back before this function returns; otherwise std::cout would go on writing
    // to a stream that no longer exists.
    std::streambuf* console = std::cout.rdbuf(out.rdbuf());
    // The pass waits a moment before reading an up/down file.
    std::atomic<bool> done{false};
    // Check blocks in a sleep on the manual clock, so another thread has to move the time on.
    std::thread mover([&] {
      while (!done.load()) {
        // The clock moves only while somebody sleeps on it, in steps matching the 250 ms wait for
        // an up/down file. A pass that finds no such file thus need not change the uptime, which
        // the timing tests rely on.
        if (manual_clock().sleepers() > 0) manual_clock().advance(std::chrono::milliseconds(250));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    m().Check(watch);
    // Set only after Check has returned, so the mover is there for every sleep in the pass; the
    // join then ends its use of the clock.
    done.store(true);
    mover.join();
    std::cout.rdbuf(console);
    printed += out.str();
  }

  std::unique_ptr<zt::qnv::service> s;
  // Declared before watch, which is built from it; members are initialised in this order and
  // destroyed in the reverse one.
  zlb::os::thread<idle_body> idle;
  zt::qnv::watchdog::thread_watch watch{"TEST", idle};
  std::string printed;
};

TEST_F(Supervision, StartLoadsAndInitiatesEachTrafficConnectionOnce) {
  site();
  m().Start();
  pass();
  // Nine calls are awaited because the last one, the "up", is detached and may be recorded after
  // the pass has returned.
  const auto calls = ipsec_calls(9);
  // The new configuration is checked by the daemon's tool before it is put
  // in place.
  const std::vector<std::string> expected = {
      "addconn --checkconfig --config " + root(std::string(zi::Manager::CONFIG_PATH) + ".new"),
      "setup --restart", "auto --ready", "auto --status", "auto --delete Site_IPsec-1", "auto --rereadall",
      "auto --add Site_IPsec-1_TM0", "auto --route Site_IPsec-1_TM0", "auto --up Site_IPsec-1_TM0"};
  // The whole list is compared, so the order counts too: the check comes before the restart, and
  // each connection is added before it is routed and brought up.
  EXPECT_EQ(calls, expected);
  EXPECT_NE(records().find("insmod-ipsec"), std::string::npos);
  EXPECT_NE(root.read(zi::Manager::CONFIG_PATH).find("conn Site_IPsec-1_TM0"), std::string::npos);
  // The daemon keeps running: a second pass only retries the "up", and the
  // unchanged configuration is not checked again.
  pass();
  // Eleven are the nine of the first pass plus at least a status query and the second "up".
  const auto again = ipsec_calls(11);
  EXPECT_EQ(count(again, expected[0]), 1u);
  EXPECT_EQ(count(again, "setup --restart"), 1u);
  EXPECT_EQ(count(again, "auto --add Site_IPsec-1_TM0"), 1u);
  EXPECT_EQ(count(again, "auto --up Site_IPsec-1_TM0"), 2u);
}

TEST_F(Supervision, TwoTunnelsReloadedAfterARestartRereadOnce) {
  site();
  hq();
  m().Start();
  pass();
  const auto calls = ipsec_calls(12);
  // Two tunnels are loaded in this pass, yet the secrets are reread once for both, while each
  // connection is added on its own.
  EXPECT_EQ(count(calls, "auto --rereadall"), 1u);
  EXPECT_EQ(count(calls, "auto --add HQ_IPsec-2_TM0"), 1u);
  EXPECT_EQ(count(calls, "auto --add Site_IPsec-1_TM0"), 1u);
}

TEST_F(Supervision, NothingRunsWhenDisabledOrWithoutAnActiveTunnel) {
  // The tunnel is moved to the LAN and that link taken down, so IPsec is enabled but no tunnel can
  // be active. The order matters, as site() itself brings both links up.
  site().physical.interface_id = zif::IFACE_LAN;
  iface(zif::IFACE_LAN).link_up.store(0);
  m().Start();
  pass();
  EXPECT_TRUE(ipsec_calls().empty());
  EXPECT_FALSE(m().GetTunnelGroup(0)->tester_running);
  // The second half covers the other reason for staying idle, the manager being disabled.
  m().IPSecEnable(false);
  pass();
  EXPECT_TRUE(ipsec_calls().empty());
}

// The retry rule on its own: 14 starts, a still-running command never
// twice, then nothing until 600 s after the last start.
TEST_F(Supervision, DetachedUpCommandsAreLimited) {
  zi::BackgroundCommands commands;
  int attempts = 0;
  unsigned long last = 0;
  const std::string line = "ipsec auto --up Site_IPsec-1_TM0 &";
  // Twenty calls are made without moving the clock; the first 14 start the command and the other
  // six fall into the pause.
  for (int i = 0; i < 20; ++i) {
    m().StartDetached(line, commands, attempts, last);
    // As the pass does: a command that ended leaves the map.
    for (int w = 0; w < 400 && !commands.empty() && commands.begin()->second > 1 && ::kill(-commands.begin()->second, 0) == 0; ++w)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A line left in the map counts as running and would block the next start, so it is removed
    // once its process has gone.
    commands.clear();
  }
  EXPECT_EQ(ipsec_calls(14).size(), 14u);
  EXPECT_EQ(attempts, 14);

  // 599 seconds after the last start the pause still holds. Two more make 601, and that call only
  // sets the count back to 0; the call after it starts the command, which gives the fifteenth
  // record.
  manual_clock().advance(std::chrono::seconds(599));
  m().StartDetached(line, commands, attempts, last);
  EXPECT_EQ(attempts, 14) << "still within the pause";
  manual_clock().advance(std::chrono::seconds(2));
  m().StartDetached(line, commands, attempts, last);
  EXPECT_EQ(attempts, 0) << "the pause ended; nothing started in this call";
  EXPECT_TRUE(commands.empty());
  m().StartDetached(line, commands, attempts, last);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(ipsec_calls(15).size(), 15u);

  // Still in the map (running): not started again.
  zi::BackgroundCommands running = {{line, 999999}};
  // The count stays at 0 because the command line is already in the map, so the call neither
  // starts nor counts anything.
  int n = 0;
  m().StartDetached(line, running, n, last);
  EXPECT_EQ(n, 0);
}

TEST_F(Supervision, ListingAndUpDownFileBringTheTunnelUpAndDownAgain) {
  zi::IPSecTunnel& t = site();
  m().Start();
  // This pass runs without a listing, so the tunnel is still down and its "up" is issued once. The
  // listing written next is what the second pass sees.
  pass();
  root.write("/listing",
             "000 #3: \"Site_IPsec-1\":500 STATE_MAIN_I4 (ISAKMP SA established); newest ISAKMP; eroute owner\n"
             "000 #4: \"Site_IPsec-1_TM0\":500 STATE_QUICK_I2 (sent QI2, IPsec SA established); newest IPSEC;\n");
  root.write("/tmp/ipsec.s.Site_IPsec-1_TM0", "PLUTO_ME: 10.1.2.3\nPLUTO_MY_SOURCEIP: 10.9.0.1\n");
  pass();
  EXPECT_NE(t.connected_since, 0u);
  EXPECT_EQ(t.phase1_sa, 3);
  EXPECT_EQ(t.maps[0].phase2_sa, 4);
  // The pass must have removed the file; left in place, it would be waited for and read again each
  // time.
  EXPECT_FALSE(fs::exists(root("/tmp/ipsec.s.Site_IPsec-1_TM0")));
  EXPECT_EQ(t.Interface()->current_address.get_address_str(), "10.9.0.1");
  std::string status;
  m().GetStatusString(status, false);
  EXPECT_EQ(status, "IPsec: Site_IPsec-1:Up");
  std::ostringstream log;
  m().StatusLogging(log);
  EXPECT_EQ(log.str().rfind("STATUS: IPSEC: Site: state Up, IP 10.9.0.1, uptime ", 0), 0u) << log.str();
  EXPECT_EQ(count(ipsec_calls(), "auto --up Site_IPsec-1_TM0"), 1u) << "connected: no more retries";
  const std::string r = records();
  // Counts the flushes by their conntrack record. The count is compared across passes to show that
  // only a change of link causes one.
  auto flushes = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("conntrack -F"); at != std::string::npos; at = text.find("conntrack -F", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(flushes(r), 1u);
  EXPECT_NE(r.find("ip route flush cache"), std::string::npos);

  // Another pass with the same listing changes nothing.
  pass();
  // SetLinkUp returns early for a connected tunnel, so no change is reported and nothing is
  // flushed a second time.
  EXPECT_EQ(flushes(records()), 1u);

  // Phase 1 is still listed but the traffic connection is not. Map 0 is therefore not seen and the
  // tunnel goes down, which causes the second flush.
  root.write("/listing", "000 #3: \"Site_IPsec-1\":500 STATE_MAIN_I4 (ISAKMP SA established); newest ISAKMP\n");
  pass();
  EXPECT_EQ(t.connected_since, 0u);
  EXPECT_EQ(flushes(records()), 2u);
  // GetStatusString appends, so the earlier text has to go first.
  status.clear();
  m().GetStatusString(status, false);
  EXPECT_EQ(status, "IPsec: Site_IPsec-1:Down");
}

// Listing lines that must change nothing, and an up/down file of garbage.
TEST_F(Supervision, ForeignAndBrokenListingLinesChangeNothing) {
  // Five lines that each lack one thing the parser or the lookup needs, followed by a good line
  // whose up/down file holds no usable address.
  zi::IPSecTunnel& t = site();
  m().Start();
  pass();
  const char* lines[] = {
      "000 #4: \"Site_IPsec-1_TM0\":500 STATE_QUICK_I2 (IPsec SA established);\n",  // no "newest IPSEC"
      "000 #4: \"Other_IPsec-1_TM0\":500 (IPsec SA established); newest IPSEC\n",    // not ours
      "000 #4: Site_IPsec-1_TM0 (IPsec SA established); newest IPSEC\n",             // no quotes
      "000 #4: \"Site_IPsec-1_TM0",                                                    // truncated
      "000 #5: \"Site_IPsec-1_TM0\" (ISAKMP SA established); newest ISAKMP\n",      // phase 1 of a traffic conn
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    // Each line replaces the listing and gets a pass of its own, so a failure points to that line.
    root.write("/listing", line);
    pass();
    EXPECT_EQ(t.connected_since, 0u);
    EXPECT_FALSE(t.phase1_up);
  }
  // A phase 2 line alone connects the tunnel; phase 1 need not be listed.
  root.write("/listing", "000 #4: \"Site_IPsec-1_TM0\":500 (IPsec SA established); newest IPSEC\n");
  root.write("/tmp/ipsec.s.Site_IPsec-1_TM0", "PLUTO_ME: 999.1.2.3\nPLUTO_MY_SOURCEIP: ; rm -rf /\n");
  t.Interface()->current_address.set_address(0x0A0A0A0AUL);
  pass();
  EXPECT_NE(t.connected_since, 0u);
  EXPECT_EQ(t.Interface()->current_address.get_address_str(), "10.10.10.10") << "nothing published";
  // The file is removed even though nothing in it could be used.
  EXPECT_FALSE(fs::exists(root("/tmp/ipsec.s.Site_IPsec-1_TM0")));
}

TEST_F(Supervision, InterfaceEventsReloadOrRestart) {
  zi::IPSecTunnel& t = site();
  m().Start();
  // One event on one interface and what it must cause: changed means the tunnel is to be reloaded,
  // restarts means that the change of its local address is reported. Only the 0x02 event together
  // with a new WAN address gives the second.
  struct Case {
    zif::interfaces id;
    unsigned long events;
    bool new_address;
    bool changed;
    bool restarts;
  } cases[] = {
      {zif::IFACE_WAN, 0x02, false, true, false}, {zif::IFACE_WAN, 0x02, true, true, true},
      {zif::IFACE_WAN, 0x01, false, true, false}, {zif::IFACE_WAN, 0x04, false, false, false},
      {zif::IFACE_LAN, 0x04, false, true, false},  // map 0 takes the LAN subnet
      {zif::IFACE_LAN, 0x08, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.id << " " << c.events);
    pass();  // takes any pending restart
    // The tunnel's recorded local address is made equal to the WAN's, so only a case with
    // new_address presents a difference.
    t.local_address = iface(zif::IFACE_WAN).current_address;
    t.changed = false;
    printed.clear();
    if (c.new_address) iface(zif::IFACE_WAN).current_address.set_address(0x0A010209UL);
    std::ostringstream out;
    std::streambuf* console = std::cout.rdbuf(out.rdbuf());
    m().interface_event(iface(c.id), c.events);
    std::cout.rdbuf(console);
    EXPECT_EQ(t.changed, c.changed);
    EXPECT_EQ(out.str().find("IPSEC: IPsec-1 the physical layer's local interface changed address") !=
                  std::string::npos,
              c.restarts);
    // Puts the old address back, so the next case does not start with a difference left by this
    // one.
    iface(zif::IFACE_WAN).current_address = t.local_address;
  }
}

TEST_F(Supervision, ControlEnablesByLabelOrAll) {
  site();
  m().GetTunnelGroup(1)->Label("HQ");
  // Both primaries are marked valid; the second group otherwise gets only its label, so its
  // enabled flag comes from the START sent to "ALL".
  for (int g = 0; g < 2; ++g) m().GetTunnelGroup(g)->primary.valid = true;
  m().Control(zi::CONTROL_STOP, "Site");
  EXPECT_FALSE(m().GetTunnelGroup(0)->primary.enabled);
  m().Control(zi::CONTROL_START, "ALL");
  EXPECT_TRUE(m().GetTunnelGroup(0)->primary.enabled);
  EXPECT_TRUE(m().GetTunnelGroup(1)->primary.enabled);
  // 7 is cast to the enumeration to reach the path of a value that is neither of the two controls
  // used above.
  m().Control(static_cast<zi::service_controls>(7), "ALL");
  EXPECT_TRUE(m().GetTunnelGroup(1)->primary.enabled) << "an unknown control changes nothing";
}

// The daemon refuses a file whole: a tunnel whose stored texts the file
// cannot hold is left out, and the others are still written.
TEST_F(Supervision, ATunnelWhoseTextsTheFileCannotHoldIsLeftOutAndTheOthersStay) {
  zi::IPSecTunnel& p = site();
  // The two tunnels differ in where the blank stands: in the first it is in the password, which
  // can be written in quotes, in the second in the user name, which leads to the whole tunnel
  // being left out.
  p.p2_auth_mode = 1;
  p.xauth_user = "op";
  p.xauth_pass = "two words";
  zi::IPSecTunnel& road = hq();
  road.p2_auth_mode = 1;
  // What a restored record may hold although the pages refuse it.
  road.xauth_user = "road warrior";
  m().Start();
  pass();
  const std::string conf = root.read(zi::Manager::CONFIG_PATH);
  EXPECT_NE(conf.find("conn Site_IPsec-1\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("    leftxauthcuser=op\n"), std::string::npos);
  EXPECT_NE(conf.find("    leftxauthcpass=\"two words\"\n"), std::string::npos) << "a password with a blank is quoted";
  // The search is for the connection name rather than the user line, as no section of that tunnel
  // may remain.
  EXPECT_EQ(conf.find("HQ_IPsec-2"), std::string::npos);
  EXPECT_EQ(conf.find("warrior"), std::string::npos);
  EXPECT_NE(printed.find("IPSEC: HQ: tunnel IPsec-2 left out of the configuration"), std::string::npos) << printed;
}

// A daemon's tool that refuses a file naming a group it lacks, as the
// daemon refuses what it cannot read.
constexpr const char* CHECKING_TOOL =
    "#!/bin/bash\n"
    ". \"$ZT_ROOT/bin/stand-in.sh\"\n"
    "stand_in_record ipsec \"$@\"\n"
    "if [ \"$1 $2 $3\" = 'addconn --checkconfig --config' ] && grep -q modp9999 \"$4\"; then\n"
    "  echo \"$4:40: ike string error: unknown DH group modp9999\"; exit 3\n"
    "fi\n"
    "exit 0\n";

// Goes through three states of the configuration: one the tool accepts, one it refuses, and a
// corrected one. Between them the file in place must remain the last accepted text.
TEST_F(Supervision, AConfigurationTheDaemonRefusesNeverReplacesTheOneItAccepted) {
  root.write("/bin/ipsec", CHECKING_TOOL);
  site();
  m().Start();
  pass();
  const std::string accepted = root.read(zi::Manager::CONFIG_PATH);
  ASSERT_NE(accepted.find("conn Site_IPsec-1_TM0"), std::string::npos);

  zi::IPSecTunnel& other = hq();
  // The checking tool searches the candidate file for exactly this name and exits with 3 when it
  // is there.
  other.ike_group = "modp9999";
  other.changed = true;
  pass();
  EXPECT_EQ(root.read(zi::Manager::CONFIG_PATH), accepted) << "the accepted file stays in place";
  // The refused candidate is removed, so no ".new" file remains beside the accepted one.
  EXPECT_FALSE(fs::exists(root(std::string(zi::Manager::CONFIG_PATH) + ".new")));
  const std::string refusal = "IPSEC: the daemon refuses the new configuration (";
  EXPECT_NE(printed.find(refusal), std::string::npos) << printed;
  EXPECT_NE(printed.find("unknown DH group modp9999); the configuration it accepted stays"), std::string::npos);

  // The same text is neither checked nor reported again.
  const std::size_t checks = ipsec_calls().size();
  pass();
  std::size_t reports = 0;
  // Moving on by one character after each hit makes the next search start behind it; without that
  // the loop would find the same place for ever.
  for (std::size_t at = 0; (at = printed.find(refusal, at)) != std::string::npos; ++at) ++reports;
  EXPECT_EQ(reports, 1u);
  std::size_t checked = 0;
  for (const auto& c : ipsec_calls()) checked += c.rfind("addconn --checkconfig", 0) == 0;
  // The two checks are that of the accepted text and one of the refused text; the pass in between
  // added none.
  EXPECT_EQ(checked, 2u) << "no check for a text refused already (" << checks << " calls before)";

  // Put right, the new file takes the old one's place.
  other.ike_group = "modp2048";
  pass();
  EXPECT_NE(root.read(zi::Manager::CONFIG_PATH).find("conn HQ_IPsec-2_TM0"), std::string::npos);
}

// ---------------------------------------------------------------- redundancy

class Redundancy : public Supervision {
 protected:
  // Primary and secondary over the WAN, both usable, in the given mode.
  zi::TunnelGroup& group(zi::RedundancyModelMode mode, int hold_minutes) {
    // site() supplies the primary, the links and the enabled manager; only the secondary and the
    // timing are added here. Both tunnels use the WAN but go to different peers.
    zi::IPSecTunnel& p = site();
    zi::TunnelGroup& g = *m().GetTunnelGroup(0);
    zi::IPSecTunnel& s2 = g.secondary;
    s2.valid = s2.enabled = true;
    s2.physical.interface_id = zif::IFACE_WAN;
    s2.physical.remote_host.set("192.0.2.2");
    s2.maps[0].local_type = 1;
    g.redundancy_mode = mode;
    // The first two times are compared in seconds, hold_minutes in minutes: 5 makes a hold of 300
    // seconds, and 0 is used by tests that do not look at it.
    g.reconnect_timeout = 600;
    g.primary_exclusive_timeout = 60;
    g.secondary_hold_timeout = hold_minutes;
    // Marks the primary as the tunnel to start when the first evaluation runs with restart set.
    p.changed = true;
    return g;
  }
  // Moves the clock to an absolute uptime. It can only go forward, so the times in a test must not
  // decrease.
  void at(unsigned long uptime) {
    const unsigned long now = zlb::os::uptime();
    ASSERT_LE(now, uptime);
    manual_clock().advance(std::chrono::seconds(uptime - now));
  }
  // Runs the redundancy decision alone, without a status pass, and returns what it printed. An
  // empty text means that no switch was announced; tests set the connection state by hand between
  // calls.
  std::string evaluate(zi::TunnelGroup& g, bool restart = false) {
    std::ostringstream out;
    std::streambuf* console = std::cout.rdbuf(out.rdbuf());
    g.EvaluateRedundancy(a(), restart);
    std::cout.rdbuf(console);
    return out.str();
  }
};

// The start is at t0 with a time-out of 600 seconds. At t0 + 600 nothing happens, at t0 + 601 the
// secondary takes over, because the limit has to be exceeded and not just reached.
TEST_F(Redundancy, ModeZeroRotatesAfterTheReconnectTimeout) {
  zi::TunnelGroup& g = group(zi::REDUNDANCY_0, 0);
  const unsigned long t0 = zlb::os::uptime() + 10;
  at(t0);
  evaluate(g, true);  // the primary is the changed one: it starts
  g.primary.changed = false;
  EXPECT_TRUE(g.primary_active);
  EXPECT_EQ(g.primary.requested_level, zi::LEVEL_UP);
  EXPECT_EQ(g.secondary.requested_level, zi::LEVEL_DOWN);
  at(t0 + 600);
  EXPECT_EQ(evaluate(g), "") << "not more than r seconds";
  EXPECT_TRUE(g.primary_active);
  at(t0 + 601);
  EXPECT_EQ(evaluate(g), "IPSEC: Site rotating to the secondary tunnel\n");
  EXPECT_FALSE(g.primary_active);
  EXPECT_EQ(g.secondary.requested_level, zi::LEVEL_UP);
  EXPECT_TRUE(g.secondary.level_changed);
  EXPECT_EQ(g.primary.requested_level, zi::LEVEL_DOWN);

  // A tester time-out with the other one available rotates at once.
  g.poll_timed_out = true;
  EXPECT_EQ(evaluate(g), "IPSEC: Site connection management rotating the tunnel\n");
  EXPECT_TRUE(g.primary_active);
  // Without it the active tunnel is reloaded.
  g.secondary.enabled = false;
  g.poll_timed_out = true;
  EXPECT_EQ(evaluate(g), "IPSEC: Site restarting the tunnel\n");
  EXPECT_TRUE(g.primary.changed);
}

TEST_F(Redundancy, SecondaryHoldTimeoutHandsBackToThePrimary) {
  for (zi::RedundancyModelMode mode : {zi::REDUNDANCY_0, zi::REDUNDANCY_1}) {
    SCOPED_TRACE(mode);
    // The test framework has already called SetUp once, so each mode first takes that service down
    // and then builds a fresh one, without levels or times from the mode before.
    TearDown();
    SetUp();
    zi::TunnelGroup& g = group(mode, 5);
    evaluate(g, true);
    g.primary.changed = false;
    // Puts the group on the secondary directly instead of waiting for a rotation.
    g.primary_active = false;
    const unsigned long up = zlb::os::uptime() + 10;
    at(up);
    // The hold time counts from the moment the secondary connected: 5 minutes are 300 seconds, so
    // up + 300 still keeps it and up + 301 hands back.
    g.secondary.connected_since = up;
    at(up + 300);
    EXPECT_EQ(evaluate(g), "") << "not more than h minutes";
    at(up + 301);
    EXPECT_EQ(evaluate(g), "IPSEC: Site secondary hold timeout, returning to the primary tunnel\n");
    EXPECT_TRUE(g.primary_active);
  }
}

TEST_F(Redundancy, ModeOneReturnsToThePrimaryWhenTheSecondaryDrops) {
  zi::TunnelGroup& g = group(zi::REDUNDANCY_1, 0);
  evaluate(g, true);
  g.primary.changed = false;
  g.primary_active = false;
  // Together with a connected_since of 0 this reads as "was up and has dropped". The return
  // therefore comes at once, without the clock being moved.
  g.active_was_up = true;  // the secondary had been up since the switch
  EXPECT_EQ(evaluate(g), "IPSEC: Site returning to the primary tunnel\n");
  EXPECT_TRUE(g.primary_active);
}

TEST_F(Redundancy, ModeTwoProbesThePrimaryWhileOnTheSecondary) {
  zi::TunnelGroup& g = group(zi::REDUNDANCY_2, 5);
  const unsigned long t0 = zlb::os::uptime() + 10;
  at(t0);
  evaluate(g, true);
  g.primary.changed = false;
  EXPECT_EQ(g.primary.requested_level, zi::LEVEL_UP);
  // 60 seconds is the primary_exclusive_timeout set by group(); the secondary may start only after
  // it has passed, so at t0 + 61.
  at(t0 + 60);
  EXPECT_EQ(evaluate(g), "") << "the primary's exclusive time";
  at(t0 + 61);
  EXPECT_EQ(evaluate(g), "IPSEC: Site the secondary tunnel is starting\n");
  EXPECT_FALSE(g.primary_active);
  EXPECT_EQ(g.secondary.requested_level, zi::LEVEL_UP);
  EXPECT_EQ(g.primary.requested_level, zi::LEVEL_PHASE1) << "the secondary is not connected: no hold";
  // Connected: during the hold time the primary is held down.
  g.secondary.connected_since = t0 + 70;
  at(t0 + 70);
  evaluate(g);
  EXPECT_EQ(g.primary.requested_level, zi::LEVEL_DOWN);
  at(t0 + 70 + 301);
  EXPECT_EQ(evaluate(g), "IPSEC: Site the primary tunnel is starting phase 1\n");
  EXPECT_EQ(g.primary.requested_level, zi::LEVEL_PHASE1);
  // The simulated success of phase 1 is what lets the next evaluation go on to phase 2. It needs
  // no further time, and the primary becomes active while the secondary is taken down.
  g.primary.phase1_up = true;
  EXPECT_EQ(evaluate(g), "IPSEC: Site the primary tunnel is starting phase 2\n");
  EXPECT_TRUE(g.primary_active);
  EXPECT_EQ(g.primary.requested_level, zi::LEVEL_UP);
  EXPECT_EQ(g.secondary.requested_level, zi::LEVEL_DOWN);
}

TEST_F(Redundancy, ADisabledGroupKeepsItsLevels) {
  zi::TunnelGroup& g = group(zi::REDUNDANCY_0, 0);
  evaluate(g, true);
  // Disabled after a first evaluation has put the primary at LEVEL_UP, so the check below can see
  // that the level is kept.
  g.Enable(false);
  g.primary.changed = true;
  g.tester_running = true;
  // Neither the restart argument nor the changed flag may cause anything in a disabled group; only
  // the tester's running flag is cleared.
  EXPECT_EQ(evaluate(g, true), "");
  EXPECT_EQ(g.primary.requested_level, zi::LEVEL_UP);
  EXPECT_FALSE(g.tester_running);
}

}  // namespace

namespace {

// The daemon's up/down script leaves the file the status pass reads, and
// only under a name of the manager's own making.
TEST_F(Supervision, UpDownScriptLeavesTheStatusFile) {
  // Only the first case may leave a file. The others fail on the verb or on a name with characters
  // the manager does not use in its own.
  struct Case {
    const char* verb;
    const char* name;
    bool written;
  } cases[] = {{"up-client", "Site_IPsec-1_TM0", true},
               {"down-client", "Site_IPsec-1_TM1", false},
               {"up-client", "../../etc/x", false},
               {"up-host", "a;b", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables are set for this one command in the shell. The quotes around the name make
    // "a;b" reach the script as a value instead of ending the command at the semicolon.
    const std::string line = std::string("PLUTO_VERB=") + c.verb + " PLUTO_CONNECTION='" + c.name +
                             "' PLUTO_ME=10.1.2.3 PLUTO_MY_SOURCEIP=10.9.0.1 sh " + ZT_SIM_DIR + "/etc/_updown";
    // The script must end with 0 in the cases without a file as well.
    ASSERT_EQ(std::system(line.c_str()), 0);
    const std::string file = std::string("/tmp/ipsec.s.") + c.name;
    EXPECT_EQ(c.written, fs::exists(root(file)));
    if (c.written) {
      // The same two keys, with a colon and one blank, that ParseUpDownFile looks for; a change of
      // either side must be made on both.
      EXPECT_EQ(root.read(file), "PLUTO_ME: 10.1.2.3\nPLUTO_MY_SOURCEIP: 10.9.0.1\n");
    }
  }
  EXPECT_FALSE(fs::exists(root("/etc/x")));
}

// Lines of a listing: the unit daemon's words, libreswan 4's own as a
// responder listed them (which the stand-in translates), and broken lines.
TEST(StatusListing, OnlyLinesWithBothMarkersAndAQuotedNameCount) {
  // The defaults belong to refused lines, which need only the text and false; their other members
  // are not compared.
  struct Case {
    const char* line;
    bool taken;
    bool phase1 = false;
    bool phase2 = false;
    const char* name = "";
    int sa = 0;
  } const cases[] = {
      {"000 #1: \"unit\":500 STATE_MAIN_R3 (IKE SA established); REPLACE in 3329s; newest; idle;", false},
      {"000 \"unit\":   newest ISAKMP SA: #1; newest IPsec SA: #0; conn serial: $2;", false},
      {"000 #1: \"unit\":500 STATE_MAIN_R3 (ISAKMP SA established); REPLACE in 3329s; newest ISAKMP; idle;", true,
       true, false, "unit", 1},
      {"000 #8: \"Site_IPsec-1_TM0\":500 STATE_QUICK_I2 (sent QI2, IPsec SA established); newest IPSEC; isakmp#7;",
       true, false, true, "Site_IPsec-1_TM0", 8},
      {"000 #3: \"Site_IPsec-1_TM9 IPsec SA established newest IPSEC", false},
      {"000 #3: Site_IPsec-1 ISAKMP SA established newest ISAKMP", false},
      {"000 #3: \"\" ISAKMP SA established newest ISAKMP", false},
      {"000 #3: \"Site_IPsec-1\" ISAKMP SA established", false},
      {"\"x\" IPsec SA established newest IPSEC", true, false, true, "x", 0},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    zi::StatusLine parsed;
    ASSERT_EQ(zi::ParseStatusLine(c.line, parsed), c.taken);
    // A refused line may have set a phase flag before its name was found to be missing, so the
    // fields are compared only for lines that were taken.
    if (!c.taken) continue;
    EXPECT_EQ(parsed.phase1, c.phase1);
    EXPECT_EQ(parsed.phase2, c.phase2);
    EXPECT_EQ(parsed.name, c.name);
    // The line without '#' expects 0, the number sa_number gives when there is none.
    EXPECT_EQ(parsed.sa, c.sa);
  }
  zlb::tcpip::address me, source;
  // Three kinds of unusable input: an octet above 255 before a CRLF ending, plain words, and a key
  // without the blank after its colon, which does not match the prefix and is passed over.
  zi::ParseUpDownFile("PLUTO_ME: 999.1.2.3\r\nPLUTO_MY_SOURCEIP: garbage\nPLUTO_ME:\n", me, source);
  EXPECT_FALSE(me.is_valid_and_nonzero());
  EXPECT_FALSE(source.is_valid_and_nonzero());
  // The same two variables are used again after the failed parse. The first line ends in CRLF, so
  // this also shows that the carriage return is dropped before the address is read.
  zi::ParseUpDownFile("PLUTO_ME: 10.1.2.3\r\nPLUTO_MY_SOURCEIP: 10.9.0.1\n", me, source);
  EXPECT_EQ(me.get_address_str(), "10.1.2.3");
  EXPECT_EQ(source.get_address_str(), "10.9.0.1");
}

}  // namespace
