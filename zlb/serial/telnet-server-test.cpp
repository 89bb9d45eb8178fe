// The telnet server with serial-port control, bytes in and bytes out: the
// offer, every com-port request and its reply, data with telnet commands
// taken out and 0xFF doubled both ways, commands split across reads, over-
// long commands, a refused option, the modem-state notifications; and on a
// port's real line, the speed set, read back and refused.
#include "zlb/serial/telnet-server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "zlb/serial/async-port.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/testing/handler-probe.h"
#include "zlb/serial/testing/serial-testing.h"
#include "zlb/tcpip/testing/peers.h"

using namespace std::chrono_literals;
namespace zs = zlb::serial;
namespace zst = zlb::serial::testing;
namespace peers = zlb::tcpip::testing;

namespace {

std::string hex(std::string const& bytes) {
  static char const digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// IAC SB COM-PORT-OPTION command data... IAC SE
std::string sub(int command, std::string const& data) {
  return bytes({0xFF, 0xFA, 0x2C, command}) + data + bytes({0xFF, 0xF0});
}

// The serial side as the raw serial pipe and the serial stub answer it: a
// line with its parameters and control lines, recording what was asked.
struct fake_line {
  std::map<int, int> parameters{{zs::async::speed, 19200},
                                {zs::async::data_bits, 8},
                                {zs::async::parity, 0},
                                {zs::async::stop_bits, 1},
                                {zs::async::flow_control, 0}};
  unsigned long lines = 0;
  std::vector<std::string> asked;

  int answer(zs::message& m) {
    switch (m.code) {
      case zs::msg_read_lines:
        m.value = static_cast<int>(lines);
        asked.push_back("206");
        break;
      case zs::msg_set_lines:
        lines = (lines | static_cast<unsigned long>(m.value)) & ~static_cast<unsigned long>(m.value2);
        asked.push_back("207 " + std::to_string(m.value) + " " + std::to_string(m.value2));
        break;
      case zs::msg_read_parameter:
        m.value2 = parameters[m.value];
        asked.push_back("208 " + std::to_string(m.value));
        break;
      case zs::msg_set_parameter:
        parameters[m.value] = m.value2;
        asked.push_back("209 " + std::to_string(m.value) + " " + std::to_string(m.value2));
        break;
      default:
        break;
    }
    return 1;
  }
};

struct telnet_rig {
  zst::handler_probe probe;
  zs::telnet::server server{probe.store, "S0", probe.pool, probe.mutex, 7001};
  fake_line line;

  telnet_rig() {
    probe.answer = [this](zs::message& m) { return line.answer(m); };
    probe.attach(server);
    server.ReadConfigurationElements();
  }
  void connect() {
    zs::message m(zs::msg_ready);
    m.address = zlb::tcpip::address("127.0.0.1:4000");
    server.status_message_in(m);
    probe.clear();
    line.asked.clear();
  }
  // What the client sends, then what it got back.
  std::string client(std::string const& in) {
    probe.to_net.clear();
    auto h = probe.buffer(in);
    server.net_data_in(*h, nullptr);
    return probe.net_bytes();
  }
  std::string device(std::string const& in) {
    probe.to_net.clear();
    auto h = probe.buffer(in);
    server.serial_data_in(*h);
    return probe.net_bytes();
  }
  std::string tick() { return client(""); }
};

struct request_case {
  char const* name;
  std::string request;
  std::string reply;
  std::vector<std::string> asked;
};

class ComPort : public ::testing::TestWithParam<request_case> {};

}  // namespace

TEST(TelnetServer, ANewClientGetsTheOfferAndTheLineOpens) {
  telnet_rig t;
  zs::message m(zs::msg_ready);
  m.address = zlb::tcpip::address("127.0.0.1:4000");
  t.server.status_message_in(m);
  EXPECT_EQ(hex(t.probe.net_bytes()), "FF FD 03 FF FB 03 FF FB 01 FF FE 01 FF FD 00 FF FB 00 FF FB 2C FF FD 2C");
  EXPECT_EQ(t.probe.codes(), std::vector<int>{zs::msg_session_start});
  EXPECT_TRUE(t.server.connected());
  t.probe.clear();
  zs::message end(zs::msg_disconnected);
  t.server.status_message_in(end);
  EXPECT_EQ(t.probe.codes(), std::vector<int>{zs::msg_session_end});
  EXPECT_FALSE(t.server.connected());
}

TEST_P(ComPort, EachRequestIsServedAndAnswered) {
  telnet_rig t;
  t.line.parameters[zs::async::flow_control] = zs::async::flow_hardware;
  t.line.lines = zs::line_rts;
  t.connect();
  EXPECT_EQ(hex(t.client(GetParam().request)), hex(GetParam().reply));
  // Every read from the client first looks at the modem lines.
  ASSERT_FALSE(t.line.asked.empty());
  EXPECT_EQ(t.line.asked.front(), "206");
  t.line.asked.erase(t.line.asked.begin());
  EXPECT_EQ(t.line.asked, GetParam().asked);
  EXPECT_EQ(t.probe.serial_bytes(), "") << "no data from a request";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ComPort,
    ::testing::Values(
        request_case{"Signature", sub(0, ""), sub(100, "Vortanel Serial Server"), {}},
        request_case{"TheClientsOwnSignatureIsIgnored", sub(0, "pyserial"), "", {}},
        request_case{"Speed9600", sub(1, bytes({0, 0, 0x25, 0x80})), sub(101, bytes({0, 0, 0x25, 0x80})),
                     {"209 0 9600", "208 0"}},
        request_case{"SpeedZeroOnlyReads", sub(1, bytes({0, 0, 0, 0})), sub(101, bytes({0, 0, 0x4B, 0x00})),
                     {"208 0"}},
        request_case{"DataSize", sub(2, bytes({7})), sub(102, bytes({7})), {"209 1 7", "208 1"}},
        request_case{"DataSizeRequest", sub(2, bytes({0})), sub(102, bytes({8})), {"208 1"}},
        request_case{"ParityEven", sub(3, bytes({3})), sub(103, bytes({3})), {"209 2 2", "208 2"}},
        request_case{"ParityMarkIsOnlyRead", sub(3, bytes({4})), sub(103, bytes({1})), {"208 2"}},
        request_case{"StopSize", sub(4, bytes({2})), sub(104, bytes({2})), {"209 3 2", "208 3"}},
        request_case{"FlowRequest", sub(5, bytes({0})), sub(105, bytes({3})), {"208 4"}},
        request_case{"FlowNone", sub(5, bytes({1})), sub(105, bytes({1})), {"209 4 0", "208 4"}},
        request_case{"FlowSoftware", sub(5, bytes({2})), sub(105, bytes({2})), {"209 4 2", "208 4"}},
        request_case{"FlowHardware", sub(5, bytes({3})), sub(105, bytes({3})), {"209 4 1", "208 4"}},
        request_case{"DtrRequest", sub(5, bytes({7})), sub(105, bytes({9})), {"206"}},
        request_case{"DtrOn", sub(5, bytes({8})), sub(105, bytes({8})), {"207 4 0", "206"}},
        request_case{"DtrOff", sub(5, bytes({9})), sub(105, bytes({9})), {"207 0 4", "206"}},
        request_case{"RtsRequest", sub(5, bytes({10})), sub(105, bytes({11})), {"206"}},
        request_case{"RtsOff", sub(5, bytes({12})), sub(105, bytes({12})), {"207 0 1", "206"}},
        request_case{"BreakIsEchoed", sub(5, bytes({5})), sub(105, bytes({5})), {}},
        request_case{"InboundFlowIsEchoed", sub(5, bytes({14})), sub(105, bytes({14})), {}},
        request_case{"LineStateMask", sub(10, bytes({0x55})), sub(110, bytes({0x55})), {}},
        // 0xFF is doubled on the wire both ways.
        request_case{"ModemStateMaskOfAllOnes", sub(11, bytes({0xFF, 0xFF})), sub(111, bytes({0xFF, 0xFF})), {}},
        request_case{"PurgeIsAcknowledged", sub(12, bytes({3})), sub(112, bytes({3})), {}},
        request_case{"LineStateNotificationsAreNotTaken", sub(6, bytes({0x10})), "", {}},
        request_case{"FlowSuspendIsNotTaken", sub(8, ""), "", {}},
        request_case{"OtherOptionsSubnegotiationsAreDropped", bytes({0xFF, 0xFA, 24, 1, 0xFF, 0xF0}), "", {}},
        request_case{"LinemodeIsDeclined", bytes({0xFF, 0xFB, 34}), bytes({0xFF, 0xFE, 34}), {}},
        request_case{"OtherOptionsAreAcceptedSilently", bytes({0xFF, 0xFB, 31, 0xFF, 0xFD, 1, 0xFF, 0xFC, 3}), "",
                     {}}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(TelnetServer, DataReachesTheDeviceWithoutTelnetCommands) {
  struct data_case {
    std::vector<std::string> reads;
    std::string device;
  } const cases[] = {
      {{"plain"}, "plain"},
      {{"a" + bytes({0xFF, 0xFF}) + "b"}, "a\xff" "b"},
      // NOP, ARE-YOU-THERE and GO-AHEAD vanish.
      {{"ab" + bytes({0xFF, 0xF1}) + "cd" + bytes({0xFF, 0xF6, 0xFF, 0xF9}) + "ef"}, "abcdef"},
      // Split anywhere: the command is picked up where it was left.
      {{"ab\xff", "\xff" "cd"}, "ab\xff" "cd"},
      {{"x\xff", "\xfb", "\x18y"}, "xy"},
      {{"1" + bytes({0xFF, 0xFA, 0x2C}), bytes({0x0A, 0x55, 0xFF}), bytes({0xF0}) + "2"}, "12"},
      // A doubled 0xFF inside a subnegotiation does not end it.
      {{bytes({0xFF, 0xFA, 0x2C, 0x0A, 0xFF, 0xFF, 0xF0, 0xFF, 0xF0}) + "z"}, "z"},
      // Over-long: dropped once it reaches 128 bytes, and the parser is back
      // on data for what follows.
      {{bytes({0xFF, 0xFA, 0x2C}) + std::string(130, 'x') + "data"}, "xxxxxdata"},
  };
  for (auto const& c : cases) {
    telnet_rig t;
    t.connect();
    for (auto const& r : c.reads) t.client(r);
    EXPECT_EQ(hex(t.probe.serial_bytes()), hex(c.device)) << hex(c.reads[0]);
  }
}

TEST(TelnetServer, TheDevicesAllOnesAreDoubledForTheClient) {
  telnet_rig t;
  t.connect();
  EXPECT_EQ(t.device("no escapes"), "no escapes");
  EXPECT_EQ(hex(t.device("a\xff" "b")), hex("a\xff\xff" "b"));
  // More than one buffer's worth once doubled.
  std::string ones(2000, '\xff');
  EXPECT_EQ(t.device(ones), std::string(4000, '\xff'));
}

TEST(TelnetServer, TheModemLinesAreNotifiedWithTheirChanges) {
  telnet_rig t;
  t.line.lines = zs::line_cts | zs::line_dsr | zs::line_rts;
  t.connect();
  // The first tick reports every line that is on, with its delta bit.
  EXPECT_EQ(hex(t.tick()), hex(sub(107, bytes({0x33}))));
  t.line.lines |= zs::line_ri_in | zs::line_dcd_in;
  EXPECT_EQ(hex(t.tick()), hex(sub(107, bytes({0xF8}))));
  // Ring's trailing edge.
  t.line.lines &= ~zs::line_ri_in;
  EXPECT_EQ(hex(t.tick()), hex(sub(107, bytes({0xB4}))));
  EXPECT_EQ(hex(t.tick()), hex(sub(107, bytes({0xB0}))));
  EXPECT_EQ(t.tick(), "") << "unchanged";
  // Asked for, it comes unchanged too; the mask applies.
  EXPECT_EQ(hex(t.client(sub(7, ""))), hex(sub(107, bytes({0xB0}))));
  t.client(sub(11, bytes({0x10})));
  t.line.lines &= ~zs::line_cts;
  EXPECT_EQ(t.tick(), "") << "CTS off and its delta are masked: 0x00 is not sent";
  // A mask of 0 stops the notifications, answered requests included.
  t.client(sub(11, bytes({0})));
  t.line.lines |= zs::line_cts;
  t.line.asked.clear();
  EXPECT_EQ(t.tick(), "");
  EXPECT_EQ(t.client(sub(7, "")), "");
  EXPECT_TRUE(t.line.asked.empty());
}

TEST(TelnetServer, AClientThatRefusesTheOptionGetsNoComPortService) {
  telnet_rig t;
  t.line.lines = zs::line_cts;
  t.connect();
  // The lines are looked at before the refusal is read.
  EXPECT_EQ(hex(t.client(bytes({0xFF, 0xFC, 0x2C}))), hex(sub(107, bytes({0x11}))));
  t.line.lines = zs::line_dsr;
  t.line.asked.clear();
  EXPECT_EQ(t.client(sub(1, bytes({0, 0, 0x25, 0x80}))), "");
  EXPECT_EQ(t.tick(), "");
  EXPECT_TRUE(t.line.asked.empty());
  // A new connection starts afresh.
  t.connect();
  EXPECT_EQ(hex(t.tick()), hex(sub(107, bytes({0x22}))));
}

TEST(TelnetServer, AnswersTheStubAndKeepsItsRecord) {
  telnet_rig t;
  auto ask = [&](int code) {
    zs::message m(code);
    t.server.status_message_in(m);
    return std::make_pair(m.value, m.value2);
  };
  EXPECT_EQ(ask(zs::msg_listen_port), std::make_pair(6, 7001));
  EXPECT_EQ(ask(zs::msg_tick_period).first, 1000000);
  zlb::tcpip::address local, remote, caller("127.0.0.1:5000");
  unsigned long timeout = 0, delay = 0;
  zs::controller owner(t.probe.store);
  EXPECT_FALSE(t.server.connect(owner, local, remote, timeout, delay));
  EXPECT_TRUE(t.server.listen(owner, local));
  EXPECT_EQ(local.get_addr_port_str(), "0.0.0.0:7001");
  t.server.finalise();
  auto* record = t.probe.store.get("serser-telnet-serv-S0");
  EXPECT_STREQ(record->peek(), "l=0.0.0.0;m=7001;n=1;t=0;p=0");
  record->set("l=127.0.0.1;m=7100;n=0;t=4;p=1;z=3");
  t.server.ReadConfigurationElements();
  t.server.finalise();
  EXPECT_STREQ(record->peek(), "l=127.0.0.1;m=7100;n=0;t=4;p=1");
  EXPECT_EQ(ask(zs::msg_keepalive).first, 4);
  EXPECT_EQ(ask(zs::msg_no_delay).first, 1);
  // Without take-over a second caller is refused while one is connected.
  EXPECT_TRUE(t.server.accept(caller));
  t.connect();
  EXPECT_FALSE(t.server.accept(caller));
  // Back-off and a hang-up from the line.
  t.probe.clear();
  zs::message busy(zs::msg_send_backoff);
  busy.value = 1;
  t.server.status_message_in(busy);
  zs::message hang_up(zs::msg_hang_up);
  t.server.status_message_in(hang_up);
  EXPECT_EQ(t.probe.codes(), (std::vector<int>{zs::msg_backoff, zs::msg_close}));
  EXPECT_EQ(t.probe.messages[0].value, 1);
  EXPECT_TRUE(t.server.accept(caller));
}

// The server on a port's real line, through the raw serial pipe and the
// serial stub: the speed asked for is set on the line and read back; one
// the line cannot take is answered with the speed in force.
TEST(TelnetOnALine, TheSpeedIsSetReadBackOrRefused) {
  ASSERT_TRUE(peers::private_loopback());
  zst::serial_rig rig(1, false);
  rig.c->initialise_function("S0", zs::function_telnet);
  rig.set_function(0, zs::function_telnet);
  rig.start();
  int client = -1;
  ASSERT_TRUE(zst::eventually([&] { return (client = peers::plain_connect(7001)) >= 0; }));
  auto receive = [&](std::size_t size) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (out.size() < size && std::chrono::steady_clock::now() < until) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      ssize_t n = ::recv(client, buf, std::min(sizeof buf, size - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  };
  ASSERT_EQ(receive(24).size(), 24u);
  ASSERT_TRUE(zst::eventually([&] { return rig.c->get_serial_stub(0)->is_open(); }));
  // The modem lines' notifications stop once the mask is 0.
  std::string quiet = sub(11, bytes({0}));
  ::send(client, quiet.data(), quiet.size(), 0);
  std::string seen;
  while (seen.size() < 64 && seen.find(sub(111, bytes({0}))) == std::string::npos) {
    std::string more = receive(1);
    if (more.empty()) break;
    seen += more;
  }
  ASSERT_NE(seen.find(sub(111, bytes({0}))), std::string::npos) << hex(seen);
  std::string speed = sub(1, bytes({0, 0, 0x25, 0x80}));
  ::send(client, speed.data(), speed.size(), 0);
  EXPECT_EQ(hex(receive(10)), hex(sub(101, bytes({0, 0, 0x25, 0x80}))));
  termios settings;
  int slave = ::open(rig.devices[0]->slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_EQ(::tcgetattr(slave, &settings), 0);
  EXPECT_EQ(::cfgetospeed(&settings), B9600);
  std::string odd = sub(1, bytes({0, 0, 0x30, 0x39}));
  ::send(client, odd.data(), odd.size(), 0);
  EXPECT_EQ(hex(receive(10)), hex(sub(101, bytes({0, 0, 0x25, 0x80}))));
  ASSERT_EQ(::tcgetattr(slave, &settings), 0);
  EXPECT_EQ(::cfgetospeed(&settings), B9600);
  // Data both ways, 0xFF doubled on the wire only.
  std::string data = "x" + bytes({0xFF, 0xFF}) + "y";
  ::send(client, data.data(), data.size(), 0);
  EXPECT_EQ(hex(rig.devices[0]->receive(3)), hex("x\xffy"));
  rig.devices[0]->send("\xff");
  EXPECT_EQ(hex(receive(2)), "FF FF");
  ::close(slave);
  ::close(client);
}
