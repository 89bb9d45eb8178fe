// The DNP3 gateway's network side on its own, its stub played by a probe
// and time by a simulated clock: the calls of client mode (order, times,
// giving up, unusable masters), the frames it holds, the callers it takes,
// UDP's destinations and senders, the idle and backup holds, and its
// answers to the stub.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/dnp3-outstation.h"
#include "zlb/serial/testing/handler-probe.h"
#include "zlb/serial/testing/hex.h"
#include "zlb/serial/testing/modem-line.h"
#include "zlb/tcpip/resolver.h"

using namespace std::chrono_literals;
namespace zs = zlb::serial;
namespace dnp3 = zlb::serial::dnp3;
namespace zst = zlb::serial::testing;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr unsigned long S = 1000000UL;
std::string const FRAME = zst::hex("05 64 05 C0 01 00 00 04 E9 21");

zlb::tcpip::address at(char const* text) { return zlb::tcpip::address(text); }

struct outstation_rig {
  // The program's one simulated clock: the name resolver's thread, started by
  // a look-up of one rig, goes on reading the clock in use after the rig ends.
  zt::platform::simulated_clock& clock = zst::shared_clock();
  zst::handler_probe probe;
  dnp3::outstation gateway{probe.store, "S0", probe.pool, probe.mutex};
  zs::controller owner{probe.store};

  explicit outstation_rig(char const* record) {
    zt::platform::use_clock(&clock);
    probe.attach(gateway);
    probe.store.get("serser-dnp3-net-S0")->set(record);
    gateway.ReadConfigurationElements();
  }
  ~outstation_rig() { zt::platform::use_clock(nullptr); }

  int ask(int code, int* value2 = nullptr) {
    zs::message m(code);
    gateway.status_message_in(m);
    if (value2) *value2 = m.value2;
    return m.value;
  }
  void event(int code, zlb::tcpip::address const& peer = zlb::tcpip::address()) {
    zs::message m(code);
    m.address = peer;
    gateway.status_message_in(m);
  }
  void frame_from_line(std::string const& bytes = FRAME) {
    auto h = probe.buffer(bytes);
    gateway.serial_data_in(*h);
  }
  void from_net(std::string const& bytes, zlb::tcpip::address* from = nullptr) {
    auto h = probe.buffer(bytes);
    gateway.net_data_in(*h, from);
  }
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) from_net("");
  }
  struct call {
    bool yes;
    zlb::tcpip::address local, remote;
    unsigned long timeout, delay;
  };
  call dial() {
    call c{};
    c.delay = 7;
    c.yes = gateway.connect(owner, c.local, c.remote, c.timeout, c.delay);
    return c;
  }
  int count(int code) const {
    int n = 0;
    for (int c : probe.codes()) n += c == code;
    return n;
  }
};

}  // namespace

TEST(Dnp3Outstation, TheRecordWithItsDefaultsAndMinimum) {
  outstation_rig rig("");
  rig.gateway.finalise();
  EXPECT_STREQ(rig.probe.store.get("serser-dnp3-net-S0")->get(),
               "o=0;l=0.0.0.0;m=20000;q=0;c=;f=20000;k=120;n=0;t=30;g=5;a=0;d=0;b=0;p=0;C=;F=20000;h=60;H=2;D=0");
  rig.probe.store.get("serser-dnp3-net-S0")
      ->set("D=1;H=1;h=9;F=4;C= backup ;p=1;b=1;d=3;a=8;g=2;t=5;n=1;k=0;f=21;c=master;q=1;m=20001;l=127.0.0.1;o=1;z=4");
  rig.gateway.ReadConfigurationElements();
  rig.gateway.finalise();
  // t is written back as at least 10.
  EXPECT_STREQ(rig.probe.store.get("serser-dnp3-net-S0")->get(),
               "o=1;l=127.0.0.1;m=20001;q=1;c=master;f=21;k=0;n=1;t=10;g=2;a=8;d=3;b=1;p=1;C=backup;F=4;h=9;H=1;D=1");
}

