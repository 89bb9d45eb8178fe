// The modem emulator's network side. On its own with a probe for the stub:
// the destinations of each dial mode and the phone book's fail-over, names
// from the name cache, the handshake and the connect delay on a simulated
// clock, the answers to the stub, external call handlers and the record. On
// a controller's real loop with two ports on pseudo-terminals: one port's
// device dials the other's, which rings and answers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/modem-emulator.h"
#include "zlb/serial/modem-net-pipe.h"
#include "zlb/serial/testing/modem-line.h"
#include "zlb/serial/testing/serial-testing.h"
#include "zlb/tcpip/resolver.h"
#include "zlb/tcpip/testing/peers.h"

using namespace std::chrono_literals;
namespace zs = zlb::serial;
namespace zm = zlb::serial::modem;
namespace zst = zlb::serial::testing;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

zlb::tcpip::address at(char const* text) { return zlb::tcpip::address(text); }

// The stub's side of a network handler: what the handler sends is kept,
// and the serial side answers 200 with `rings`.
struct stub_probe {
  struct sent {
    int code, value, value2;
  };
  zlb::configs::agent store{"/nonexistent/modem", 1, 1000, false, false, false};
  zlb::buffers::pool pool{"probe"};
  zlb::os::mutex mutex{false};
  std::vector<sent> messages;
  std::string to_net, to_serial;
  int rings = 1;
  zs::datagram_callback net_out;
  zs::data_callback serial_out;
  zs::status_callback status;

  stub_probe() {
    zlb::buffers::pool_setup table[] = {{64, 25}, {512, 80}, {2048, 15}, {-1, 0}};
    pool.initialise(table);
    net_out = zlb::callbacks::make(&net_out, *this, &stub_probe::net);
    serial_out = zlb::callbacks::make(&serial_out, *this, &stub_probe::serial);
    status = zlb::callbacks::make(&status, *this, &stub_probe::message_out);
  }
  void attach(zs::network_handler& h) { h.install_callbacks(net_out, serial_out, status); }
  void net(zlb::buffers::handle& h, zlb::tcpip::address*) {
    to_net.append(reinterpret_cast<char*>(h[0]), static_cast<std::size_t>(h.get_data_fill()));
    h.release();
  }
  void serial(zlb::buffers::handle& h) {
    to_serial.append(reinterpret_cast<char*>(h[0]), static_cast<std::size_t>(h.get_data_fill()));
    h.release();
  }
  int message_out(zs::message& m) {
    messages.push_back({m.code, m.value, m.value2});
    return m.code == zs::msg_ring ? rings : 1;
  }
  std::vector<int> codes() {
    std::vector<int> out;
    for (auto const& m : messages) out.push_back(m.code);
    messages.clear();
    return out;
  }
};

// A modem network side of port S0 with its record set and read.
struct modem_net {
  zt::platform::simulated_clock& clock = zst::shared_clock();
  stub_probe probe;
  zm::net_pipe pipe{probe.store, "S0", probe.pool, probe.mutex, 6001};
  zs::controller owner{probe.store};

  explicit modem_net(char const* record = "") {
    zt::platform::use_clock(&clock);
    probe.attach(pipe);
    probe.store.get("ss-modem-em-net-S0")->set(record);
    pipe.ReadConfigurationElements();
  }
  ~modem_net() { zt::platform::use_clock(nullptr); }
  int ask(int code, int value = 0) {
    zs::message m(code);
    m.value = value;
    pipe.status_message_in(m);
    return m.value;
  }
  void dial(char const* number) {
    zs::message m(zs::msg_dial);
    m.text = number;
    pipe.status_message_in(m);
  }
  // The stub asking where to connect.
  bool next(zlb::tcpip::address& remote, unsigned long& delay) {
    zlb::tcpip::address local;
    unsigned long timeout = 99;
    return pipe.connect(owner, local, remote, timeout, delay);
  }
  void from_peer(std::string const& bytes) {
    zlb::buffers::handle h(probe.pool);
    if (bytes.empty()) {
      h.request(1, true);
      h.set_data_fill(0);
    } else {
      h.copy(bytes.data(), static_cast<int>(bytes.size()));
    }
    pipe.net_data_in(h, nullptr);
  }
};

