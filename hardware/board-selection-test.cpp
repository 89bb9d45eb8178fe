// Board selection over the product-code table: each factory record gives its
// product class, the recognition flag, the serial ports and the SIM mixins;
// and the products forward to their boards.
#include "hardware/board-support-factory.h"

#include "hardware/hardware-test-support.h"
#include "hardware/product-codes.h"
#include "hardware/products.h"
#include "platform/factory-device.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zm = zthw::Modems;
namespace zq = zt::qnv;
namespace fc = zt::qnv::FactoryConfig;
namespace zp = zt::platform;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using zthw::testing::register_file;

namespace {

using is_class = std::function<bool(zm::QNV*)>;
// Builds a predicate that accepts T and classes derived from it. The std::function type lets rows
// with different product classes share one table.
template <class T>
is_class is() {
  return [](zm::QNV* p) { return dynamic_cast<T*>(p) != nullptr; };
}

// One factory record and what must come of it. The name is more than a label: the test derives its
// SIM expectations from it.
struct selection {
  unsigned platform, code, variant;
  const char* name;
  is_class product;
  bool ok;
  // The whole captured output must equal this text, so an empty string means that nothing may be
  // printed.
  const char* line;  // printed
  std::vector<std::pair<std::string, std::string>> ports;  // display, device by index
};

// The device numbers do not follow the display names: S1 is ttyS1 but S2 is ttyS0. These pairs
// must stay above SELECTIONS, which copies them during initialization in order of definition.
const std::pair<std::string, std::string> S0{"S0", "/dev/ttyAM0"}, S1{"S1", "/dev/ttyS1"}, S2{"S2", "/dev/ttyS0"};
const char* const UNKNOWN = "Unknown board revision\n";

// A row name that starts with "Belvin" demands SIM support, and exactly "Belvin3" demands two SIMs
// and the SIM switch. Rows that expect the placeholder must therefore start with another word.
const selection SELECTIONS[] = {
    {2, zq::BELVIN_REV1_CODE, 0, "Belvin1::Rev1", is<zm::Belvin1::Rev1>(), true, "", {S0}},
    {2, zq::BELVIN_REV1_CODE, 3, "Belvin2::Rev1", is<zm::Belvin2::Rev1>(), true, "", {S0, S1, S2}},
    {2, zq::BELVIN_REV1_CODE, 2, "unknown", is<zm::UnknownKS8695::Rev>(), false, UNKNOWN, {}},
    {2, zq::BELVIN_REV1_CODE, 1, "unknown", is<zm::UnknownKS8695::Rev>(), false, UNKNOWN, {}},
    {2, zq::BELVIN_UNRELEASED_CODE, 0, "unreleased", is<zm::UnknownKS8695::Rev>(), false,
     "Unreleased board revision\n", {}},
    {2, zq::BELVIN_UNRELEASED_CODE, 3, "unreleased", is<zm::UnknownKS8695::Rev>(), false,
     "Unreleased board revision\n", {}},
    {2, zq::BELVIN_REV3_CODE_A, 0, "Belvin1::Rev3", is<zm::Belvin1::Rev3>(), true, "", {S0}},
    {2, zq::BELVIN_REV3_CODE_B, 0, "Belvin1::Rev3", is<zm::Belvin1::Rev3>(), true, "", {S0}},
    {2, zq::BELVIN_REV3_CODE_A, 3, "Belvin2::Rev2", is<zm::Belvin2::Rev2>(), true, "", {S0, S1, S2}},
    {2, zq::BELVIN_REV3_CODE_B, 3, "Belvin2::Rev2", is<zm::Belvin2::Rev2>(), true, "", {S0, S1, S2}},
    {2, zq::BELVIN_REV3_CODE_B, 4, "unknown", is<zm::UnknownKS8695::Rev>(), false, UNKNOWN, {}},
    // The Belvin3 ignores the variant.
    {2, zq::BELVIN3_CODE, 0, "Belvin3", is<zm::Belvin3::Rev1::QNVBelvin3>(), true, "", {S0}},
    {2, zq::BELVIN3_CODE, 7, "Belvin3", is<zm::Belvin3::Rev1::QNVBelvin3>(), true, "", {S0}},
    {2, zq::BELVIN3_RANGE.last, 0, "range of the Belvin3", is<zm::UnknownKS8695::Rev>(), false, UNKNOWN, {}},
    // The Corvath products ignore the variant.
    {2, zq::CORVATH_REV2_CODE, 0, "Corvath1::Rev2", is<zm::Corvath1::Rev2>(), true, "", {S0}},
    {2, zq::CORVATH_REV2_CODE, 7, "Corvath1::Rev2", is<zm::Corvath1::Rev2>(), true, "", {S0}},
    {2, zq::CORVATH_REV3_CODE, 3, "Corvath1::Rev3", is<zm::Corvath1::Rev3>(), true, "", {S0}},
    // Other platforms, codes of no board, other lines.
    {0, zq::BELVIN_REV3_CODE_A, 3, "platform 0", is<zm::UnknownKS8695::Rev>(), false, UNKNOWN, {}},
    {1, zq::CORVATH_REV3_CODE, 0, "platform 1", is<zm::UnknownKS8695::Rev>(), false, UNKNOWN, {}},
    {0, zq::BELVIN_UNRELEASED_CODE, 0, "platform 0", is<zm::UnknownKS8695::Rev>(), false, UNKNOWN, {}},
    {2, fc::DEFAULT_PRODUCT_CODE, 0, "Alvora", is<zm::UnknownKS8695::Rev>(), false, UNKNOWN, {}},
    {2, zq::BELVIN_PAIR_RANGE.last, 0, "pair range", is<zm::UnknownKS8695::Rev>(), false, UNKNOWN, {}},
    {2, zq::CORVATH_BLOCK.last, 0, "Corvath block", is<zm::UnknownKS8695::Rev>(), false, UNKNOWN, {}},
    {2, zq::DASTREL_BLOCK.first, 0, "Dastrel", is<zm::UnknownKS8695::Rev>(), false, UNKNOWN, {}},
    {2, zq::DASTREL_BLOCK.last, 3, "Dastrel", is<zm::UnknownKS8695::Rev>(), false, UNKNOWN, {}},
};

// Replaces the factory data under the temporary root, once for each row; creating a directory that
// exists already is no error. A failed ASSERT returns from this helper only, and the calling test
// goes on.
void write_factory(const zp::testing::temp_root& root, unsigned platform, unsigned code, unsigned variant) {
  zp::factory_image image;
  image.set(fc::ITEM_PLATFORM, platform).set(fc::ITEM_PRODUCT_CODE, code).set(fc::ITEM_VARIANT, variant);
  std::filesystem::create_directories(root("/dev"));
  ASSERT_TRUE(image.write(root(zp::FACTORY_DEVICE)));
}

TEST(BoardSelection, EveryCodeAndVariantGivesItsProduct) {
  zp::testing::temp_root root;
  for (const selection& s : SELECTIONS) {
    SCOPED_TRACE(std::string(s.name) + " platform " + std::to_string(s.platform) + " code " +
                 std::to_string(s.code) + " variant " + std::to_string(s.variant));
    write_factory(root, s.platform, s.code, s.variant);
    // The parser is made anew after the row's record is written, so it cannot carry values over
    // from the row before. It also stands ahead of the capture, so the compared text is only what
    // the construction prints.
    fc::Parser config;
    // Preset to the opposite of the expected flag, so the check below passes only if the factory
    // really writes it.
    bool ok = !s.ok;
    CaptureStdout();
    auto product = zq::BoardSupportFactory::ConstructBoardSupport(config, ok);
    EXPECT_EQ(GetCapturedStdout(), s.line);
    // The checks below dereference the product, so a null one ends the test, and the remaining
    // rows are not run.
    ASSERT_NE(product, nullptr);
    EXPECT_TRUE(s.product(product.get()));
    EXPECT_EQ(ok, s.ok);

    // The sizes must match before the loop, which uses the row's port count to index the product.
    ASSERT_EQ(product->SerialCount(), s.ports.size());
    for (unsigned i = 0; i < s.ports.size(); ++i) {
      zthw::Serial::HWSerialPort* port = product->SerialPort(i);
      ASSERT_NE(port, nullptr) << i;
      EXPECT_EQ(port->DisplayName(), s.ports[i].first) << i;
      EXPECT_EQ(port->DeviceName(), s.ports[i].second) << i;
      // Both lookups must return the very object found by index, not merely a port with equal
      // names.
      EXPECT_EQ(product->SerialPortByDisplayName(s.ports[i].first), port);
      EXPECT_EQ(product->SerialPortByDeviceName(s.ports[i].second), port);
      // The console port is in the DCE role, the expansion ports in the DTE.
      EXPECT_EQ(port->PortClass(), i == 0 ? zthw::Serial::DCE : zthw::Serial::DTE) << i;
      EXPECT_NE(dynamic_cast<zthw::Serial::RS232Interface*>(port), nullptr) << i;
      EXPECT_EQ(dynamic_cast<zthw::Serial::DCESerialPortInterface*>(port) != nullptr, i == 0) << i;
    }
    // One past the last port: index 0 for a placeholder, 1 for a single-port product, 3 for one
    // with expansion ports.
    EXPECT_EQ(product->SerialPort(static_cast<unsigned>(s.ports.size())), nullptr);
    EXPECT_EQ(product->SerialPort(3), nullptr);
    EXPECT_EQ(product->SerialPortByDisplayName("S3"), nullptr);
    EXPECT_EQ(product->SerialPortByDeviceName("/dev/ttyS2"), nullptr);

    // One SIM on every Belvin of the pair, two behind the Belvin3's radio
    // co-processor with its SIM switch, none on the Corvath and the
    // placeholder.
    auto* sims = dynamic_cast<zthw::Mixin::SimSupport*>(product.get());
    const std::string name = s.name;
    const bool belvin3 = name == "Belvin3";
    // Searching backwards from position 0 matches only at the start, so "Belvin3" qualifies while
    // "range of the Belvin3" does not.
    EXPECT_EQ(sims != nullptr, name.rfind("Belvin", 0) == 0);
    if (sims != nullptr && !belvin3) {
      EXPECT_EQ(sims->SimCount(), 1u);
      EXPECT_TRUE(sims->Sim(0));
      // The refused index must leave the selection alone, which the next check confirms by reading
      // 0.
      EXPECT_FALSE(sims->Sim(1));
      EXPECT_EQ(sims->Sim(), 0);
    }
    if (belvin3) {
      // Only the count is checked: the radio board answers it without a device request, while
      // selecting a SIM would need one.
      EXPECT_EQ(sims->SimCount(), 2u);
    }
    EXPECT_EQ(dynamic_cast<zthw::Mixin::ReadSimSwitch*>(product.get()) != nullptr, belvin3);
  }
}

TEST(BoardSelection, UnreadableFactoryDataGivesThePlaceholder) {
  zp::testing::temp_root root;
  // The capture starts before the parser is made, because the parser's complaint is the first of
  // the two expected lines.
  CaptureStdout();
  fc::Parser config;  // no factory device: its defaults
  bool ok = true;
  auto product = zq::BoardSupportFactory::ConstructBoardSupport(config, ok);
  EXPECT_EQ(GetCapturedStdout(), "FactoryConfig: Failed to open config device\nUnknown board revision\n");
  EXPECT_FALSE(ok);
  EXPECT_NE(dynamic_cast<zm::UnknownKS8695::Rev*>(product.get()), nullptr);
}

// The operations of a product reach its boards: LEDs, LAN power, module
// power and the reset switch on the Belvin2::Rev2 (a Belvin::Rev3 board).
TEST(Products, ForwardToTheirBoards) {
  zp::testing::temp_root root;
  register_file regs(root, zthw::testing::bits({2}));
  zm::Belvin2::Rev2 product;
  ASSERT_TRUE(product.Init());
  product.StatusLED()->Mode(3);
  product.SignalLED()->Mode(2);
  EXPECT_EQ(regs.data() & zthw::testing::bits({14, 15, 6, 7}), zthw::testing::bits({14, 7}));
  EXPECT_TRUE(product.StatusLED()->SupportsMode(6));
  EXPECT_NE(dynamic_cast<zthw::Leds::LEDLockerInterface*>(product.StatusLED()), nullptr);
  product.LANPowerControl(false);
  EXPECT_EQ(regs.read(zthw::ks8695::ks8695::LAN_POWER_2), (1u << 20) | (1u << 4));
  EXPECT_FALSE(product.ReadConfigResetSwitch());
  regs.set_input(2, false);
  EXPECT_TRUE(product.ReadConfigResetSwitch());
  // The power sequences wait for seconds; on the simulated clock those waits only advance its
  // time, which is compared below.
  zp::simulated_clock clock(true);
  zp::use_clock(&clock);
  product.PowerOnModule();
  EXPECT_TRUE(product.ModulePower());
  product.PowerOffModule();
  // The clock is a local object, so it must be unregistered before the test ends or a dangling
  // pointer would stay behind.
  zp::use_clock(nullptr);
  EXPECT_FALSE(product.ModulePower());
  // The clock starts at one hour. Power-on adds 2 + 0.5 + 0.5 + 0.5 + 1.5 = 5 s and power-off 2 +
  // 0.5 = 2.5 s, together 7500 ms.
  EXPECT_EQ(clock.monotonic(), std::chrono::hours(1) + std::chrono::milliseconds(7500));
  // The console port's outputs are the board's lines 4 and 5.
  auto* console = dynamic_cast<zthw::Serial::DCESerialPortInterface*>(product.SerialPort(0));
  ASSERT_NE(console, nullptr);
  console->RI(true);
  EXPECT_FALSE(regs.level(4));
  product.Close();
  EXPECT_EQ(regs.data() & zthw::testing::bits({14, 15, 6, 7}), 0u);
}

TEST(Products, PlaceholderHasLedsAndLanPowerOnly) {
  zp::testing::temp_root root;
  register_file regs(root, 0);
  zm::UnknownKS8695::Rev product;
  ASSERT_TRUE(product.Init());
  product.StatusLED()->Mode(2);
  EXPECT_TRUE(regs.level(15));
  product.PowerOnModule();
  // The power-on request is accepted but has no effect, and the module still reads as off.
  EXPECT_FALSE(product.ModulePower());
  EXPECT_FALSE(product.ReadConfigResetSwitch());
  // The comparison is exact: the four LED lines are set in the mode register and no other line is.
  EXPECT_EQ(regs.mode(), zthw::testing::bits({14, 15, 6, 7}));
  product.LANPowerControl(false);
  EXPECT_EQ(regs.read(zthw::ks8695::ks8695::LAN_POWER_2), (1u << 20) | (1u << 4));
}

}  // namespace