TEST(Dnp3Outstation, AnswersToTheStub) {
  struct {
    char const* record;
    int tick, transport, protocol;
  } const modes[] = {{"o=0;m=20000", 1000000, 1, 6}, {"o=1;m=20001", 1000000, 1, 6}, {"o=2;m=20002", 0, 2, 17}};
  for (auto const& m : modes) {
    SCOPED_TRACE(m.record);
    outstation_rig rig(m.record);
    EXPECT_EQ(rig.ask(zs::msg_tick_period), m.tick);
    EXPECT_EQ(rig.ask(zs::msg_transport), m.transport);
    int port = 0;
    EXPECT_EQ(rig.ask(zs::msg_listen_port, &port), m.protocol);
    EXPECT_EQ(port, rig.gateway.settings().listen.get_host_port());
    EXPECT_EQ(rig.ask(zs::msg_no_delay), 0);
    zlb::tcpip::address local;
    // Every mode also takes the masters' calls.
    EXPECT_TRUE(rig.gateway.listen(rig.owner, local));
    EXPECT_EQ(local.get_addr_port_str(), "0.0.0.0:" + std::to_string(port));
  }
  outstation_rig rig("p=1;q=1");
  EXPECT_EQ(rig.ask(zs::msg_no_delay), 1);
  zs::message back(zs::msg_send_backoff);
  back.value = 1;
  rig.gateway.status_message_in(back);
  ASSERT_EQ(rig.probe.messages.size(), 1u);
  EXPECT_EQ(rig.probe.messages[0].code, zs::msg_backoff);
  EXPECT_EQ(rig.probe.messages[0].value, 1);
  // A server never calls out.
  EXPECT_FALSE(rig.dial().yes);
}

TEST(Dnp3Outstation, AServerOpensTheLineForEachSessionAndCarriesFrames) {
  outstation_rig rig("o=0;D=1");
  rig.gateway.start();
  EXPECT_TRUE(rig.probe.messages.empty());
  // Not connected: frames from the device are dropped.
  rig.frame_from_line();
  EXPECT_TRUE(rig.probe.to_net.empty());
  zlb::tcpip::address master = at("10.0.0.5:3000");
  EXPECT_TRUE(rig.gateway.accept(master));
  rig.event(zs::msg_connected, master);
  rig.event(zs::msg_ready, master);
  CaptureStdout();
  rig.event(zs::msg_accepted, master);
  EXPECT_EQ(GetCapturedStdout(), "DNP3: Connection established\n");
  EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_session_start}));
  EXPECT_EQ(rig.gateway.phase(), dnp3::phase_connected);
  rig.frame_from_line();
  ASSERT_EQ(rig.probe.to_net.size(), 1u);
  EXPECT_EQ(rig.probe.to_net[0].bytes, FRAME);
  EXPECT_FALSE(rig.probe.to_net[0].has_address);
  rig.from_net("master's");
  EXPECT_EQ(rig.probe.serial_bytes(), "master's");

  CaptureStdout();
  rig.event(zs::msg_disconnected);
  EXPECT_EQ(GetCapturedStdout(), "DNP3: Connection closing\n");
  EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_session_start, zs::msg_session_end}));
  EXPECT_EQ(rig.gateway.phase(), dnp3::phase_idle);
  // The device hangs up: the connection closes.
  rig.probe.clear();
  rig.event(zs::msg_hang_up);
  EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_close}));
}

TEST(Dnp3Outstation, WhoseCallsAreTaken) {
  // Take-over, masters only, and an accepted call that never came up.
  outstation_rig rig("o=1;b=1;c=10.0.0.2;C=10.0.0.3");
  zlb::tcpip::address primary = at("10.0.0.2:999"), backup = at("10.0.0.3:1"), other = at("10.0.0.9:1");
  EXPECT_FALSE(rig.gateway.accept(other));
  EXPECT_TRUE(rig.gateway.accept(backup));
  // Accepted but not up: refused for 10 s, then forgotten.
  EXPECT_FALSE(rig.gateway.accept(primary));
  rig.clock.advance(9s);
  EXPECT_FALSE(rig.gateway.accept(primary));
  rig.clock.advance(1s);
  EXPECT_TRUE(rig.gateway.accept(primary));
  rig.event(zs::msg_accepted, primary);
  EXPECT_EQ(rig.gateway.phase(), dnp3::phase_connected);
  // Connected, without take-over.
  EXPECT_FALSE(rig.gateway.accept(primary));

  outstation_rig server("o=0;b=1;n=1;c=10.0.0.2;C=10.0.0.3");
  EXPECT_TRUE(server.gateway.accept(primary));
  server.event(zs::msg_accepted, primary);
  // Take-over; a server's masters are the primary only.
  EXPECT_FALSE(server.gateway.accept(backup));
  EXPECT_TRUE(server.gateway.accept(primary));

  outstation_rig anyone("o=0");
  EXPECT_TRUE(anyone.gateway.accept(other));
}