// A name look-up the test answers: "good.example" resolves, "slow.example"
// waits until released, the rest fail. The cache's answers are stamped on
// the test's simulated clock, so that they expire as the test moves it and
// not by how long the host has been up.
struct test_lookup {
  std::mutex lock;
  std::condition_variable released_cv;
  bool released = false;

  test_lookup() {
    zt::platform::use_clock(&zst::shared_clock());
    zlb::tcpip::resolver::instance().clear();
    zlb::tcpip::resolver::instance().set_lookup(
        [this](std::string const& host, unsigned long& address, std::chrono::nanoseconds) {
          if (host == "slow.example") {
            std::unique_lock<std::mutex> g(lock);
            released_cv.wait_for(g, 10s, [&] { return released; });
            address = 0x0A000007;
            return true;
          }
          if (host == "good.example") {
            address = 0x0A000006;
            return true;
          }
          return false;
        });
  }
  ~test_lookup() {
    release();
    zlb::tcpip::resolver::instance().set_lookup(nullptr);
    zlb::tcpip::resolver::instance().clear();
    zt::platform::use_clock(nullptr);
  }
  void release() {
    std::lock_guard<std::mutex> g(lock);
    released = true;
    released_cv.notify_all();
  }
};

// The cache's answer for a name, waiting for the look-up.
bool known(std::string const& host) {
  return zst::eventually([&] {
    unsigned long a = 0;
    return zlb::tcpip::resolver::instance().lookup(host, a, nullptr) != zlb::tcpip::resolver::state::pending;
  });
}

}  // namespace

TEST(ModemNetPipe, FindsTheDestinationOfEachDialMode) {
  struct row {
    char const* record;
    char const* dialled;
    char const* remote;  // null: the call fails with 201
    char const* line;
  } const rows[] = {
      {"d=1", "10.0.0.1:6001", "10.0.0.1:6001", "Connecting to parsed address (10.0.0.1:6001)"},
      {"d=1", "  01000000000106001", "10.0.0.1:6001", "Connecting to parsed address (10.0.0.1:6001)"},
      {"d=1;a=42", "10.0.0.1*6001", "10.0.0.1:6001", "Connecting to parsed address (10.0.0.1:6001)"},
      {"d=1;a=42", "10.0.0.1:6002", "10.0.0.1:6002", "Connecting to parsed address (10.0.0.1:6002)"},
      {"d=1", "12345", nullptr, ""},
      // A group above 255 and the unit itself are failed tries, never 0.0.0.0.
      {"d=1", "30000000000106001", nullptr, "Cannot connect to parsed address"},
      {"d=1", "0.0.0.0:6001", nullptr, "Cannot connect to parsed address (0.0.0.0)"},
      {"d=1", "10.0.0.1:99999", nullptr, "Cannot connect to parsed address"},
      {"d=1", "10.0.0.1:", nullptr, "Cannot connect to parsed address"},
      {"d=1", "no.such.example:6001", nullptr, "Cannot connect to parsed address (no.such.example)"},
      {"d=0", "anything", nullptr, ""},
      {"d=0;c=10.0.0.5;f=7000", "anything", "10.0.0.5:7000", "Connecting to fixed address (10.0.0.5:7000)"},
      {"d=0;c=good.example", "x", "10.0.0.6:6001", "Connecting to fixed address (10.0.0.6:6001)"},
      {"d=2", "100", nullptr, ""},
      {"d=3", "10.0.0.1:6001", nullptr, ""},
  };
  test_lookup names;
  unsigned long ignored = 0;
  for (char const* host : {"good.example", "no.such.example"}) {
    zlb::tcpip::resolver::instance().lookup(host, ignored, nullptr);
    ASSERT_TRUE(known(host));
  }
  for (auto const& r : rows) {
    modem_net m(r.record);
    m.dial(r.dialled);
    EXPECT_EQ(m.probe.codes(), std::vector<int>{zs::msg_reconnect}) << r.record << " " << r.dialled;
    CaptureStdout();
    zlb::tcpip::address remote;
    unsigned long delay = 7;
    bool yes = m.next(remote, delay);
    std::string out = GetCapturedStdout();
    if (r.remote) {
      EXPECT_TRUE(yes) << r.dialled;
      EXPECT_EQ(remote, at(r.remote)) << r.dialled;
      EXPECT_EQ(delay, 1000u);
      EXPECT_EQ(m.pipe.session_state(), zm::net_pipe::session_calling);
    } else {
      EXPECT_FALSE(yes) << r.dialled;
      EXPECT_EQ(delay, 0u);
      ASSERT_EQ(m.probe.messages.size(), 1u) << r.dialled;
      EXPECT_EQ(m.probe.messages[0].code, zs::msg_call_failed);
      EXPECT_EQ(m.probe.messages[0].value, 0);
      EXPECT_EQ(m.pipe.session_state(), zm::net_pipe::session_idle);
    }
    if (*r.line) {
      EXPECT_NE(out.find(std::string("Modem Emulator S0: ") + r.line), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "") << r.dialled;
    }
    // Only the first attempt has a destination outside the phone book.
    if (r.remote) {
      EXPECT_FALSE(m.next(remote, delay));
      EXPECT_EQ(m.probe.codes(), std::vector<int>{zs::msg_call_failed});
    }
  }
}

