// The DNP3 and Modbus gateways on a port's real line and loop, with real
// TCP peers and the test as the serial device on the pseudo-terminal; the
// filter timer and the ticks follow a clock the test moves. A serial
// handler that passes data and the line's opening through stands for the
// raw pipe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zlb/serial/controller.h"
#include "zlb/serial/dnp3-outstation.h"
#include "zlb/serial/testing/hex.h"
#include "zlb/serial/testing/serial-testing.h"
#include "zlb/tcpip/testing/peers.h"

using namespace std::chrono_literals;
namespace zs = zlb::serial;
namespace zst = zlb::serial::testing;
namespace peers = zlb::tcpip::testing;
using zst::hex;
using zst::to_hex;

namespace {

constexpr int DNP3_FUNCTION = 31;
constexpr int MODBUS_FUNCTION = 32;

std::string const HEADER_ONLY = hex("05 64 05 C0 01 00 00 04 E9 21");
std::string const THREE_BYTES = hex("05 64 08 C4 01 00 00 04 A4 CF C0 C1 01 23 0B");

// Exactly `size` bytes from a stream, or what came within the time-out.
std::string read_bytes(int fd, std::size_t size, std::chrono::milliseconds limit = 5s) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  while (out.size() < size && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void send_all(int fd, std::string const& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

struct Gateways : ::testing::Test {
  static void SetUpTestSuite() { ASSERT_TRUE(peers::private_loopback()); }

  zst::serial_rig rig{2, true, true};

  void start(char const* dnp3_record, char const* modbus_record) {
    rig.c->insert_custom_function(DNP3_FUNCTION, zst::MOCK_SERIAL, zs::filter_dnp3_framer, zs::network_dnp3, 0, 0);
    rig.c->insert_custom_function(MODBUS_FUNCTION, zst::MOCK_SERIAL, zs::filter_modbus_framer, zs::network_modbus, 0,
                                  0);
    rig.c->initialise_function("S0", DNP3_FUNCTION);
    rig.c->initialise_function("S1", MODBUS_FUNCTION);
    rig.set_function(0, DNP3_FUNCTION);
    rig.set_function(1, MODBUS_FUNCTION);
    rig.store->get("serser-dnp3-net-S0")->set(dnp3_record);
    rig.store->get("serser-modbus-net-S1")->set(modbus_record);
    rig.start();
    rig.advance(1ms);
  }
  bool line_open(int port) {
    return zst::eventually([&] { return rig.c->get_serial_stub(port)->line_wanted(); });
  }
};

}  // namespace

TEST_F(Gateways, Dnp3FramesPassWholeBetweenAMasterAndTheDevice) {
  start("o=0;m=20000", "");
  int master = peers::plain_connect(20000);
  ASSERT_GE(master, 0);
  ASSERT_TRUE(line_open(0));
  auto& device = *rig.devices[0];
  // Noise and a corrupted frame from the device never reach the master.
  std::string corrupted = THREE_BYTES;
  corrupted[12] ^= 4;
  device.send(hex("00 64 05") + corrupted + THREE_BYTES.substr(0, 6));
  device.send(THREE_BYTES.substr(6) + hex("FF"));
  EXPECT_EQ(to_hex(read_bytes(master, THREE_BYTES.size())), to_hex(THREE_BYTES));
  // And the master's frames, split, reach the device whole.
  send_all(master, HEADER_ONLY.substr(0, 3));
  EXPECT_EQ(device.receive(1, 300ms), "");
  send_all(master, HEADER_ONLY.substr(3) + hex("05 64 01"));
  EXPECT_EQ(to_hex(device.receive(HEADER_ONLY.size())), to_hex(HEADER_ONLY));
  ::close(master);
  // The session ends with the connection: the line closes.
  EXPECT_TRUE(zst::eventually([&] { return !rig.c->get_serial_stub(0)->line_wanted(); }));
}

TEST_F(Gateways, ADnp3ClientCallsOutWithItsFirstFrame) {
  peers::plain_listener primary;
  std::string record = "o=1;c=127.0.0.1;f=" + std::to_string(primary.port());
  start(record.c_str(), "");
  // The line is open while nothing is connected, and nothing calls out.
  ASSERT_TRUE(line_open(0));
  EXPECT_LT(primary.accept(200ms), 0);
  rig.devices[0]->send(HEADER_ONLY + THREE_BYTES);
  int master = primary.accept();
  ASSERT_GE(master, 0);
  EXPECT_EQ(to_hex(read_bytes(master, HEADER_ONLY.size() + THREE_BYTES.size())), to_hex(HEADER_ONLY + THREE_BYTES));
  auto* gateway = dynamic_cast<zs::dnp3::outstation*>(rig.c->get_network_handler(0, zs::network_dnp3));
  ASSERT_NE(gateway, nullptr);
  EXPECT_TRUE(zst::eventually([&] { return gateway->phase() == zs::dnp3::phase_connected; }));
  // The master leaves; the next frame calls again.
  ::close(master);
  ASSERT_TRUE(zst::eventually([&] { return gateway->phase() == zs::dnp3::phase_idle; }));
  rig.devices[0]->send(THREE_BYTES);
  master = primary.accept();
  ASSERT_GE(master, 0);
  EXPECT_EQ(to_hex(read_bytes(master, THREE_BYTES.size())), to_hex(THREE_BYTES));
  ::close(master);
}

TEST_F(Gateways, APrimarySlowerThanAMillisecondIsReachedAtTheFirstAttempt) {
  // A listener whose accept queue is full: the kernel drops the gateway's
  // first SYN, and the connection comes up only with the one sent again a
  // second later.
  int slow = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(slow, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(slow, 0), 0);
  unsigned short port = peers::local_port(slow);
  int filler = peers::plain_connect(port);
  ASSERT_GE(filler, 0);
  std::string record = "o=1;c=127.0.0.1;C=127.0.0.1;F=1;f=" + std::to_string(port);
  start(record.c_str(), "");
  rig.devices[0]->send(HEADER_ONLY);
  auto* gateway = dynamic_cast<zs::dnp3::outstation*>(rig.c->get_network_handler(0, zs::network_dnp3));
  ASSERT_NE(gateway, nullptr);
  ASSERT_TRUE(zst::eventually([&] { return gateway->attempts() == 1; }));
  // Well past a millisecond on the gateway's clock, then room in the queue.
  rig.run_for(50ms, 5ms);
  int first = ::accept(slow, nullptr, nullptr);
  ::close(first);
  ::close(filler);
  pollfd ready{slow, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  int master = ::accept(slow, nullptr, nullptr);
  ASSERT_GE(master, 0);
  EXPECT_EQ(to_hex(read_bytes(master, HEADER_ONLY.size())), to_hex(HEADER_ONLY));
  EXPECT_EQ(gateway->attempts(), 1);
  EXPECT_FALSE(gateway->on_backup());
  ::close(master);
  ::close(slow);
}

TEST_F(Gateways, AModbusClientReachesTheSlaveAndASilentSlaveBringsException11) {
  start("", "m=1502;k=0");
  int client = peers::plain_connect(1502);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(line_open(1));
  auto& slave = *rig.devices[1];
  send_all(client, hex("00 2A 00 00 00 06 01 03 00 00 00 01"));
  EXPECT_EQ(to_hex(slave.receive(8)), to_hex(hex("01 03 00 00 00 01 84 0A")));
  slave.send(hex("01 03 02 00 07 F9 86"));
  EXPECT_EQ(to_hex(read_bytes(client, 11)), to_hex(hex("00 2A 00 00 00 05 01 03 02 00 07")));

  // Silent: the request is sent three times, r apart, then exception 11.
  send_all(client, hex("00 2B 00 00 00 06 01 03 00 00 00 01"));
  EXPECT_EQ(slave.receive(8).size(), 8u);
  for (int resend = 0; resend < 2; ++resend) {
    rig.run_for(1000ms, 100ms);
    EXPECT_EQ(slave.receive(8).size(), 8u) << resend;
  }
  EXPECT_EQ(read_bytes(client, 1, 200ms), "");
  rig.run_for(1000ms, 100ms);
  EXPECT_EQ(to_hex(read_bytes(client, 9)), to_hex(hex("00 2B 00 00 00 03 01 83 0B")));
  ::close(client);
}
