// The serial and network stubs with mock handlers on the controller's real
// loop, timers on a clock the test moves: the set-up questions, UDP, the
// reconnect cadence, take-over, the send queue's flow control and limits,
// the line's ticks, filter timer and reopening, the saved-speed operation,
// the name cache's wake-up, a listener whose address is taken, and errors
// that stay inside their port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "zlb/serial/controller.h"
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

constexpr int FILTER_NUMBER = 52;
constexpr int FILTER_FUNCTION = 23;

// Exactly `size` bytes from a stream, or what came within the time-out.
std::string read_bytes(int fd, std::size_t size, std::chrono::milliseconds limit = 10s) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  while (out.size() < size && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the peer closed the stream within the time-out.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

struct Stubs : ::testing::Test {
  static void SetUpTestSuite() { ASSERT_TRUE(peers::private_loopback()); }

  zst::serial_rig rig{2, true};
  zst::mock_network_handler& net = *rig.network[0];
  zst::mock_serial_handler& ser = *rig.serial[0];

  void start() {
    rig.set_function(0, zst::MOCK_FUNCTION);
    rig.set_function(1, zst::MOCK_FUNCTION);
    rig.start();
    rig.advance(1ms);
  }
  std::vector<int> codes_of(std::vector<int> const& all, std::initializer_list<int> wanted) {
    std::vector<int> out;
    for (int c : all)
      for (int w : wanted)
        if (c == w) out.push_back(c);
    return out;
  }
  int backoffs(int value) {
    int n = 0;
    for (auto const& e : net.events()) n += e.code == zs::msg_send_backoff && e.value == value;
    return n;
  }
};

}  // namespace

