// The raw serial pipe and the raw network handler. On their own: the pipe's
// hops, the handler's answers to the stub per transport and mode, its record,
// mode 2's wait queue and attempts, the reply address. On a port's real
// line and loop with real peers, the clock moved by the test: the line open
// while connected, take-over, dialling and redialling, a remote that names
// the unit itself, on-demand dialling, a change of transport on save, and a
// peer too slow for the device.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zlb/serial/controller.h"
#include "zlb/serial/raw-net-pipe.h"
#include "zlb/serial/raw-serial-pipe.h"
#include "zlb/serial/testing/handler-probe.h"
#include "zlb/serial/testing/serial-testing.h"
#include "zlb/tcpip/resolver.h"
#include "zlb/tcpip/testing/peers.h"

using namespace std::chrono_literals;
namespace zs = zlb::serial;
namespace zst = zlb::serial::testing;
namespace peers = zlb::tcpip::testing;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

zlb::tcpip::address at(char const* text) { return zlb::tcpip::address(text); }

// A raw network handler of port index 0 with its record set and read.
struct raw_net {
  zst::handler_probe probe;
  zs::raw::net_pipe pipe{probe.store, "S0", probe.pool, probe.mutex, 5001};
  zs::controller owner{probe.store};

  explicit raw_net(char const* record) {
    probe.attach(pipe);
    probe.store.get("serser-raw-net-S0")->set(record);
    pipe.ReadConfigurationElements();
  }
  int ask(int code) {
    zs::message m(code);
    pipe.status_message_in(m);
    return m.value;
  }
  void event(int code, zlb::tcpip::address const& peer = zlb::tcpip::address()) {
    zs::message m(code);
    m.address = peer;
    pipe.status_message_in(m);
  }
  void from_line(std::string const& bytes) {
    auto h = probe.buffer(bytes);
    pipe.serial_data_in(*h);
  }
  bool dial(zlb::tcpip::address& local, zlb::tcpip::address& remote, unsigned long& delay) {
    unsigned long timeout = 99;
    bool yes = pipe.connect(owner, local, remote, timeout, delay);
    EXPECT_EQ(timeout, 0u);
    return yes;
  }
};

// No name resolves, whatever the host's resolver would answer.
struct no_names {
  no_names() {
    zlb::tcpip::resolver::instance().clear();
    zlb::tcpip::resolver::instance().set_lookup(
        [](std::string const&, unsigned long&, std::chrono::nanoseconds) { return false; });
  }
  ~no_names() {
    zlb::tcpip::resolver::instance().set_lookup(nullptr);
    zlb::tcpip::resolver::instance().clear();
  }
};

}  // namespace

TEST(RawSerialPipe, TurnsTheNetworkSidesRequestsIntoLineCommands) {
  struct hop {
    int in, out, value;
    bool same_message;
  } const hops[] = {
      {zs::msg_session_start, zs::msg_line_open, 0, false},
      {zs::msg_session_end, zs::msg_line_close, 0, false},
      {zs::msg_read_lines, zs::msg_line_read_lines, 0, true},
      {zs::msg_set_lines, zs::msg_line_set_lines, 5, true},
      {zs::msg_read_parameter, zs::msg_line_read_parameter, 2, true},
      {zs::msg_set_parameter, zs::msg_line_set_parameter, 3, true},
      {zs::msg_backoff, zs::msg_line_backoff, 1, false},
      {zs::msg_hang_up_request, zs::msg_hang_up, 0, false},
  };
  for (auto const& h : hops) {
    zst::handler_probe probe;
    zs::raw::serial_pipe pipe;
    probe.attach(pipe);
    probe.answer = [](zs::message& m) {
      m.value2 = 77;
      return 1;
    };
    zs::message m(h.in);
    m.value = h.value;
    EXPECT_EQ(pipe.status_message_in(m), 1);
    ASSERT_EQ(probe.codes(), std::vector<int>{h.out}) << h.in;
    EXPECT_EQ(probe.messages[0].value, h.value) << h.in;
    // The sender reads the stub's reply from its own message.
    if (h.same_message) {
      EXPECT_EQ(m.value2, 77) << h.in;
    }
  }
  zst::handler_probe probe;
  zs::raw::serial_pipe pipe;
  probe.attach(pipe);
  zs::message other(zs::msg_ring);
  pipe.status_message_in(other);
  EXPECT_TRUE(probe.codes().empty());
  // Data passes both ways; the line's empty tick does not.
  auto tick = probe.buffer();
  pipe.serial_data_in(*tick);
  auto read = probe.buffer("from the line");
  pipe.serial_data_in(*read);
  auto written = probe.buffer("to the line");
  pipe.net_data_in(*written);
  ASSERT_EQ(probe.to_net.size(), 1u);
  EXPECT_EQ(probe.net_bytes(), "from the line");
  EXPECT_EQ(probe.serial_bytes(), "to the line");
}

