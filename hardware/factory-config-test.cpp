// The factory reader against factory files under a test root: complete,
// partial, truncated, garbage and missing ones.
#include "hardware/factory-config.h"

#include "platform/factory-device.h"
#include "platform/testing/temp-root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fc = zt::qnv::FactoryConfig;
namespace zp = zt::platform;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Writes factory images or raw bytes to the device path under a temporary root and checks what the
// parser and the free read function make of them. Most tests install content first, because
// constructing a Parser already reads the device, and then compare fields, return values and
// captured standard output. A capture has to start before the call it watches and be collected
// before the next one starts. A later install replaces the device content, which an existing
// parser sees only through another ReadConfig or an on-demand MAC read.
class FactoryConfigTest : public ::testing::Test {
 protected:
  // A failed write ends only this helper, because ASSERT_TRUE returns from the function it stands
  // in; the calling test carries on.
  void install(const zp::factory_image& image) {
    std::filesystem::create_directories(root("/dev"));
    ASSERT_TRUE(image.write(root(zp::FACTORY_DEVICE)));
  }
  // Goes round the image writer, so a test can store content that stops in the middle of a record
  // or has no header.
  void install_bytes(const std::vector<unsigned char>& bytes) {
    root.write(zp::FACTORY_DEVICE, std::string(bytes.begin(), bytes.end()));
  }
  // A unit with every item set.
  static zp::factory_image full_unit() {
    zp::factory_image image;
    // Every value differs from the parser's default, so a field that was never filled shows up.
    // Module type 10 is also the highest one accepted.
    image.set(fc::ITEM_PLATFORM, 2)
        .set(fc::ITEM_PRODUCT_CODE, 2010)
        .set(fc::ITEM_VARIANT, 1)
        .set(fc::ITEM_FEATURE_FLAGS, 0x1090000)
        .set(fc::ITEM_MODULE_TYPE, 10)
        .set(fc::ITEM_BRAND, 1)
        .set(fc::ITEM_42, 2)
        .set_text(fc::ITEM_SERIAL_NUMBER, "AB123456")
        .set_bootloader("B105");
    return image;
  }
  // The boot-loader version is left to the callers because it depends on how far the read came: 0
  // and 0 when it stopped early, 1 and 0 when the device answered without a usable text.
  static void expect_defaults(const fc::Parser& p) {
    EXPECT_EQ(p.platform, 0u);
    EXPECT_EQ(p.product_code, fc::DEFAULT_PRODUCT_CODE);
    EXPECT_EQ(p.variant, 0u);
    EXPECT_EQ(p.feature_flags, 0u);
    EXPECT_EQ(p.module_type, fc::MODULE_NONE);
    EXPECT_EQ(p.brand, 0u);
    EXPECT_EQ(p.item_42, 0u);
    EXPECT_EQ(p.serial_number, "N/A");
  }

  zp::testing::temp_root root;
};

TEST_F(FactoryConfigTest, MissingDeviceKeepsDefaultsWithOneLinePerRead) {
  CaptureStdout();
  fc::Parser p;
  // One line and not one per item, because the first failed request ends the whole read.
  EXPECT_EQ(GetCapturedStdout(), "FactoryConfig: Failed to open config device\n");
  expect_defaults(p);
  EXPECT_EQ(p.bootloader_major, 0u);
  CaptureStdout();
  EXPECT_FALSE(p.ReadConfig());
  EXPECT_EQ(GetCapturedStdout(), "FactoryConfig: Failed to open config device\n");
  // The preloaded 77 shows that a failed read leaves the caller's value alone.
  unsigned value = 77;
  CaptureStdout();
  EXPECT_FALSE(fc::ReadUINT32Value(fc::ITEM_BRAND, value));
  GetCapturedStdout();
  EXPECT_EQ(value, 77u);
}

TEST_F(FactoryConfigTest, CompleteUnitFillsEveryField) {
  install(full_unit());
  CaptureStdout();
  fc::Parser p;
  EXPECT_TRUE(p.ReadConfig());
  // The capture spans the constructor's read and the explicit one, so both must be silent.
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(p.platform, 2u);
  EXPECT_EQ(p.product_code, 2010u);
  EXPECT_EQ(p.variant, 1u);
  EXPECT_EQ(p.feature_flags, 0x1090000u);
  EXPECT_EQ(p.module_type, 10u);
  EXPECT_EQ(p.brand, 1u);
  EXPECT_EQ(p.item_42, 2u);
  EXPECT_EQ(p.serial_number, "AB123456");
  EXPECT_EQ(p.BootloaderVersion(), "1.05");
}

