// The product MIB's identifier table per brand, and the value handlers of
// its scalars: texts, uptimes on a simulated clock, held at 32 bits.
#include "monitor/snmp/belvin-mib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "monitor/branding.h"
#include "monitor/snmp/oids.h"
#include "platform/clock.h"
#include "platform/factory-device.h"
#include "platform/testing/temp-root.h"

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