TEST(RawNetPipe, AnswersTheStubPerTransportAndMode) {
  struct answer_case {
    char const* record;
    bool listens;
    bool dials;
    int protocol, port;
  } const cases[] = {
      // The defaults on port index 0: a TCP server on 5001.
      {"", true, false, 6, 5001},
      {"d=0;c=192.0.2.1;f=4000", false, true, 0, 0},
      // Mode 2 dials only with data waiting.
      {"d=2", true, false, 6, 5001},
      {"d=7", true, false, 0, 0},
      {"s=2;d=1;m=6000", true, true, 17, 6000},
      {"s=2;d=0", true, true, 0, 0},
  };
  for (auto const& c : cases) {
    raw_net r(c.record);
    zlb::tcpip::address local;
    EXPECT_EQ(r.pipe.listen(r.owner, local), c.listens) << c.record;
    zlb::tcpip::address from, to;
    unsigned long delay = 0;
    EXPECT_EQ(r.dial(from, to, delay), c.dials) << c.record;
    zs::message m(zs::msg_listen_port);
    r.pipe.status_message_in(m);
    EXPECT_EQ(m.value, c.protocol) << c.record;
    if (c.protocol != 0) {
      EXPECT_EQ(m.value2, c.port) << c.record;
    }
    EXPECT_EQ(r.ask(zs::msg_transport), std::string(c.record).find("s=2") == 0 ? 2 : 1);
    EXPECT_EQ(r.ask(zs::msg_tick_period), 0) << "no ticks";
  }
  raw_net client("d=0;c=192.0.2.1;f=4000;t=45;k=3;p=1;q=0");
  zlb::tcpip::address from, to;
  unsigned long delay = 0;
  ASSERT_TRUE(client.dial(from, to, delay));
  EXPECT_FALSE(from.is_valid()) << "any local address";
  EXPECT_EQ(to, at("192.0.2.1:4000"));
  EXPECT_EQ(delay, 45000000u);
  EXPECT_EQ(client.ask(zs::msg_keepalive), 3);
  EXPECT_EQ(client.ask(zs::msg_no_delay), 1);
  // A reconnect time below 10 s dials again after 10 s.
  raw_net hasty("d=0;c=192.0.2.1;t=2");
  ASSERT_TRUE(hasty.dial(from, to, delay));
  EXPECT_EQ(delay, 10000000u);
}

TEST(RawNetPipe, ARemoteThatDoesNotResolveIsNoAddress) {
  zlb::tcpip::resolver::instance().set_lookup(
      [](std::string const&, unsigned long&, std::chrono::nanoseconds) { return false; });
  raw_net r("d=0;c=no.such.host.invalid;f=4000");
  zlb::tcpip::address from, to;
  unsigned long delay = 0;
  // Asked: a failed attempt for the stub, which tries again after t.
  EXPECT_TRUE(r.dial(from, to, delay));
  EXPECT_FALSE(to.is_valid_and_nonzero());
  EXPECT_EQ(delay, 30000000u);
  raw_net self("d=0;c=0.0.0.0;f=4000");
  self.dial(from, to, delay);
  EXPECT_FALSE(to.is_valid_and_nonzero());
  zlb::tcpip::resolver::instance().set_lookup(nullptr);
  zlb::tcpip::resolver::instance().clear();
}