TEST(Dnp3Outstation, AClientCallsOnlyWithFramesAndAlternatesUntilItGivesUp) {
  outstation_rig rig("o=1;c=127.0.0.2;C=127.0.0.3;D=1");
  rig.gateway.start();
  // The line is open from the start, so that frames can wait.
  EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_session_start}));
  EXPECT_FALSE(rig.dial().yes);
  rig.probe.clear();
  rig.frame_from_line();
  EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_reconnect}));
  EXPECT_EQ(rig.gateway.queued(), 1);

  // g=5, t=30: ten attempts, primary then backup, each allowed t seconds
  // (the first one too) and t seconds apart.
  std::string lines;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    CaptureStdout();
    auto c = rig.dial();
    lines += GetCapturedStdout();
    ASSERT_TRUE(c.yes);
    EXPECT_EQ(c.remote.get_addr_port_str(), i % 2 ? "127.0.0.3:20000" : "127.0.0.2:20000");
    EXPECT_FALSE(c.local.is_valid());
    EXPECT_EQ(c.timeout, 30 * S);
    EXPECT_EQ(c.delay, 30 * S);
    EXPECT_EQ(rig.gateway.on_backup(), i % 2 == 1);
    rig.event(zs::msg_connect_failed);
    // Frames meanwhile only wait.
    rig.frame_from_line();
  }
  EXPECT_EQ(lines.find("DNP3: Connecting to the primary address (127.0.0.2:20000)\n"
                       "DNP3: Connecting to the backup address (127.0.0.3:20000)\n"),
            0u);
  EXPECT_EQ(rig.count(zs::msg_reconnect), 1);
  rig.probe.clear();
  CaptureStdout();
  auto given_up = rig.dial();
  EXPECT_EQ(GetCapturedStdout(), "DNP3: Unable to connect to the master\n");
  EXPECT_FALSE(given_up.yes);
  EXPECT_EQ(given_up.timeout, 30 * S);
  EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_call_failed}));
  EXPECT_EQ(rig.gateway.phase(), dnp3::phase_idle);
  EXPECT_EQ(rig.gateway.queued(), 11);

  // The next frame starts a new sequence, with the primary.
  rig.probe.clear();
  rig.frame_from_line();
  EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_reconnect}));
  auto again = rig.dial();
  ASSERT_TRUE(again.yes);
  EXPECT_EQ(again.remote.get_addr_port_str(), "127.0.0.2:20000");

  // Connected: every waiting frame goes, oldest first, and the line stays
  // as it was (no second 204).
  rig.probe.clear();
  rig.event(zs::msg_connected, again.remote);
  rig.event(zs::msg_ready, again.remote);
  EXPECT_EQ(rig.gateway.phase(), dnp3::phase_connected);
  EXPECT_EQ(rig.probe.to_net.size(), 12u);
  EXPECT_EQ(rig.gateway.queued(), 0);
  EXPECT_TRUE(rig.probe.messages.empty());
  EXPECT_EQ(rig.gateway.last_peer(), again.remote);
}