TEST_F(Stubs, ADatagramPortIsSetUpOnceWhateverConnectSays) {
  net.transport = 2;
  net.listen_at = zlb::tcpip::address("127.0.0.1:5101");
  start();
  EXPECT_EQ(net.codes(), (std::vector<int>{zs::msg_transport, zs::msg_connected, zs::msg_ready, zs::msg_tick_period,
                                           zs::msg_keepalive, zs::msg_no_delay}));
  EXPECT_EQ(net.connects(), 1);
  rig.run_for(10s, 1s);
  EXPECT_EQ(net.count(zs::msg_transport), 1);

  int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5101);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(peer, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  ASSERT_TRUE(zst::eventually([&] { return net.received() == "ping"; }));
  ASSERT_EQ(net.senders().size(), 1u);
  zlb::tcpip::address sender = net.senders()[0];
  EXPECT_EQ(sender.get_address_str(), "127.0.0.1");
  EXPECT_EQ(sender.get_host_port(), peers::local_port(peer));
  zst::in_loop(*rig.c, [&] { net.send_to_net("pong", &sender); });
  char got[8] = {};
  pollfd ready{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  EXPECT_EQ(::recv(peer, got, sizeof got, 0), 4);
  EXPECT_STREQ(got, "pong");

  // An empty datagram is no reason to close the port.
  ASSERT_EQ(::sendto(peer, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::sendto(peer, "again", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  ASSERT_TRUE(zst::eventually([&] { return net.received() == "pingagain"; }));
  EXPECT_EQ(net.count(zs::msg_disconnected), 0);
  ::close(peer);

  // Data without a destination: one line a second, then how many more.
  zlb::tcpip::address nowhere(0UL, 5101);
  CaptureStdout();
  zst::in_loop(*rig.c, [&] {
    for (int i = 0; i < 3; ++i) net.send_to_net("x", &nowhere);
  });
  rig.advance(1s);
  zst::in_loop(*rig.c, [&] { net.send_to_net("x", &nowhere); });
  EXPECT_EQ(GetCapturedStdout(),
            "zlb::serial::network_stub: dropping data - no destination specified\n"
            "zlb::serial::network_stub: dropping data - no destination specified (2 similar lines left out)\n");
}

TEST_F(Stubs, RefusedConnectionsAreTriedAgainAtTheHandlersDelay) {
  net.connects_out = true;
  net.remote = zlb::tcpip::address("127.0.0.1:5102");
  net.reconnect_delay_us = 30000000;
  start();
  ASSERT_TRUE(zst::eventually([&] { return net.count(zs::msg_connect_failed) == 1; }));
  EXPECT_EQ(net.connects(), 1);
  bool pending = false;
  zst::in_loop(*rig.c, [&] { pending = rig.c->get_network_stub(0)->reconnect_pending(); });
  EXPECT_TRUE(pending);
  rig.run_for(29s, 1s);
  EXPECT_EQ(net.connects(), 1);
  rig.advance(1s);
  ASSERT_TRUE(zst::eventually([&] { return net.count(zs::msg_connect_failed) == 2; }));
  EXPECT_EQ(net.connects(), 2);
  // Once connect says no, nothing more is tried.
  zst::in_loop(*rig.c, [&] { net.connects_out = false; });
  rig.run_for(90s, 1s);
  EXPECT_EQ(net.connects(), 3);
  EXPECT_EQ(net.count(zs::msg_connect_failed), 2);
  EXPECT_EQ(net.count(zs::msg_transport), 1);
}

TEST_F(Stubs, SelectingAnotherHandlerCancelsAPendingReconnect) {
  auto& other = rig.make<zst::mock_network_handler>(rig.c->get_pool());
  rig.c->insert_custom_network_handler(0, 61, other);
  net.connects_out = true;
  net.remote = zlb::tcpip::address("127.0.0.1:5102");
  net.reconnect_delay_us = 10000000;
  start();
  ASSERT_TRUE(zst::eventually([&] { return net.count(zs::msg_connect_failed) == 1; }));
  auto* stub = rig.c->get_network_stub(0);
  zst::in_loop(*rig.c, [&] { stub->select_handler(zst::MOCK_NETWORK); });
  EXPECT_TRUE(stub->reconnect_pending());
  zst::in_loop(*rig.c, [&] { stub->select_handler(61); });
  EXPECT_FALSE(stub->reconnect_pending());
  rig.run_for(20s, 1s);
  EXPECT_EQ(net.connects(), 1);
  EXPECT_EQ(other.connects(), 0);
}

TEST_F(Stubs, APeerThatClosesIsConnectedAgainAfterTheDelay) {
  peers::plain_listener listener;
  net.connects_out = true;
  net.remote = zlb::tcpip::address(0x7F000001UL, listener.port());
  net.reconnect_delay_us = 10000000;
  net.keepalive_minutes = 2;
  net.no_delay = 1;
  start();
  int first = listener.accept();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(zst::eventually([&] { return net.count(zs::msg_no_delay) == 1; }));
  EXPECT_EQ(net.codes(), (std::vector<int>{zs::msg_transport, zs::msg_connected, zs::msg_ready, zs::msg_tick_period,
                                           zs::msg_keepalive, zs::msg_no_delay}));
  EXPECT_EQ(rig.c->get_network_stub(0)->get_network_data().state, 2);
  ::close(first);
  ASSERT_TRUE(zst::eventually([&] { return net.count(zs::msg_disconnected) == 1; }));
  EXPECT_EQ(net.count(zs::msg_connect_failed), 0);
  rig.run_for(9s, 1s);
  EXPECT_LT(listener.accept(100ms), 0);
  rig.advance(1s);
  int second = listener.accept();
  ASSERT_GE(second, 0);
  ASSERT_TRUE(zst::eventually([&] { return net.count(zs::msg_connected) == 2; }));
  ::close(second);
}

TEST_F(Stubs, AnAcceptedConnectionTakesOverWithoutAnEndMessage) {
  net.listens = true;
  net.listen_at = zlb::tcpip::address("127.0.0.1:5103");
  start();
  ASSERT_TRUE(zst::eventually([&] { return rig.c->get_network_stub(0)->listening(); }));
  int first = peers::plain_connect(5103);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(zst::eventually([&] { return net.count(zs::msg_accepted) == 1; }));
  int second = peers::plain_connect(5103);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(zst::eventually([&] { return net.count(zs::msg_accepted) == 2; }));
  EXPECT_TRUE(closed_by_peer(first));
  std::vector<int> one = {zs::msg_connected, zs::msg_ready, zs::msg_tick_period, zs::msg_keepalive,
                          zs::msg_no_delay, zs::msg_accepted};
  std::vector<int> both = one;
  both.insert(both.end(), one.begin(), one.end());
  both.insert(both.begin(), zs::msg_transport);
  EXPECT_EQ(net.codes(), both);
  EXPECT_EQ(net.events().back().address.get_address_str(), "127.0.0.1");
  EXPECT_EQ(rig.c->get_network_stub(0)->get_network_data().peer.get_address_str(), "127.0.0.1");
  // Refused: closed at once, the current one kept.
  zst::in_loop(*rig.c, [&] { net.accepts = false; });
  int third = peers::plain_connect(5103);
  EXPECT_TRUE(closed_by_peer(third));
  EXPECT_EQ(net.count(zs::msg_connected), 2);
  ::send(second, "still here", 10, 0);
  ASSERT_TRUE(zst::eventually([&] { return net.received() == "still here"; }));
  ::close(first);
  ::close(second);
  ::close(third);
}

TEST_F(Stubs, TheSendQueueBacksOffAtThirtyAndDropsPastItsLimits) {
  net.listens = true;
  net.listen_at = zlb::tcpip::address("127.0.0.1:5105");
  start();
  ASSERT_TRUE(zst::eventually([&] { return rig.c->get_network_stub(0)->listening(); }));
  int peer = peers::plain_connect(5105);
  ASSERT_TRUE(zst::eventually([&] { return net.count(zs::msg_accepted) == 1; }));
  std::string block(512, 'q');

  // Queued in one go, before the loop can write: 113 on at 30, once.
  zst::in_loop(*rig.c, [&] {
    for (int i = 0; i < 31; ++i) net.send_to_net(block);
  });
  EXPECT_EQ(backoffs(1), 1);
  EXPECT_EQ(read_bytes(peer, 31 * 512).size(), 31u * 512);
  ASSERT_TRUE(zst::eventually([&] { return backoffs(0) == 1; }));

  // Plain data beyond 40 queued buffers is dropped.
  zst::in_loop(*rig.c, [&] {
    for (int i = 0; i < 45; ++i) net.send_to_net(block);
  });
  EXPECT_EQ(read_bytes(peer, 45 * 512, 1s).size(), 41u * 512);
  // Other buffers up to 80.
  zst::in_loop(*rig.c, [&] {
    for (int i = 0; i < 85; ++i) net.send_to_net(block, nullptr, false);
  });
  EXPECT_EQ(read_bytes(peer, 85 * 512, 1s).size(), 80u * 512);
  EXPECT_EQ(backoffs(1), 3);
  ASSERT_TRUE(zst::eventually([&] { return backoffs(0) == 3; }));
  ::close(peer);
}

TEST_F(Stubs, TheLineTicksFiltersItsSilenceAndIsReopenedWhileWanted) {
  auto& filter = rig.make<zst::mock_filter>();
  rig.c->insert_custom_filter_handler(0, FILTER_NUMBER, filter);
  rig.c->insert_custom_function(FILTER_FUNCTION, zst::MOCK_SERIAL, FILTER_NUMBER, zst::MOCK_NETWORK, 0, 0);
  ser.open_on_start = true;
  rig.set_function(0, FILTER_FUNCTION);
  rig.start();
  EXPECT_EQ(ser.starts(), 0);
  rig.advance(1ms);
  EXPECT_EQ(ser.starts(), 1);
  auto* line = rig.c->get_serial_stub(0);
  EXPECT_TRUE(line->is_open());
  EXPECT_EQ(rig.status_entry(0).substr(rig.status_entry(0).rfind(' ') + 1), "RTS|CTS|DTR|DSR");

  rig.run_for(1000ms, 100ms);
  EXPECT_EQ(ser.ticks(), 10);

  // The filter timer runs from the last read: it measures silence.
  zs::message timer(zs::msg_filter_timer);
  timer.value = 50;
  zst::in_loop(*rig.c, [&] { filter.send_status(timer); });
  rig.devices[0]->send("abc");
  ASSERT_TRUE(zst::eventually([&] { return ser.from_line() == "abc"; }));
  rig.advance(40ms);
  rig.devices[0]->send("d");
  ASSERT_TRUE(zst::eventually([&] { return ser.from_line() == "abcd"; }));
  rig.advance(40ms);
  EXPECT_EQ(filter.timer_expiries(), 0);
  rig.advance(10ms);
  EXPECT_EQ(filter.timer_expiries(), 1);

  // The device goes: the line closes and is tried every 5 s.
  rig.devices[0]->vanish();
  ASSERT_TRUE(zst::eventually([&] { return !line->is_open(); }));
  CaptureStdout();
  rig.run_for(5s, 500ms);
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("zlb::serial::async::port: S0:  serial open failed."), std::string::npos);
  EXPECT_FALSE(line->is_open());
  rig.devices[0] = std::make_unique<zst::pty_device>("/dev/ttyS0");
  rig.run_for(4500ms, 500ms);
  EXPECT_FALSE(line->is_open());
  rig.advance(500ms);
  EXPECT_TRUE(line->is_open());
  rig.devices[0]->send("back");
  ASSERT_TRUE(zst::eventually([&] { return ser.from_line() == "abcdback"; }));

  // Once the handler closes the line, nothing reopens it.
  zs::message close(zs::msg_line_close);
  zst::in_loop(*rig.c, [&] { ser.send_status(close); });
  rig.devices[0]->vanish();
  CaptureStdout();
  rig.run_for(15s, 1s);
  EXPECT_EQ(GetCapturedStdout().find("serial open failed"), std::string::npos);
  EXPECT_FALSE(line->is_open());
}

TEST_F(Stubs, TheSavedSpeedOperationsOfOtherThreads) {
  ser.open_on_start = true;
  start();
  auto* line = rig.c->get_serial_stub(0);
  ASSERT_TRUE(line->is_open());
  struct {
    int operation, argument;
    int result, reply;
    unsigned long speed_after, saved_after;
  } const steps[] = {
      {0, 14400, 0, 14400, 19200, 19200},   // not in the table: refused
      {0, 9600, 1, 9600, 9600, 19200},      // set
      {1, 0, 1, 9600, 9600, 19200},         // read
      {2, 0, 1, 1, 9600, 9600},             // saved: it changed
      {2, 0, 1, 0, 9600, 9600},             // saved again: no change
      {0, 115200, 1, 115200, 115200, 9600},
      {3, 0, 1, 0, 9600, 9600},             // back to the saved speed
      {0, 0, 1, 0, 9600, 9600},             // 0: the saved speed too
      {7, 0, 0, 0, 9600, 9600},             // unknown operation
  };
  for (auto const& s : steps) {
    SCOPED_TRACE(testing::Message() << s.operation << " " << s.argument);
    zs::message m(zs::msg_saved_speed);
    m.value = s.operation;
    m.value2 = s.argument;
    CaptureStdout();
    EXPECT_EQ(line->status_message_in(m), s.result);
    GetCapturedStdout();
    EXPECT_EQ(m.value2, s.reply);
    EXPECT_EQ(line->get_parameter(zs::async::speed), s.speed_after);
    EXPECT_EQ(line->data().speed, s.saved_after);
  }
  line->finalise();
  EXPECT_NE(std::string(line->record().peek()).find("b=9600;"), std::string::npos);
}

namespace {

// A look-up the test holds until it lets it answer.
struct held_lookup {
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  std::atomic<int> asked{0};
  bool look(std::string const&, unsigned long& address, std::chrono::nanoseconds) {
    ++asked;
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [&] { return released; });
    address = 0x7F000001;
    return true;
  }
  void release() {
    std::lock_guard<std::mutex> g(lock);
    released = true;
    changed.notify_all();
  }
};

}  // namespace

TEST_F(Stubs, ANameLookUpHoldsNoPortAndItsAnswerConnectsAtOnce) {
  auto& resolver = zlb::tcpip::resolver::instance();
  // Outlives the test: the resolver thread may still be leaving it.
  static held_lookup names;
  struct release_at_end {
    ~release_at_end() {
      names.release();
      zlb::tcpip::resolver::instance().set_lookup(nullptr);
    }
  } release;
  resolver.clear();
  resolver.set_lookup([&](std::string const& h, unsigned long& a, std::chrono::nanoseconds d) {
    return names.look(h, a, d);
  });
  peers::plain_listener listener;
  net.connects_out = true;
  net.remote_name = zlb::tcpip::FQDNAddress("peer.example", listener.port());
  net.reconnect_delay_us = 30000000;
  rig.serial[1]->open_on_start = true;
  start();
  // Not known yet: a failed attempt, to be retried.
  ASSERT_TRUE(zst::eventually([&] { return net.count(zs::msg_connect_failed) == 1; }));
  ASSERT_TRUE(zst::eventually([&] { return names.asked == 1; }));
  // Meanwhile the loop serves everybody.
  rig.run_for(500ms, 100ms);
  EXPECT_EQ(rig.serial[1]->ticks(), 5);
  rig.devices[1]->send("other port");
  ASSERT_TRUE(zst::eventually([&] { return rig.serial[1]->from_line() == "other port"; }));
  // The answer wakes the stub, which does not wait out its 30 s.
  names.release();
  ASSERT_TRUE(zst::eventually([&] {
    rig.advance(1ms);
    return net.count(zs::msg_connected) == 1;
  }));
  int accepted = listener.accept();
  EXPECT_GE(accepted, 0);
  EXPECT_EQ(net.connects(), 2);
  ::close(accepted);
  resolver.clear();
}

TEST_F(Stubs, AListenerWhoseAddressIsTakenSaysSoOnceAndListensWhenFreed) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5104);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  net.listens = true;
  net.listen_at = zlb::tcpip::address("127.0.0.1:5104");
  rig.network[1]->listens = true;
  rig.network[1]->listen_at = zlb::tcpip::address("127.0.0.1:5106");
  CaptureStdout();
  start();
  rig.run_for(12s, 1s);
  std::string out = GetCapturedStdout();
  std::string line = "serserver S0: cannot listen on 127.0.0.1:5104: Address already in use, trying again every 5 s\n";
  EXPECT_EQ(out.find(line), out.rfind(line));
  EXPECT_NE(out.find(line), std::string::npos);
  EXPECT_FALSE(rig.c->get_network_stub(0)->listening());
  // The other port listens meanwhile.
  EXPECT_TRUE(rig.c->get_network_stub(1)->listening());
  ::close(holder);
  rig.run_for(5s, 1s);
  EXPECT_TRUE(rig.c->get_network_stub(0)->listening());
  int peer = peers::plain_connect(5104);
  EXPECT_GE(peer, 0);
  ASSERT_TRUE(zst::eventually([&] { return net.count(zs::msg_accepted) == 1; }));
  ::close(peer);
}