TEST(RawNetPipe, RecordsReadAndWrittenBack) {
  struct record_case {
    char const* in;
    char const* saved;
  } const cases[] = {
      {"", "s=1;d=1;l=0.0.0.0;m=5001;q=0;r=0;c=;f=5001;t=30;b=10;n=1;k=0;p=0"},
      {"t=5", "s=1;d=1;l=0.0.0.0;m=5001;q=0;r=0;c=;f=5001;t=10;b=10;n=1;k=0;p=0"},
      {"s=2;d=0;l=127.0.0.1:6100;q=1;r=1;c= peer.example ;f=70000;t=60;b=0;n=0;k=5;p=1;x=1",
       "s=2;d=0;l=127.0.0.1;m=6100;q=1;r=1;c=peer.example;f=65535;t=60;b=0;n=0;k=5;p=1"},
      // The port follows l, then m.
      {"l=10.1.2.3:6100;m=6200", "s=1;d=1;l=10.1.2.3;m=6200;q=0;r=0;c=;f=5001;t=30;b=10;n=1;k=0;p=0"},
      // A local name is not looked up here: the any-address.
      {"l=local.example.invalid", "s=1;d=1;l=0.0.0.0;m=5001;q=0;r=0;c=;f=5001;t=30;b=10;n=1;k=0;p=0"},
  };
  no_names names;
  for (auto const& c : cases) {
    raw_net r(c.in);
    r.pipe.finalise();
    EXPECT_STREQ(r.probe.store.get("serser-raw-net-S0")->peek(), c.saved) << c.in;
  }
}

TEST(RawNetPipe, AChangeOfTransportRestartsTheNetworkSideOnSave) {
  raw_net r("s=1");
  r.pipe.finalise();
  EXPECT_TRUE(r.probe.codes().empty());
  r.probe.store.get("serser-raw-net-S0")->set("s=2");
  r.pipe.ReadConfigurationElements();
  r.pipe.finalise();
  EXPECT_TRUE(r.probe.codes().empty()) << "read and applied together";
  r.pipe.settings().transport = 1;
  r.pipe.finalise();
  EXPECT_EQ(r.probe.codes(), std::vector<int>{zs::msg_restart_network});
  r.pipe.finalise();
  EXPECT_EQ(r.probe.codes().size(), 1u);
}

TEST(RawNetPipe, TheLineFollowsTheConnectionInModesZeroAndOne) {
  for (char const* record : {"d=0;c=127.0.0.1", "d=1"}) {
    raw_net r(record);
    r.pipe.start();
    EXPECT_TRUE(r.probe.codes().empty()) << record;
    r.event(zs::msg_connected, at("127.0.0.1:4000"));
    r.event(zs::msg_ready, at("127.0.0.1:4000"));
    r.from_line("up");
    r.event(zs::msg_send_backoff);
    r.event(zs::msg_disconnected);
    r.from_line("dropped while down");
    EXPECT_EQ(r.probe.codes(), (std::vector<int>{zs::msg_session_start, zs::msg_backoff, zs::msg_session_end}))
        << record;
    EXPECT_EQ(r.probe.net_bytes(), "up") << record;
    EXPECT_FALSE(r.probe.to_net[0].has_address);
  }
}