TEST(ModemNetPipe, TriesThePhoneBooksDestinationsInTurn) {
  test_lookup names;
  modem_net m("d=2;t=7");
  m.pipe.initialise_phone_book(15);
  zm::phone_book& book = *m.pipe.get_phone_book();
  book.AppendDialString("Office", "100");
  zm::ConnectAddressEntry a;
  a.SetAddress("main", zlb::tcpip::FQDNAddress("10.0.0.1", 6001));
  book.AppendAddressToDialString("100", a);
  a.SetAddress("", zlb::tcpip::FQDNAddress("no.such.example", 6001));
  book.AppendAddressToDialString("100", a);
  a.SetAddress("spare", zlb::tcpip::FQDNAddress("slow.example", 6003));
  book.AppendAddressToDialString("100", a);
  a.SetAddress("last", zlb::tcpip::FQDNAddress("10.0.0.4", 6004));
  book.AppendAddressToDialString("200", a);

  m.dial("100");
  zlb::tcpip::address remote;
  unsigned long delay = 0;
  CaptureStdout();
  ASSERT_TRUE(m.next(remote, delay));
  EXPECT_EQ(remote, at("10.0.0.1:6001"));
  // A name being looked up: asked again, the attempt kept, no address.
  ASSERT_TRUE(m.next(remote, delay));
  EXPECT_FALSE(remote.is_valid());
  ASSERT_TRUE(known("no.such.example"));
  ASSERT_TRUE(m.next(remote, delay));
  EXPECT_FALSE(remote.is_valid());
  EXPECT_GT(delay, 5000000u);
  names.release();
  ASSERT_TRUE(known("slow.example"));
  ASSERT_TRUE(m.next(remote, delay));
  EXPECT_EQ(remote, at("10.0.0.7:6003"));
  EXPECT_EQ(delay, 1000u);
  EXPECT_FALSE(m.next(remote, delay));
  std::string out = GetCapturedStdout();
  EXPECT_EQ(out,
            "Modem Emulator S0: Connecting to phone book address Office:main (10.0.0.1:6001)\n"
            "Modem Emulator S0: Cannot connect to phone book address Office (no.such.example)\n"
            "Modem Emulator S0: Connecting to phone book address Office:spare (10.0.0.7:6003)\n");
  EXPECT_EQ(m.probe.messages.back().code, zs::msg_call_failed);

  // The labels without a description; the time allowed to connect.
  m.probe.codes();
  m.dial("200");
  CaptureStdout();
  unsigned long timeout = 0;
  zlb::tcpip::address local;
  ASSERT_TRUE(m.pipe.connect(m.owner, local, remote, timeout, delay));
  EXPECT_EQ(GetCapturedStdout(), "Modem Emulator S0: Connecting to phone book address :last (10.0.0.4:6004)\n");
  EXPECT_EQ(timeout, 7000000u);
  EXPECT_FALSE(local.is_valid());
}