TEST_F(Stubs, OutOfDescriptorsTheListenerSaysSoOnceAndRestsBeforeEachTry) {
  net.listens = true;
  net.listen_at = zlb::tcpip::address("127.0.0.1:5107");
  start();
  ASSERT_TRUE(zst::eventually([&] { return rig.c->get_network_stub(0)->listening(); }));
  // The caller's socket is made first: once descriptors run out it still
  // connects, and waits in the backlog for an accept that cannot take it.
  int peer = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5107);
  // The output in a pipe that is read without opening anything.
  peers::stdout_pipe out;
  // UndefinedBehaviorSanitizer's first look at a stream's type needs a
  // descriptor: a line written now lets it happen before they run out.
  std::cout << std::string() << std::endl;
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  int connected = ::connect(peer, reinterpret_cast<sockaddr*>(&at), sizeof at);
  const std::string line = "serserver S0: accept failed: " + std::string(std::strerror(EMFILE)) + " (" +
                           std::to_string(EMFILE) + "), accepting again\n";
  // The first try fails; several rests go by on the clock, each ending in
  // another failed try.
  const bool said = out.wait_for(line).find(line) != std::string::npos;
  rig.run_for(500ms, 50ms);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0) << std::strerror(errno);
  ASSERT_TRUE(said) << out.text();
  // Descriptors are there again, but the rest under way ends on the clock
  // only.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(net.count(zs::msg_accepted), 0);
  rig.advance(100ms);
  EXPECT_TRUE(zst::eventually([&] { return net.count(zs::msg_accepted) == 1; }));
  const std::string text = out.text();
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
  EXPECT_TRUE(rig.c->get_network_stub(0)->listening());
  ::close(peer);
}