TEST(RawNetPipe, OnDemandHoldsTenPacketsAndDialsForTheFirst) {
  zst::manual_clock clock;
  zt::platform::use_clock(&clock);
  {
    raw_net r("d=2;c=127.0.0.1;f=4000;b=3");
    r.pipe.start();
    EXPECT_EQ(r.probe.codes(), std::vector<int>{zs::msg_session_start}) << "the line opens at start";
    r.probe.clear();
    CaptureStdout();
    for (int i = 0; i < 12; ++i) r.from_line("p" + std::to_string(i));
    // One line a second at most: the second drop is counted for the next.
    EXPECT_EQ(GetCapturedStdout(), "RAW TCP: dropping data due to buffer overflow\n");
    EXPECT_EQ(r.pipe.waiting(), 10);
    EXPECT_EQ(r.probe.codes(), std::vector<int>{zs::msg_reconnect}) << "one dial for the first packet";
    zlb::tcpip::address from, to;
    unsigned long delay = 0;
    EXPECT_TRUE(r.dial(from, to, delay));

    // Three failed attempts in a row: given up, until the device sends again.
    for (int i = 0; i < 3; ++i) r.event(zs::msg_connect_failed);
    EXPECT_TRUE(r.pipe.given_up());
    EXPECT_FALSE(r.dial(from, to, delay));
    r.probe.clear();
    r.from_line("again");
    EXPECT_EQ(r.probe.codes(), std::vector<int>{zs::msg_reconnect});
    EXPECT_FALSE(r.pipe.given_up());
    EXPECT_TRUE(r.dial(from, to, delay));

    // Up: the waiting packets follow in order, then new ones directly.
    r.probe.clear();
    r.event(zs::msg_connected, at("127.0.0.1:4000"));
    r.event(zs::msg_ready, at("127.0.0.1:4000"));
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "p" + std::to_string(i);
    EXPECT_EQ(r.probe.net_bytes(), expected);
    EXPECT_EQ(r.pipe.waiting(), 0);
    EXPECT_FALSE(r.dial(from, to, delay)) << "connected";
    EXPECT_TRUE(r.probe.codes().empty()) << "the line stays open";

    // Ended: a caller within 9 s of that connection is refused, and data
    // waits for the stub's redial instead of dialling at once.
    r.event(zs::msg_disconnected);
    clock.advance(5s);
    zlb::tcpip::address caller = at("127.0.0.1:4100");
    EXPECT_FALSE(r.pipe.accept(caller));
    r.probe.clear();
    r.from_line("later");
    EXPECT_TRUE(r.probe.codes().empty());
    clock.advance(5s);
    EXPECT_TRUE(r.pipe.accept(caller));
    r.pipe.stop();
    EXPECT_EQ(r.probe.codes(), std::vector<int>{zs::msg_session_end});
  }
  zt::platform::use_clock(nullptr);
}

TEST(RawNetPipe, TakeOverFollowsTheRecord) {
  raw_net keep("n=0");
  raw_net take("n=1");
  zlb::tcpip::address caller = at("127.0.0.1:4100");
  for (auto* r : {&keep, &take}) {
    EXPECT_TRUE(r->pipe.accept(caller));
    r->event(zs::msg_ready, caller);
  }
  EXPECT_FALSE(keep.pipe.accept(caller));
  EXPECT_TRUE(take.pipe.accept(caller));
  // The line hangs up: the connection is closed.
  keep.probe.clear();
  keep.event(zs::msg_hang_up);
  EXPECT_EQ(keep.probe.codes(), std::vector<int>{zs::msg_close});
  EXPECT_TRUE(keep.pipe.accept(caller));
}