TEST(ModemNetPipe, HandshakeAndConnectDelay) {
  {
    // The caller waits for the byte; it never reaches the caller's device.
    modem_net m("d=1;s=1");
    m.dial("10.0.0.1:6001");
    zlb::tcpip::address remote;
    unsigned long delay;
    CaptureStdout();
    m.next(remote, delay);
    GetCapturedStdout();
    m.probe.codes();
    m.ask(zs::msg_ready);
    EXPECT_TRUE(m.probe.codes().empty());
    m.from_peer("\x01");
    EXPECT_EQ(m.probe.codes(), std::vector<int>{zs::msg_session_start});
    EXPECT_EQ(m.probe.to_serial, "");
    m.from_peer("\x01more");
    EXPECT_EQ(m.probe.to_serial, "\x01more");  // only the first byte was the handshake
  }
  {
    modem_net m("d=1;s=1");
    m.dial("10.0.0.1:6001");
    zlb::tcpip::address remote;
    unsigned long delay;
    CaptureStdout();
    m.next(remote, delay);
    GetCapturedStdout();
    m.ask(zs::msg_ready);
    m.probe.codes();
    m.from_peer("\x01hello");
    EXPECT_EQ(m.probe.codes(), std::vector<int>{zs::msg_session_start});
    EXPECT_EQ(m.probe.to_serial, "hello");
  }
  {
    // The callee sends the byte once its device answered.
    modem_net m("s=1");
    zlb::tcpip::address peer = at("10.0.0.9:40000");
    EXPECT_TRUE(m.pipe.accept(peer));
    EXPECT_EQ(m.probe.codes(), std::vector<int>{zs::msg_ring});
    EXPECT_EQ(m.pipe.session_state(), zm::net_pipe::session_answering);
    m.ask(zs::msg_answer);
    EXPECT_EQ(m.probe.to_net, "\x01");
    EXPECT_EQ(m.probe.codes(), std::vector<int>{zs::msg_session_start});
    EXPECT_EQ(m.pipe.session_state(), zm::net_pipe::session_active);
    // A device that is not idle refuses the next one.
    m.probe.rings = 0;
    EXPECT_FALSE(m.pipe.accept(peer));
  }
  {
    // b=5: CONNECT at the first tick 5 s after the connection came up.
    modem_net m("d=1;b=5");
    m.dial("10.0.0.1:6001");
    zlb::tcpip::address remote;
    unsigned long delay;
    CaptureStdout();
    m.next(remote, delay);
    GetCapturedStdout();
    m.ask(zs::msg_ready);
    m.probe.codes();
    for (int s = 1; s <= 4; ++s) {
      m.clock.advance(1s);
      m.from_peer("");
    }
    EXPECT_TRUE(m.probe.codes().empty());
    m.clock.advance(1s);
    m.from_peer("");
    EXPECT_EQ(m.probe.codes(), std::vector<int>{zs::msg_session_start});
  }
}

TEST(ModemNetPipe, AnswersTheStub) {
  struct row {
    char const* record;
    int code, value, value2;
  } const rows[] = {
      {"", zs::msg_tick_period, 1000000, 0}, {"k=5", zs::msg_keepalive, 5, 0},
      {"", zs::msg_transport, 1, 0},         {"", zs::msg_listen_port, 6, 6001},
      {"m=6100", zs::msg_listen_port, 6, 6100}, {"n=0", zs::msg_listen_port, 0, 0},
      {"p=1", zs::msg_no_delay, 1, 0},
  };
  for (auto const& r : rows) {
    modem_net m(r.record);
    zs::message msg(r.code);
    EXPECT_EQ(m.pipe.status_message_in(msg), 1);
    EXPECT_EQ(msg.value, r.value) << r.record << " " << r.code;
    EXPECT_EQ(msg.value2, r.value2) << r.record << " " << r.code;
  }
  modem_net m;
  m.ask(zs::msg_send_backoff, 1);
  ASSERT_EQ(m.probe.messages.size(), 1u);
  EXPECT_EQ(m.probe.messages[0].code, zs::msg_backoff);
  EXPECT_EQ(m.probe.messages[0].value, 1);

  // Listening: off, on the any-address, on the controller's loopback.
  zlb::tcpip::address local;
  modem_net off("n=0");
  EXPECT_FALSE(off.pipe.listen(off.owner, local));
  modem_net on("l=10.1.2.3;m=6200");
  ASSERT_TRUE(on.pipe.listen(on.owner, local));
  EXPECT_EQ(local, at("10.1.2.3:6200"));
  modem_net loop("q=1");
  loop.owner.set_loopback_ip(at("10.9.9.9"));
  ASSERT_TRUE(loop.pipe.listen(loop.owner, local));
  EXPECT_EQ(local, at("10.9.9.9:6001"));
  EXPECT_TRUE(loop.pipe.get_use_loopback());
}