TEST_F(FactoryConfigTest, AbsentOrInvalidItemsKeepTheirDefaults) {
  zp::factory_image image = full_unit();
  image.erase(fc::ITEM_PRODUCT_CODE)
      .set_raw(fc::ITEM_BRAND, {1, 0, 0, 0}, 0)   // valid word 0
      .set_raw(fc::ITEM_VARIANT, {3, 0, 0, 0}, 2)  // any value but 1 means absent
      .erase(fc::ITEM_SERIAL_NUMBER);
  install(image);
  fc::Parser p;
  EXPECT_TRUE(p.ReadConfig());
  EXPECT_EQ(p.product_code, fc::DEFAULT_PRODUCT_CODE);
  EXPECT_EQ(p.brand, 0u);
  EXPECT_EQ(p.variant, 0u);
  EXPECT_EQ(p.serial_number, "N/A");
  EXPECT_EQ(p.platform, 2u);
  // An absent item still counts as a successful read: the result is true and the preloaded 1234
  // stays.
  unsigned value = 1234;
  EXPECT_TRUE(fc::ReadUINT32Value(fc::ITEM_PRODUCT_CODE, value));
  EXPECT_EQ(value, 1234u);
}

TEST_F(FactoryConfigTest, SerialNumberStopsAtErasedOrUnprintableOctets) {
  struct Case {
    std::vector<unsigned char> data;
    std::string expected;
  };
  std::vector<unsigned char> printable40(40, 'S');
  // The letters run from A to Z and start again, so no octet ends the text early and only the
  // 31-character limit does.
  for (int i = 0; i < 40; ++i) printable40[i] = static_cast<unsigned char>('A' + i % 26);
  // The first octet separates two outcomes: 0xFF leaves N/A in place, while 0x00 replaces it with
  // an empty text.
  const Case cases[] = {
      {{0xFF, 'A', 'B', 'C'}, "N/A"},                     // erased item
      {{'A', 'B', 'C', 'D', 'E', 'F', 0x07, 'G'}, "ABCDEF"},  // control character after 6
      {{'X', 'Y', 0xFF, 'Z'}, "XY"},
      {{'1', '2', 0x00, '3'}, "12"},
      {{0x00, '1'}, ""},                                  // valid but empty
      {printable40, std::string(printable40.begin(), printable40.begin() + 31)},
  };
  for (const Case& c : cases) {
    zp::factory_image image = full_unit();
    image.set_raw(fc::ITEM_SERIAL_NUMBER, c.data);
    install(image);
    // A new parser for each case matters, since an erased serial number would leave the previous
    // case's text standing.
    fc::Parser p;
    EXPECT_EQ(p.serial_number, c.expected) << "first octet " << int(c.data[0]);
  }
}

TEST_F(FactoryConfigTest, BootloaderTextGivesVersion) {
  struct Case {
    std::string text;
    bool present;
    const char* version;
    unsigned major, minor;
  };
  // The number after B is split by 100, so 1234567 gives 12345 and 67, and 5 gives 0 and 5. Digits
  // end at the first other character, which makes B12a9 read as 12. Text without a leading B gives
  // 1.00, but a B without digits gives 0.00.
  const Case cases[] = {
      {"B105", true, "1.05", 1, 5},      {"B5", true, "0.05", 0, 5},     {"", true, "1.00", 1, 0},
      {"", false, "1.00", 1, 0},         {"X105", true, "1.00", 1, 0},   {"B", true, "0.00", 0, 0},
      {"B12a9", true, "0.12", 0, 12},    {"B1234567", true, "12345.67", 12345, 67},
      {"B206xyzw", true, "2.06", 2, 6},
  };
  for (const Case& c : cases) {
    zp::factory_image image = full_unit();
    // An empty text and an erased item are stored differently, yet both must end as 1.00.
    if (c.present)
      image.set_bootloader(c.text);
    else
      image.erase(zp::FACTORY_BOOTLOADER_ITEM);
    install(image);
    fc::Parser p;
    EXPECT_EQ(p.BootloaderVersion(), c.version) << c.text;
    EXPECT_EQ(p.bootloader_major, c.major) << c.text;
    EXPECT_EQ(p.bootloader_minor, c.minor) << c.text;
  }
}

TEST_F(FactoryConfigTest, BootloaderComparison) {
  struct Case {
    unsigned major, minor;
    bool newer_than_1_05;
  };
  // Majors are compared first, so 2.0 is newer than 1.05 although its minor is smaller, and 0.99
  // is not newer despite its larger one.
  const Case cases[] = {{1, 5, false}, {1, 6, true}, {2, 0, true}, {0, 99, false}, {0, 5, false}, {1, 4, false}};
  CaptureStdout();
  fc::Parser p;  // no device: only the fields set below matter
  GetCapturedStdout();
  for (const Case& c : cases) {
    p.bootloader_major = c.major;
    p.bootloader_minor = c.minor;
    EXPECT_EQ(p.IsBootloaderNewerThan(1, 5), c.newer_than_1_05) << c.major << "." << c.minor;
  }
  // A major of 0 is never newer, whatever is asked.
  p.bootloader_major = 0;
  p.bootloader_minor = 5;
  EXPECT_FALSE(p.IsBootloaderNewerThan(0, 0));
}