TEST(Dnp3Outstation, MastersThatCannotBeCalledAreSkipped) {
  struct {
    char const* record;
    std::vector<std::string> calls;
  } const cases[] = {
      // No backup: the primary every time, g cycles of it.
      {"o=1;g=3;c=127.0.0.2", {"127.0.0.2:20000", "127.0.0.2:20000", "127.0.0.2:20000"}},
      // A primary without a port is skipped.
      {"o=1;g=2;c=127.0.0.2;f=0;C=127.0.0.3;F=20001", {"127.0.0.3:20001", "127.0.0.3:20001"}},
      // A name not in the name cache cannot be called now.
      {"o=1;g=2;c=no-such-master.invalid;C=127.0.0.3", {"127.0.0.3:20000", "127.0.0.3:20000"}},
      // An address of 0.0.0.0 would be the unit itself.
      {"o=1;g=1;c=0.0.0.0;C=127.0.0.3", {"127.0.0.3:20000"}},
  };
  // Names are looked up by a resolver that knows none (nothing leaves the
  // machine).
  auto& names = zlb::tcpip::resolver::instance();
  names.set_lookup([](std::string const&, unsigned long&, std::chrono::nanoseconds) { return false; });
  for (auto const& c : cases) {
    SCOPED_TRACE(c.record);
    outstation_rig rig(c.record);
    rig.gateway.start();
    rig.frame_from_line();
    std::vector<std::string> calls;
    CaptureStdout();
    for (int i = 0; i < 10; ++i) {
      auto d = rig.dial();
      if (!d.yes) break;
      calls.push_back(d.remote.get_addr_port_str());
      rig.event(zs::msg_connect_failed);
    }
    EXPECT_EQ(GetCapturedStdout(), "DNP3: Unable to connect to the master\n");
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(rig.count(zs::msg_call_failed), 1);
  }
  names.set_lookup(nullptr);
  names.clear();
}

TEST(Dnp3Outstation, WithNoMasterAtAllFramesWaitUpToTwentyThenAreDropped) {
  outstation_rig rig("o=1");
  rig.gateway.start();
  CaptureStdout();
  for (int i = 0; i < 23; ++i) {
    rig.frame_from_line();
    // Each frame asks for a call, and the call is no.
    EXPECT_FALSE(rig.dial().yes);
    EXPECT_EQ(rig.gateway.phase(), dnp3::phase_idle);
  }
  EXPECT_EQ(GetCapturedStdout(), "DNP3: dropping frame due to no connection and queue overflow\n");
  EXPECT_EQ(rig.gateway.queued(), 20);
  EXPECT_EQ(rig.count(zs::msg_reconnect), 23);
  EXPECT_EQ(rig.count(zs::msg_call_failed), 0);
  // One line a second, with the count of those left out.
  rig.clock.advance(1s);
  CaptureStdout();
  rig.frame_from_line();
  EXPECT_EQ(GetCapturedStdout(),
            "DNP3: dropping frame due to no connection and queue overflow (2 similar lines left out)\n");
}

TEST(Dnp3Outstation, IdleHoldClosesAQuietConnection) {
  outstation_rig rig("o=0;k=3;D=1");
  zlb::tcpip::address master = at("10.0.0.5:1");
  rig.gateway.accept(master);
  rig.event(zs::msg_accepted);
  rig.probe.clear();
  rig.tick(2);
  rig.from_net("x");
  rig.tick(2);
  EXPECT_TRUE(rig.probe.codes().empty());
  CaptureStdout();
  rig.tick();
  EXPECT_EQ(GetCapturedStdout(), "DNP3: Idle hold period has expired\n");
  EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_close}));

  // k=0: never.
  outstation_rig never("o=0;k=0");
  never.gateway.accept(master);
  never.event(zs::msg_accepted);
  never.probe.clear();
  never.tick(1000);
  EXPECT_TRUE(never.probe.codes().empty());
}

TEST(Dnp3Outstation, TheBackupIsLeftAfterItsHold) {
  struct {
    char const* record;
    // Ticks until the close, with a frame from the backup after 30 ticks
    // (0: never closed).
    int ticks_to_close;
  } const cases[] = {
      // H=2: 60 s without a frame from the backup.
      {"H=2;h=60", 90},
      // H=1: 60 s whatever the backup sends.
      {"H=1;h=60", 60},
      {"H=0;h=60", 0},
      {"H=2;h=0", 0},
      // The primary cannot be called now: stay.
      {"H=2;h=60;f=0", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.record);
    outstation_rig rig((std::string("o=1;k=0;c=127.0.0.2;C=127.0.0.3;D=1;") + c.record).c_str());
    rig.gateway.start();
    rig.frame_from_line();
    auto first = rig.dial();
    if (first.yes && first.remote.get_addr_port_str() == "127.0.0.2:20000") {
      rig.event(zs::msg_connect_failed);
      first = rig.dial();
    }
    ASSERT_TRUE(first.yes);
    ASSERT_EQ(first.remote.get_address_str(), "127.0.0.3");
    rig.event(zs::msg_connected, first.remote);
    rig.event(zs::msg_ready, first.remote);
    ASSERT_TRUE(rig.gateway.on_backup());
    rig.probe.clear();
    int closed_at = 0;
    CaptureStdout();
    for (int t = 1; t <= 200 && closed_at == 0; ++t) {
      if (t == 31) rig.from_net(FRAME);
      rig.tick();
      if (rig.count(zs::msg_close) > 0) closed_at = t;
    }
    std::string out = GetCapturedStdout();
    EXPECT_EQ(closed_at, c.ticks_to_close);
    if (closed_at) {
      EXPECT_EQ(out, "DNP3: Backup hold period has expired\n");
    }
  }
}