TEST(RawNetPipe, DatagramsGoToTheRemoteOrTheLastSender) {
  raw_net fixed("s=2;c=127.0.0.1;f=6001;r=0");
  raw_net replying("s=2;c=127.0.0.1;f=6001;r=1");
  raw_net nowhere("s=2;r=0");
  for (auto* r : {&fixed, &replying, &nowhere}) {
    zlb::tcpip::address from, to;
    unsigned long delay = 0;
    r->dial(from, to, delay);
    r->event(zs::msg_ready);
    r->probe.clear();
    r->from_line("before");
    auto h = r->probe.buffer("hello");
    zlb::tcpip::address sender = at("127.0.0.1:7777");
    r->pipe.net_data_in(*h, &sender);
    r->from_line("after");
  }
  auto destinations = [](raw_net& r) {
    std::vector<std::string> out;
    for (auto const& s : r.probe.to_net) out.push_back(s.to.get_addr_port_str());
    return out;
  };
  EXPECT_EQ(destinations(fixed), (std::vector<std::string>{"127.0.0.1:6001", "127.0.0.1:6001"}));
  EXPECT_EQ(destinations(replying), (std::vector<std::string>{"127.0.0.1:6001", "127.0.0.1:7777"}));
  // No destination: address 0, which the connection drops with its line.
  EXPECT_EQ(nowhere.probe.to_net[0].to.get_host_address(), 0u);
  EXPECT_EQ(replying.probe.serial_bytes(), "hello");
  // The sender is shown as the peer only with reply to sender.
  EXPECT_TRUE(fixed.probe.codes().empty());
  ASSERT_EQ(replying.probe.codes(), std::vector<int>{zs::msg_connection_status});
  EXPECT_EQ(replying.probe.messages[0].value, 1);
  EXPECT_EQ(replying.probe.messages[0].value2, 2);
  EXPECT_EQ(replying.probe.messages[0].address, at("127.0.0.1:7777"));
  // A new UDP socket forgets the sender.
  zlb::tcpip::address from, to, now;
  unsigned long delay = 0;
  replying.dial(from, to, delay);
  replying.pipe.CurrentReplyAddress(now);
  EXPECT_EQ(now, at("127.0.0.1:6001"));
}

// ---- on a port's real line and loop ----

namespace {

struct RawOnALine : ::testing::Test {
  static void SetUpTestSuite() { ASSERT_TRUE(peers::private_loopback()); }

  zst::serial_rig rig{1, true};
  zs::serial_stub* line = nullptr;
  zs::network_stub* net = nullptr;

