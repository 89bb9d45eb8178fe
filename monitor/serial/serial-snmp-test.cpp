// The serial-port table's cells over a controller of mock ports on the real
// loop, on a clock the test moves: rows per port, each column's type and
// value, a connected port's peer and time up, and the cells that are not.
#include "monitor/serial/serial-snmp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "zlb/serial/testing/serial-testing.h"
#include "zlb/tcpip/testing/peers.h"

using namespace std::chrono_literals;
namespace zst = zlb::serial::testing;
namespace peers = zlb::tcpip::testing;
namespace table = zt::qnv::serial::snmp;

namespace {

struct cell {
  bool found = false;
  unsigned char type = 0;
  std::uint32_t value = 0;
};

cell read(table::table_handler& h, unsigned row, unsigned column) {
  cell c;
  unsigned char const* data = nullptr;
  unsigned length = 0;
  c.found = h.get_column(row, column, c.type, data, length);
  if (c.found && data != nullptr && length == 4) std::memcpy(&c.value, data, 4);
  return c;
}

TEST(SerialSnmpTable, NoPortsNoRows) {
  zst::serial_rig rig{0, true};
  table::table_handler h(*rig.c);
  EXPECT_EQ(h.rows(), 0u);
  EXPECT_EQ(h.columns(), 11u);
  unsigned row = 0;
  unsigned char const* index = nullptr;
  unsigned length = 0;
  EXPECT_FALSE(h.get_first_data_point(row, index, length));
  EXPECT_FALSE(read(h, 0, 2).found);
}

TEST(SerialSnmpTable, ColumnsOfAConnectedAndAnIdlePort) {
  zst::serial_rig rig{2, true};
  peers::plain_listener listener;
  zst::mock_network_handler& net = *rig.network[0];
  net.connects_out = true;
  net.remote = zlb::tcpip::address(0x7F000001UL, listener.port());
  rig.set_function(0, zst::MOCK_FUNCTION);
  rig.set_function(1, zst::MOCK_FUNCTION);
  rig.start();
  rig.advance(1ms);
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(zst::eventually([&] { return rig.c->get_network_stub(0)->get_network_data().state == 2; }));
  rig.advance(7s);

  table::table_handler h(*rig.c);
  ASSERT_EQ(h.rows(), 2u);
  struct {
    unsigned row, column;
    bool found;
    unsigned char type;
    std::uint32_t value;
  } cases[] = {
      {0, 2, true, ASN_INTEGER, zst::MOCK_FUNCTION},
      {0, 3, true, ASN_INTEGER, 2},
      {0, 4, true, ASN_IPADDRESS, htonl(0x7F000001U)},
      {0, 5, true, ASN_TIMETICKS, 700},
      {0, 6, true, ASN_COUNTER, 0},
      {0, 11, true, ASN_COUNTER, 0},
      // Nothing on the network side: state 0, no peer, no time.
      {1, 3, true, ASN_INTEGER, 0},
      {1, 4, true, ASN_IPADDRESS, 0},
      {1, 5, true, ASN_TIMETICKS, 0},
      // No such cells.
      {0, 1, false, 0, 0},
      {0, 12, false, 0, 0},
      {2, 2, false, 0, 0},
  };
  for (const auto& c : cases) {
    const cell got = read(h, c.row, c.column);
    EXPECT_EQ(got.found, c.found) << c.row << "/" << c.column;
    if (!c.found) continue;
    EXPECT_EQ(got.type, c.type) << c.row << "/" << c.column;
    EXPECT_EQ(got.value, c.value) << c.row << "/" << c.column;
  }
  ::close(peer);
}

TEST(SerialSnmpTable, TimeTicksStopAtTheLargest32BitValue) {
  EXPECT_EQ(table::seconds_to_ticks(0), 0u);
  EXPECT_EQ(table::seconds_to_ticks(42949672), 4294967200u);
  // 497 days and more would wrap: held at the limit instead.
  EXPECT_EQ(table::seconds_to_ticks(42949673), 0xFFFFFFFFu);
  EXPECT_EQ(table::seconds_to_ticks(497ULL * 86400 * 10), 0xFFFFFFFFu);
}

}  // namespace