TEST(Dnp3Outstation, UdpDestinationsAndSenders) {
  zlb::tcpip::address primary = at("127.0.0.2:20000"), stranger = at("127.0.0.9:4000");
  struct {
    char const* record;
    // Where the device's frame goes after the stranger's datagram, and
    // whether that datagram reached the line.
    char const* frame_to;
    bool stranger_heard;
  } const cases[] = {
      // d=0: always to the primary master.
      {"o=2;c=127.0.0.2", "127.0.0.2:20000", true},
      // d=1: to the last sender.
      {"o=2;c=127.0.0.2;d=1", "127.0.0.9:4000", true},
      // b=1: other senders are dropped and never become the peer replied to.
      {"o=2;c=127.0.0.2;d=1;b=1", "127.0.0.2:20000", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.record);
    outstation_rig rig(c.record);
    rig.gateway.start();
    auto set_up = rig.dial();
    ASSERT_TRUE(set_up.yes);
    EXPECT_EQ(set_up.remote, primary);
    EXPECT_EQ(set_up.timeout, 30 * S);
    EXPECT_EQ(set_up.local.get_addr_port_str(), "0.0.0.0:20000");
    rig.event(zs::msg_connected, primary);
    rig.event(zs::msg_ready, primary);
    // The socket is up: the line opens.
    EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_session_start}));
    rig.from_net("hello", &stranger);
    EXPECT_EQ(rig.probe.serial_bytes() == "hello", c.stranger_heard);
    rig.frame_from_line();
    ASSERT_EQ(rig.probe.to_net.size(), 1u);
    EXPECT_TRUE(rig.probe.to_net[0].has_address);
    EXPECT_EQ(rig.probe.to_net[0].to.get_addr_port_str(), c.frame_to);
    // No idle hold in UDP.
    rig.tick(200);
    EXPECT_EQ(rig.count(zs::msg_close), 0);
  }
}

TEST(Dnp3Outstation, AFailedOrLostConnection) {
  // A client whose connection ends waits for the device's next frame and
  // then calls the primary again.
  outstation_rig rig("o=1;c=127.0.0.2;C=127.0.0.3");
  rig.gateway.start();
  rig.frame_from_line();
  rig.dial();
  rig.event(zs::msg_connect_failed);
  auto backup = rig.dial();
  ASSERT_EQ(backup.remote.get_address_str(), "127.0.0.3");
  rig.event(zs::msg_ready, backup.remote);
  rig.probe.clear();
  rig.event(zs::msg_disconnected);
  // Its line stays open.
  EXPECT_TRUE(rig.probe.codes().empty());
  EXPECT_EQ(rig.gateway.phase(), dnp3::phase_idle);
  EXPECT_FALSE(rig.dial().yes);
  rig.frame_from_line();
  EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_reconnect}));
  EXPECT_EQ(rig.dial().remote.get_address_str(), "127.0.0.2");
  // Stopping a client ends its session and closes the connection.
  rig.probe.clear();
  rig.gateway.stop();
  EXPECT_EQ(rig.probe.codes(), (std::vector<int>{zs::msg_session_end, zs::msg_close}));
  EXPECT_EQ(rig.gateway.phase(), dnp3::phase_idle);

  // A connection that fails once accepted is reported to the serial side.
  outstation_rig server("o=0");
  zlb::tcpip::address master = at("10.0.0.5:1");
  server.gateway.accept(master);
  server.probe.clear();
  server.event(zs::msg_connect_failed);
  EXPECT_EQ(server.probe.codes(), (std::vector<int>{zs::msg_call_failed}));
  EXPECT_EQ(server.gateway.phase(), dnp3::phase_idle);
  // An empty buffer from the framer is nothing to send.
  server.frame_from_line("");
  EXPECT_TRUE(server.probe.to_net.empty());
}