TEST_F(Stubs, AnErrorInAHandlerClosesThatConnectionOnly) {
  std::atomic<bool> thrown{false};
  net.listens = true;
  net.listen_at = zlb::tcpip::address("127.0.0.1:5107");
  net.on_status = [&](zs::message& m) {
    if (m.code == zs::msg_ready && !thrown.exchange(true)) throw zlb::tcpip::error("test handler", "refused to go on");
  };
  rig.serial[1]->open_on_start = true;
  start();
  ASSERT_TRUE(zst::eventually([&] { return rig.c->get_network_stub(0)->listening(); }));
  CaptureStdout();
  int first = peers::plain_connect(5107);
  EXPECT_TRUE(closed_by_peer(first));
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("serserver S0: test handler: refused to go on"), std::string::npos) << out;
  // The peer may see the close before the loop has told the handler.
  EXPECT_TRUE(zst::eventually([&] { return net.count(zs::msg_disconnected) == 1; }));
  // The loop still serves this port and the others.
  int second = peers::plain_connect(5107);
  ASSERT_TRUE(zst::eventually([&] { return net.count(zs::msg_accepted) == 1; }));
  ::send(second, "fine", 4, 0);
  ASSERT_TRUE(zst::eventually([&] { return net.received() == "fine"; }));
  rig.devices[1]->send("also fine");
  ASSERT_TRUE(zst::eventually([&] { return rig.serial[1]->from_line() == "also fine"; }));
  ::close(first);
  ::close(second);
}