  void start(char const* record, char const* framer = "p=0") {
    rig.c->initialise_function("S0", zs::function_raw);
    rig.set_function(0, zs::function_raw);
    rig.store->get("serser-raw-net-S0")->set(record);
    rig.store->get("ss-basic-framer-S0")->set(framer);
    rig.start();
    rig.advance(1ms);
    rig.advance(1ms);
    line = rig.c->get_serial_stub(0);
    net = rig.c->get_network_stub(0);
  }
  bool line_open() { return line->is_open(); }
};

std::string read_exact(int fd, std::size_t size) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (out.size() < size && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

}  // namespace

TEST_F(RawOnALine, AServerKeepsTheLineOpenWhileConnectedAndTakesOver) {
  start("d=1;n=1");
  int protocol = 0, port = 0;
  ASSERT_TRUE(rig.c->needs_external_access(0, protocol, port));
  EXPECT_EQ(protocol, 6);
  EXPECT_EQ(port, 5001);
  EXPECT_FALSE(line_open());
  int first = peers::plain_connect(5001);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(zst::eventually([&] { return line_open(); }));
  rig.devices[0]->send("to the first");
  EXPECT_EQ(read_exact(first, 12), "to the first");
  // A second caller replaces the first; the line stays open throughout.
  int second = peers::plain_connect(5001);
  ASSERT_TRUE(closed_by_peer(first));
  EXPECT_TRUE(line_open());
  ::send(second, "from the second", 15, 0);
  EXPECT_EQ(rig.devices[0]->receive(15), "from the second");
  ::close(second);
  ASSERT_TRUE(zst::eventually([&] { return !line_open(); }));
  ::close(first);
}

TEST_F(RawOnALine, AServerWithoutTakeOverRefusesASecondCaller) {
  start("d=1;n=0");
  int first = peers::plain_connect(5001);
  ASSERT_TRUE(zst::eventually([&] { return line_open(); }));
  int second = peers::plain_connect(5001);
  EXPECT_TRUE(closed_by_peer(second));
  rig.devices[0]->send("still the first");
  EXPECT_EQ(read_exact(first, 15), "still the first");
  ::close(first);
  ::close(second);
}

TEST_F(RawOnALine, AClientDialsAndRedialsAfterItsTime) {
  peers::plain_listener peer;
  std::string record = "d=0;c=127.0.0.1;f=" + std::to_string(peer.port()) + ";t=30";
  start(record.c_str());
  int up = peer.accept();
  ASSERT_GE(up, 0);
  ASSERT_TRUE(zst::eventually([&] { return line_open(); }));
  ::close(up);
  ASSERT_TRUE(zst::eventually([&] { return !line_open(); }));
  rig.run_for(29s, 1s);
  EXPECT_EQ(peer.accept(100ms), -1) << "redialled early";
  rig.run_for(2s, 1s);
  int again = peer.accept();
  EXPECT_GE(again, 0);
  ASSERT_TRUE(zst::eventually([&] { return line_open(); }));
  ::close(again);
}

TEST_F(RawOnALine, ARemoteOfAllZerosIsAFailedAttemptNotTheUnitItself) {
  // Something listens on the port the remote names: a connection to
  // 0.0.0.0 would reach it.
  peers::plain_listener local;
  std::string record = "d=0;c=0.0.0.0;f=" + std::to_string(local.port()) + ";t=10";
  start(record.c_str());
  EXPECT_EQ(local.accept(200ms), -1);
  EXPECT_TRUE(zst::eventually([&] { return net->reconnect_pending(); }));
  rig.run_for(11s, 1s);
  EXPECT_EQ(local.accept(200ms), -1);
  EXPECT_FALSE(line_open());
}

TEST_F(RawOnALine, OnDemandDialsForTheFirstPacketAndSendsTheRestInOrder) {
  peers::plain_listener peer;
  std::string record = "d=2;c=127.0.0.1;f=" + std::to_string(peer.port());
  start(record.c_str());
  // The line is open from the start, before any connection.
  ASSERT_TRUE(zst::eventually([&] { return line_open(); }));
  rig.devices[0]->send("first");
  int up = peer.accept();
  ASSERT_GE(up, 0);
  EXPECT_EQ(read_exact(up, 5), "first");
  rig.devices[0]->send("second");
  EXPECT_EQ(read_exact(up, 6), "second");
  ::close(up);
}

TEST_F(RawOnALine, SavingAnotherTransportSetsThePortUpAgainAsUdp) {
  start("s=1;d=1;m=5301");
  ASSERT_TRUE(zst::eventually([&] { return net->listening(); }));
  auto* pipe = dynamic_cast<zs::raw::net_pipe*>(rig.c->get_network_handler(0, zs::network_raw));
  ASSERT_NE(pipe, nullptr);
  zst::in_loop(*rig.c, [&] {
    pipe->settings().transport = zs::raw::transport_udp;
    pipe->settings().remote.SetHost("127.0.0.1");
    pipe->settings().remote.port = 5302;
  });
  rig.c->finalise();
  rig.advance(1ms);
  rig.advance(1ms);
  EXPECT_FALSE(net->listening());
  EXPECT_STREQ(rig.store->get("serser-raw-net-S0")->peek(),
               "s=2;d=1;l=0.0.0.0;m=5301;q=0;r=0;c=127.0.0.1;f=5302;t=30;b=10;n=1;k=0;p=0");
  // As UDP the line opens at once and a datagram reaches the device.
  ASSERT_TRUE(zst::eventually([&] { return line_open(); }));
  int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5301);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(peer, "dgram", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  EXPECT_EQ(rig.devices[0]->receive(5), "dgram");
  ::close(peer);
}

TEST_F(RawOnALine, APeerThatStopsReadingHoldsTheLineAndLosesNothing) {
  // Back-off on RTS, so that the test sees when it is in force.
  rig.store->get("async-port-S0")->set("z=1");
  start("d=1;n=1");
  // A peer with a small receive window that reads nothing at first: the
  // connection's send queue fills and backs off.
  int peer = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5001);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(zst::eventually([&] { return line_open(); }));
  auto rts = [&] {
    std::string entry = rig.status_entry(0);
    return ("|" + entry.substr(entry.rfind(' ') + 1) + "|").find("|RTS|") != std::string::npos;
  };
  ASSERT_TRUE(zst::eventually([&] { return rts(); })) << "RTS raised once the line is open";