TEST(ModemNetPipe, SessionEnds) {
  {
    // An answered call whose peer leaves, then one whose connection fails.
    modem_net m;
    zlb::tcpip::address peer = at("10.0.0.9:40000");
    m.pipe.accept(peer);
    m.ask(zs::msg_answer);
    m.probe.codes();
    m.ask(zs::msg_disconnected);
    EXPECT_EQ(m.probe.codes(), std::vector<int>{zs::msg_session_end});
    EXPECT_EQ(m.pipe.session_state(), zm::net_pipe::session_idle);
    m.pipe.accept(peer);
    m.probe.codes();
    m.ask(zs::msg_connect_failed);
    EXPECT_EQ(m.probe.codes(), std::vector<int>{zs::msg_call_failed});
  }
  {
    // While calling, a failed or ended connection waits for the next try;
    // the device's hang-up closes it.
    modem_net m("d=1");
    m.dial("10.0.0.1:6001");
    m.probe.codes();
    m.ask(zs::msg_connect_failed);
    m.ask(zs::msg_disconnected);
    EXPECT_TRUE(m.probe.codes().empty());
    EXPECT_EQ(m.pipe.session_state(), zm::net_pipe::session_calling);
    m.ask(zs::msg_hang_up);
    EXPECT_EQ(m.probe.codes(), std::vector<int>{zs::msg_close});
    EXPECT_EQ(m.pipe.session_state(), zm::net_pipe::session_idle);
  }
  {
    // Data both ways in session.
    modem_net m;
    zlb::tcpip::address peer = at("10.0.0.9:40000");
    m.pipe.accept(peer);
    m.ask(zs::msg_answer);
    m.from_peer("down");
    zlb::buffers::handle h(m.probe.pool);
    h.copy("up", 2);
    m.pipe.serial_data_in(h);
    EXPECT_EQ(m.probe.to_serial, "down");
    EXPECT_EQ(m.probe.to_net, "up");
  }
}

namespace {

// A network handler that another one takes over: it records its start and
// stop and sends what the test says through its outputs.
struct call_handler : zs::network_handler {
  int starts = 0, stops = 0;
  std::string from_serial;
  void start() override { ++starts; }
  void stop() override { ++stops; }
  void net_data_in(zlb::buffers::handle&, zlb::tcpip::address*) override {}
  void serial_data_in(zlb::buffers::handle& h) override {
    from_serial.append(reinterpret_cast<char*>(h[0]), static_cast<std::size_t>(h.get_data_fill()));
  }
  int status_message_in(zs::message&) override { return 1; }
  bool connect(zs::controller const&, zlb::tcpip::address&, zlb::tcpip::address&, unsigned long&,
               unsigned long&) override {
    return false;
  }
  bool listen(zs::controller const&, zlb::tcpip::address&) override { return false; }
  bool accept(zlb::tcpip::address&) override { return false; }
  int send(int code, int value = 0) {
    zs::message m(code);
    m.value = value;
    return status_message_out(m);
  }
  void out(zlb::buffers::pool& pool, std::string const& bytes, bool to_net) {
    zlb::buffers::handle h(pool);
    h.copy(bytes.data(), static_cast<int>(bytes.size()));
    if (to_net)
      net_data_out(h, nullptr);
    else
      serial_data_out(h);
  }
};

}  // namespace

TEST(ModemNetPipe, ExternalHandlersTakeTheirCallsOver) {
  modem_net m;
  call_handler ppp;
  stub_probe own;  // the outputs the handler had before
  own.attach(ppp);
  m.pipe.register_external_handler(ppp, "*99#");
  m.dial(" *99#");
  EXPECT_EQ(ppp.starts, 1);
  EXPECT_EQ(m.probe.codes(), std::vector<int>{zs::msg_session_start});
  // Its outputs are the modem's while it has the call.
  ppp.out(m.probe.pool, "to line", false);
  ppp.out(m.probe.pool, "dropped", true);
  EXPECT_EQ(m.probe.to_serial, "to line");
  EXPECT_EQ(m.probe.to_net, "");
  ppp.send(zs::msg_connection_status, 1);
  ppp.send(zs::msg_restart_network);
  EXPECT_EQ(m.probe.codes(), std::vector<int>{zs::msg_connection_status});
  zlb::buffers::handle h(m.probe.pool);
  h.copy("ppp", 3);
  m.pipe.serial_data_in(h);
  EXPECT_EQ(ppp.from_serial, "ppp");
  zlb::tcpip::address peer = at("10.0.0.9:40000");
  EXPECT_FALSE(m.pipe.accept(peer));
  // It ends the call: NO CARRIER, its own outputs back.
  ppp.send(zs::msg_close);
  EXPECT_EQ(ppp.stops, 1);
  EXPECT_EQ(m.probe.codes(), (std::vector<int>{zs::msg_connection_status, zs::msg_session_end}));
  ppp.send(zs::msg_close);
  EXPECT_EQ(own.codes(), std::vector<int>{zs::msg_close});

  // The device hangs up: the handler stops, the status is cleared.
  m.dial("*99#");
  m.probe.codes();
  m.ask(zs::msg_hang_up);
  EXPECT_EQ(ppp.stops, 2);
  ASSERT_EQ(m.probe.messages.size(), 1u);
  EXPECT_EQ(m.probe.messages[0].code, zs::msg_connection_status);
  EXPECT_EQ(m.probe.messages[0].value, 0);
  // Another number is an ordinary call.
  m.probe.codes();
  m.dial("*98#");
  EXPECT_EQ(m.probe.codes(), std::vector<int>{zs::msg_reconnect});
  EXPECT_EQ(ppp.starts, 2);
}