TEST_F(FactoryConfigTest, InvalidModuleTypeIsRefusedAfterTheOtherItemsAreRead) {
  zp::factory_image image = full_unit();
  // 11 is the smallest number above MAX_MODULE_TYPE.
  image.set(fc::ITEM_MODULE_TYPE, 11);
  install(image);
  CaptureStdout();
  fc::Parser p;
  EXPECT_FALSE(p.ReadConfig());
  // The line appears twice because the constructor has already read the same image once.
  EXPECT_EQ(GetCapturedStdout(),
            "FactoryConfig: Invalid Module ID specified - 11\n"
            "FactoryConfig: Invalid Module ID specified - 11\n");
  EXPECT_EQ(p.module_type, fc::MODULE_NONE);
  EXPECT_EQ(p.serial_number, "AB123456");
  EXPECT_EQ(p.BootloaderVersion(), "1.05");
  EXPECT_EQ(p.brand, 1u);

  // The same parser recovers on its next read, as the refused number was never stored.
  image.set(fc::ITEM_MODULE_TYPE, 10);
  install(image);
  EXPECT_TRUE(p.ReadConfig());
  EXPECT_EQ(p.module_type, 10u);
}

TEST_F(FactoryConfigTest, MacAddressesAreReadOnDemand) {
  const unsigned char mac0[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  zp::factory_image image = full_unit();
  image.set_mac(0, mac0);
  install(image);
  fc::Parser p;
  unsigned char mac[6] = {9, 9, 9, 9, 9, 9};
  ASSERT_TRUE(p.ReadMacAddress(0, mac));
  EXPECT_EQ(std::vector<unsigned char>(mac, mac + 6), std::vector<unsigned char>(mac0, mac0 + 6));
  // Only address 0 is in the image, so asking for address 1 must return false before anything is
  // copied over the nines.
  unsigned char untouched[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_FALSE(p.ReadMacAddress(1, untouched));
  EXPECT_EQ(untouched[0], 9);
  EXPECT_EQ(untouched[5], 9);
  // Removing the device proves that an address is fetched anew on each call and not kept from
  // construction.
  std::filesystem::remove(root(zp::FACTORY_DEVICE));
  CaptureStdout();
  EXPECT_FALSE(p.ReadMacAddress(0, untouched));
  EXPECT_EQ(GetCapturedStdout(), "FactoryConfig: Failed to open config device\n");
  EXPECT_EQ(untouched[0], 9);
}

TEST_F(FactoryConfigTest, TruncatedFileLosesOnlyTheItemsCutOff) {
  // Records are kept in item order: 1, 2, 3, 5, 10, 40, 41, 42, boot loader.
  std::vector<unsigned char> bytes = full_unit().bytes();
  const std::size_t header = sizeof(zp::FACTORY_FILE_MAGIC), rec = zp::FACTORY_FILE_RECORD_SIZE;
  // Cut inside the fifth record (serial number): items 1, 2, 3, 5 survive.
  bytes.resize(header + 4 * rec + 17);
  install_bytes(bytes);
  CaptureStdout();
  fc::Parser p;
  // Items lost to the cut count as absent, not as failed requests, so the read succeeds and the
  // missing boot-loader text gives 1.00.
  EXPECT_TRUE(p.ReadConfig());
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(p.platform, 2u);
  EXPECT_EQ(p.variant, 1u);
  EXPECT_EQ(p.product_code, 2010u);
  EXPECT_EQ(p.brand, 1u);
  EXPECT_EQ(p.serial_number, "N/A");
  EXPECT_EQ(p.module_type, fc::MODULE_NONE);
  EXPECT_EQ(p.feature_flags, 0u);
  EXPECT_EQ(p.BootloaderVersion(), "1.00");
}

TEST_F(FactoryConfigTest, GarbageOrHeaderlessFileFailsEveryRequest) {
  std::vector<unsigned char> garbage(300);
  // The formula gives 11, 48, 85 and so on, so every run sees the same bytes.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>(i * 37 + 11);
  std::vector<unsigned char> cut_header = full_unit().bytes();
  cut_header.resize(5);
  for (const auto& bytes : {garbage, cut_header, std::vector<unsigned char>{}}) {
    install_bytes(bytes);
    CaptureStdout();
    fc::Parser p;
    // Here the open works and the request fails, hence a different message from that of a missing
    // device.
    EXPECT_EQ(GetCapturedStdout(), "FactoryConfig: ioctl failed\n");
    expect_defaults(p);
    unsigned char mac[6] = {};
    CaptureStdout();
    EXPECT_FALSE(p.ReadMacAddress(0, mac));
    EXPECT_EQ(GetCapturedStdout(), "FactoryConfig: ioctl failed\n");
  }
}

TEST_F(FactoryConfigTest, RecordsWithAnUnknownItemNumberAreIgnored) {
  // Valid magic followed by records no reader asks for.
  zp::factory_image image;
  image.set(999, 5).set(0, 7).set_text(77, "junk");
  install(image);
  CaptureStdout();
  fc::Parser p;
  // With none of the requested items present the read still succeeds, and only the boot-loader
  // version moves, from 0.00 to 1.00.
  EXPECT_TRUE(p.ReadConfig());
  EXPECT_EQ(GetCapturedStdout(), "");
  expect_defaults(p);
  EXPECT_EQ(p.BootloaderVersion(), "1.00");
}

}  // namespace