  // The device writes a stream in which no byte repeats within a 512-byte
  // block, so that a lost or repeated block shows, until the test says stop.
  auto byte_at = [](std::size_t i) { return static_cast<char>((i * 7 + i / 509) & 0xFF); };
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> written{0};
  std::thread device([&] {
    int master = rig.devices[0]->master();
    char chunk[4096];
    while (!stop.load()) {
      std::size_t at = written.load();
      for (std::size_t i = 0; i < sizeof chunk; ++i) chunk[i] = byte_at(at + i);
      ssize_t n = ::write(master, chunk, sizeof chunk);
      if (n > 0) {
        written.fetch_add(static_cast<std::size_t>(n));
        continue;
      }
      pollfd p{master, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
  });
  // Once the socket's buffers are full, the connection backs off.
  bool backed_off = zst::eventually([&] { return !rts(); }, 30s);
  EXPECT_TRUE(backed_off) << "no back-off";
  // Held, the line is read no more and the device's writes wait; a line
  // read on regardless would take (and drop) whatever comes meanwhile.
  std::this_thread::sleep_for(300ms);
  stop.store(true);
  device.join();
  std::size_t total = written.load();

  // The peer reads: all of it arrives, in order, and the back-off is lifted.
  std::size_t got = 0, first_wrong = std::string::npos;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (got < total && std::chrono::steady_clock::now() < until) {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(peer, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && first_wrong == std::string::npos; ++i)
      if (buf[i] != byte_at(got + static_cast<std::size_t>(i))) first_wrong = got + static_cast<std::size_t>(i);
    got += static_cast<std::size_t>(n);
    until = std::chrono::steady_clock::now() + 10s;
  }
  EXPECT_EQ(got, total);
  EXPECT_EQ(first_wrong, std::string::npos) << "of " << total << " bytes";
  EXPECT_TRUE(zst::eventually([&] { return rts(); })) << "the back-off stayed";
  ::close(peer);
}

TEST_F(RawOnALine, ADeviceThatStopsReadingGetsEverythingInOrderOnceItReads) {
  start("d=1;n=1");
  int peer = peers::plain_connect(5001);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(zst::eventually([&] { return line_open(); }));
  // More than the pseudo-terminal holds: writes to the line are cut short and
  // then refused, the rest waits in the send queue and the stream behind it.
  auto byte_at = [](std::size_t i) { return static_cast<char>((i * 5 + i / 511) & 0xFF); };
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = byte_at(i);
  std::thread network([&] {
    for (std::size_t done = 0; done < sent.size();) {
      ssize_t n = ::send(peer, sent.data() + done, sent.size() - done, MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      pollfd p{peer, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
  });
  // The device reads nothing until the line's send queue is full.
  ASSERT_TRUE(zst::eventually([&] {
    int queued = 0;
    zst::in_loop(*rig.c, [&] { queued = line->queued(); });
    return queued >= zs::serial_stub::queue_limit;
  }));
  std::string got = rig.devices[0]->receive(sent.size(), 20s);
  network.join();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes differ";
  ::close(peer);
}