TEST(ModemNetPipe, Record) {
  modem_net m;
  m.pipe.finalise();
  EXPECT_STREQ(m.probe.store.get("ss-modem-em-net-S0")->peek(),
               "d=0;l=0.0.0.0;m=6001;q=0;n=1;c=;f=6001;s=0;b=0;k=0;p=0;a=0;t=10");
  modem_net n("d=2;l=10.0.0.1;m=6100;q=1;n=0;c=host.example;f=7000;s=1;b=3;k=2;p=1;a=35;t=20;e=1;r=9;zz");
  n.pipe.finalise();
  EXPECT_STREQ(n.probe.store.get("ss-modem-em-net-S0")->peek(),
               "d=2;l=10.0.0.1;m=6100;q=1;n=0;c=host.example;f=7000;s=1;b=3;k=2;p=1;a=35;t=20");
  modem_net bad("m=99999;f=-3;b=x");
  bad.pipe.finalise();
  EXPECT_STREQ(bad.probe.store.get("ss-modem-em-net-S0")->peek(),
               "d=0;l=0.0.0.0;m=0;q=0;n=1;c=;f=0;s=0;b=0;k=0;p=0;a=0;t=10");
}

TEST(ModemNetPipe, OnePortsDeviceCallsAnothersOnTheRealLoop) {
  ASSERT_TRUE(zlb::tcpip::testing::private_loopback());
  zst::serial_rig rig(2, false);
  for (char const* port : {"S0", "S1"}) rig.c->initialise_function(port, zs::function_modem);
  rig.set_function(0, zs::function_modem);
  rig.set_function(1, zs::function_modem);
  rig.store->get("ss-modem-em-net-S1")->set("d=1");
  rig.start();
  auto& caller = *rig.devices[1];
  auto& callee = *rig.devices[0];
  auto until = [](zst::pty_device& d, std::string const& wanted) {
    std::string got;
    zst::eventually([&] {
      got += d.receive(1, 100ms);
      return got.find(wanted) != std::string::npos;
    });
    return got;
  };
  // The lines open once the emulators start.
  ASSERT_TRUE(zst::eventually([&] { return rig.c->get_serial_stub(1)->is_open(); }));
  caller.send("ATD127.0.0.1:6001\r\n");
  EXPECT_NE(until(callee, "\r\nRING\r\n").find("RING"), std::string::npos);
  callee.send("ATA\r");
  EXPECT_NE(until(callee, "\r\nCONNECT\r\n").find("CONNECT"), std::string::npos);
  EXPECT_NE(until(caller, "\r\nCONNECT\r\n").find("CONNECT"), std::string::npos);
  caller.send("ping");
  EXPECT_NE(until(callee, "ping").find("ping"), std::string::npos);
  callee.send("pong");
  EXPECT_NE(until(caller, "pong").find("pong"), std::string::npos);
  // The caller escapes and hangs up; the far device sees NO CARRIER.
  std::this_thread::sleep_for(1300ms);
  caller.send("+++");
  EXPECT_NE(until(caller, "\r\nOK\r\n").find("OK"), std::string::npos);
  caller.send("ATH\r");
  EXPECT_NE(until(callee, "\r\nNO CARRIER\r\n").find("NO CARRIER"), std::string::npos);
}
