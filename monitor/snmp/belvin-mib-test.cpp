// The product MIB's identifier table per brand, the value handlers of its
// scalars (texts, uptimes on a simulated clock, held at 32 bits), and the
// cellular notification at a trap sink.
#include "monitor/snmp/belvin-mib.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "monitor/branding.h"
#include "monitor/snmp/oids.h"
#include "monitor/snmp/service.h"
#include "platform/clock.h"
#include "platform/factory-device.h"
#include "platform/testing/temp-root.h"

// The SNMP library keeps what its MIB modules, agent set-up and notification
// table allocate at initialisation; the leak check looks at everything else
// (the full unwind reaches through the library's frames to name them).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:init_mib_modules\nleak:init_agent\nleak:notifyTable_register_notifications\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace zs = zt::qnv::snmp;
namespace fc = zt::qnv::FactoryConfig;
namespace zp = zt::platform;

namespace {

std::string dotted(const zs::oid_builder& b) {
  std::string out;
  for (unsigned i = 0; i < b.length(); ++i) out += "." + std::to_string(b.get()[i]);
  return out;
}

TEST(ProductOids, TheBrandChoosesThePrefixAndEveryObjectFollowsIt) {
  struct {
    unsigned brand;
    const char* prefix;
  } brands[] = {{1, ".1.3.6.1.4.1.99910.1.200"}, {0, ".1.3.6.1.4.1.99911.1.5"}, {7, ".1.3.6.1.4.1.99911.1.5"}};
  for (const auto& b : brands) {
    zp::testing::temp_root root;
    zp::factory_image image;
    image.set(fc::ITEM_PLATFORM, 2).set(fc::ITEM_BRAND, b.brand).set(fc::ITEM_VARIANT, 3).set_bootloader("B105");
    std::filesystem::create_directories(root("/dev"));
    ASSERT_TRUE(image.write(root(zp::FACTORY_DEVICE)));
    fc::Parser parser;
    zt::qnv::branding::manager brand(parser);
    zs::initialise_oids(brand);
    const std::string p = b.prefix;
    EXPECT_EQ(dotted(zs::config_model_oid), p + ".1.1") << b.brand;
    EXPECT_EQ(dotted(zs::status_temp_oid), p + ".2.2");
    EXPECT_EQ(dotted(zs::wireless_packet_net_reg_oid), p + ".3.7");
    EXPECT_EQ(dotted(zs::wireless_csd_total_uptime_oid), p + ".3.16.4");
    EXPECT_EQ(dotted(zs::serial_server_table_oid), p + ".4.1");
    EXPECT_EQ(dotted(zs::gpio_outputs_table_oid), p + ".5.2");
    EXPECT_EQ(dotted(zs::dsl_connection_table_oid), p + ".6.15");
    EXPECT_EQ(dotted(zs::trap_temp_state_change_oid), p + ".20.0.2");
    EXPECT_EQ(dotted(zs::trap_gpio_input_oid), p + ".20.0.10");
    EXPECT_EQ(dotted(zs::trap_gpio_output_oid), p + ".20.0.11");
    // The agent's sysObjectID is the same prefix.
    EXPECT_EQ("." + std::string(brand.get_snmp_base_oid()), p);
  }
}

// A UDP socket on a free loopback port, with a receive time-out.
int udp_on_loopback(unsigned short& port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  port = ntohs(a.sin_port);
  timeval wait{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return s;
}

// An OID as BER content octets (the first two arcs in one octet).
std::string ber(const zs::oid_builder& b, std::initializer_list<unsigned long> more = {}) {
  std::vector<unsigned long> arcs(b.get(), b.get() + b.length());
  arcs.insert(arcs.end(), more);
  std::string out(1, static_cast<char>(arcs[0] * 40 + arcs[1]));
  for (std::size_t i = 2; i < arcs.size(); ++i) {
    std::string septets(1, static_cast<char>(arcs[i] & 0x7F));
    for (unsigned long v = arcs[i] >> 7; v != 0; v >>= 7) septets.insert(0, 1, static_cast<char>(0x80 | (v & 0x7F)));
    out += septets;
  }
  return std::string(1, '\x06') + static_cast<char>(out.size()) + out;
}

TEST(ProductTraps, TheCellularNotificationCarriesItsFiveStatesInOrder) {
  zp::testing::temp_root root;
  zp::factory_image image;
  image.set(fc::ITEM_PLATFORM, 2).set(fc::ITEM_BRAND, 0).set(fc::ITEM_VARIANT, 3).set_bootloader("B105");
  std::filesystem::create_directories(root("/dev"));
  ASSERT_TRUE(image.write(root(zp::FACTORY_DEVICE)));
  fc::Parser parser;
  zt::qnv::branding::manager brand(parser);
  zs::initialise_oids(brand);

  unsigned short agent_port = 0, sink_port = 0;
  close(udp_on_loopback(agent_port));
  const int sink = udp_on_loopback(sink_port);
  zs::Service service{zs::Identity{"Belvin 3G", brand.get_snmp_base_oid()}};
  service.Controller().SetListenAddress("udp:127.0.0.1:" + std::to_string(agent_port));
  service.AddTrapSink(zlb::tcpip::address(0x7f000001ul, sink_port), "alarms");
  zs::ProductTraps traps(service);
  traps.send_wls_trap(1, 15, 2, 0, 1);  // not serving yet: nothing is sent
  ASSERT_TRUE(service.Start());
  traps.send_wls_trap(1, 15, 2, 0, 1);
  unsigned char packet[1500];
  const ssize_t n = recv(sink, packet, sizeof packet, 0);
  close(sink);
  ASSERT_GT(n, 0);
  const std::string bytes(reinterpret_cast<char*>(packet), static_cast<std::size_t>(n));
  EXPECT_NE(bytes.find(ber(zs::trap_wls_state_change_oid)), std::string::npos) << "the notification's identifier";
  // Each variable with its INTEGER value, in the notification's order.
  const struct {
    const zs::oid_builder& name;
    char value;
  } vars[] = {{zs::wireless_circuit_mode_net_reg_oid, 1},
              {zs::wireless_rf_level_oid, 15},
              {zs::wireless_pkt_state_oid, 2},
              {zs::wireless_csd_state_oid, 0},
              {zs::wireless_packet_net_reg_oid, 1}};
  std::size_t at = 0;
  for (std::size_t i = 0; i < std::size(vars); ++i) {
    const std::string binding = ber(vars[i].name) + std::string("\x02\x01", 2) + vars[i].value;
    const std::size_t found = bytes.find(binding, at);
    ASSERT_NE(found, std::string::npos) << "variable " << i + 1;
    at = found + binding.size();
  }
  EXPECT_TRUE(service.Stop());
}

std::uint32_t ticks(zs::uptime_ro_handler& h) {
  std::uint32_t v = 0;
  std::memcpy(&v, h.data(), sizeof v);
  EXPECT_EQ(h.length(), 4u);
  return v;
}

TEST(ProductScalars, UptimesCountFromTheirStartInHundredths) {
  zp::simulated_clock clock(false, std::chrono::hours(2));
  zp::use_clock(&clock);
  unsigned long start = 0;
  unsigned long accumulated = 0;
  zs::uptime_ro_handler current(start);
  zs::uptime_ro_handler total(start);
  total.accumulated(&accumulated);
  // Not running: 0, and the total is what was accumulated.
  accumulated = 90;
  EXPECT_EQ(ticks(current), 0u);
  EXPECT_EQ(ticks(total), 9000u);
  start = 7200;
  clock.advance(std::chrono::seconds(25));
  EXPECT_EQ(ticks(current), 2500u);
  EXPECT_EQ(ticks(total), 11500u);
  // Past 497 days the value stays at the largest TimeTicks.
  accumulated = 50'000'000;
  EXPECT_EQ(ticks(total), 0xFFFFFFFFu);
  zp::use_clock(nullptr);
}

TEST(ProductScalars, TextsAndIntegersAreReadAtEachRequest) {
  const std::string text = "BL-2W";
  zs::std_string_ro_handler s(text);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()), s.length()), "BL-2W");
  std::atomic<int> value{-500};
  zs::atomic_int_ro_handler i(value);
  std::int32_t v = 0;
  std::memcpy(&v, i.data(), 4);
  EXPECT_EQ(v, -500);
  value.store(61250);
  std::memcpy(&v, i.data(), 4);
  EXPECT_EQ(v, 61250);
}

}  // namespace
