// The image check against images made here, byte by byte, in a unit root
// with its image partition: every failure's line and reason, the release
// rules of the restricted module, and the hand-over to the upgrade program.
#include "monitor/system/upgrader-service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "monitor/service-test-support.h"
#include "platform/flash-partition.h"
#include "zlb/md5/sum.h"

namespace zt::qnv::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
namespace up = zt::qnv::upgrader;

// The limit counts the payload alone, without the 128 header octets: a payload of 4096 fits, so
// the largest accepted file has 4224 octets, and a payload of 4097 is refused.
constexpr unsigned long PARTITION_SIZE = 4096;

// An image as the build makes one: the header fields, then the payload; the
// digest over header octets 0-111 and the payload.
std::vector<unsigned char> image(unsigned product, const std::string& release, std::size_t payload_size,
                                 const std::string& name = "belvin-app", const std::string& date = "24122026") {
  // Zero filling gives each text shorter than its field the NUL that ends it. The copies below
  // don't check lengths, so a name may have at most 32 characters, a release 16 and a date 8; a
  // longer one would run into the next field.
  std::vector<unsigned char> out(up::HEADER_SIZE + payload_size, 0);
  std::copy(std::begin(up::IDENT), std::end(up::IDENT), out.begin());
  std::copy(name.begin(), name.end(), out.begin() + up::NAME_OFFSET);
  std::copy(release.begin(), release.end(), out.begin() + up::RELEASE_OFFSET);
  std::copy(date.begin(), date.end(), out.begin() + up::DATE_OFFSET);
  // Big-endian, as the parser expects: the shifts are 24, 16, 8 and 0, so 0x01020304 is stored as
  // 01 02 03 04.
  for (int i = 0; i < 4; ++i) out[up::PRODUCT_OFFSET + i] = static_cast<unsigned char>(product >> (24 - 8 * i));
  // A pattern that differs from octet to octet: 3, 10, 17 and so on, wrapping at 256, so that
  // octet 37 (262) is stored as 6.
  for (std::size_t i = 0; i < payload_size; ++i) out[up::HEADER_SIZE + i] = static_cast<unsigned char>(i * 7 + 3);
  // The digest comes last because it covers the fields written above. A test that alters an octet
  // of the finished image therefore also breaks its digest, unless that image is refused by an
  // earlier check.
  zlb::md5::sum digest;
  digest.append(out.data(), static_cast<int>(up::DIGEST_OFFSET));
  digest.append(out.data() + up::HEADER_SIZE, static_cast<int>(payload_size));
  digest.finish(out.data() + up::DIGEST_OFFSET, static_cast<int>(up::DIGEST_SIZE));
  return out;
}

class upgrader_check : public unit_fixture {
 protected:
  // The partition is a plain file whose length serves as its size. It has to be written first,
  // since resize_file fails on a missing file; the service is built when the unit's files are in
  // place.
  upgrader_check() {
    fs::copy_file(std::string(ZT_SIM_DIR) + "/bin/upgrader", root("/bin/upgrader"));
    root.write(zt::platform::FLASH_IMAGE_PARTITION, "");
    fs::resize_file(root(zt::platform::FLASH_IMAGE_PARTITION), PARTITION_SIZE);
    s = std::make_unique<service>("/web");
  }

  // The string is built from a range, so the many zero octets of an image are kept and don't end
  // it early.
  void put(const std::string& unit_path, const std::vector<unsigned char>& bytes) {
    root.write(unit_path, std::string(bytes.begin(), bytes.end()));
  }
  unsigned code() { return s->get_arena().branding.get_upgrade_product_code(); }
  // The class can't be copied, so this relies on the returned object being built directly in the
  // caller's variable. Each checker starts Idle with an empty record and refers to the arena of s,
  // which must outlive it.
  up::service checker() { return up::service(*s, s->get_arena().factory_config, s->get_arena().branding); }

  // The check's result, what it printed and the record after it.
  struct outcome {
    bool valid;
    std::string printed;
    up::upgrade_file_info info;
  };
  // The members of the braced result are evaluated from left to right: the capture ends first,
  // then the record is copied. Output is captured only while the check runs, so a failed
  // expectation of the test still reaches the console.
  outcome check(up::service& u, const char* path) {
    CaptureStdout();
    bool valid = u.process_upgrade_file(path);
    return {valid, GetCapturedStdout(), u.info()};
  }

  // Owns the arena that checkers refer to; as a member of the derived class it is destroyed before
  // anything the base fixture holds.
  std::unique_ptr<service> s;
};

// Each bad image departs from a good one in a single point, so the expected line shows which check
// refused it. The wrong identification also spoils the digest, yet the identification is reported
// because it is examined first.
TEST_F(upgrader_check, every_failure_prints_its_line_and_leaves_its_reason) {
  auto good = image(code(), "2.1.0", 1000);
  // The digest is made for the other product code and is correct, so only the code can cause the
  // refusal.
  auto other_product = image(code() + 1, "2.1.0", 1000);
  auto bad_ident = good;
  bad_ident[3] ^= 0x01;
  auto changed = good;
  changed[up::HEADER_SIZE + 500] ^= 0x40;
  auto digest_changed = good;
  // Offset 112 + 15 is octet 127, the last of the header, so the comparison has to cover the
  // digest to its end.
  digest_changed[up::DIGEST_OFFSET + 15] ^= 0x01;
  auto too_large = image(code(), "2.1.0", PARTITION_SIZE + 1);
  struct {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* line;
    const char* reason;
  } cases[] = {
      {"100 bytes", std::vector<unsigned char>(good.begin(), good.begin() + 100), "UPGRADE: invalid header\n",
       "File invalid"},
      {"another identification", bad_ident, "UPGRADE: header ident failed.\n", "File invalid"},
      {"another product range", other_product, "UPGRADE: upgrade file not for this product.\n",
       "Upgrade not for this product"},
      {"one byte more than the partition", too_large, "UPGRADE: file too large for ROM\n", "File too large for ROM"},
      {"a changed payload byte", changed, "UPGRADE: checksum failed.\n", "Image checksum failed"},
      {"a changed digest byte", digest_changed, "UPGRADE: checksum failed.\n", "Image checksum failed"},
  };
  for (auto& c : cases) {
    put("/tmp/image", c.bytes);
    // A new checker for each case, so that no reason or state is left over from the case before.
    auto u = checker();
    auto r = check(u, "/tmp/image");
    EXPECT_FALSE(r.valid) << c.what;
    EXPECT_EQ(r.printed, c.line) << c.what;
    EXPECT_EQ(r.info.reason, c.reason) << c.what;
    EXPECT_EQ(r.info.state, up::InvalidFile) << c.what;
    // A file that failed stays where it is, also after clear().
    u.clear();
    EXPECT_TRUE(fs::exists(root("/tmp/image"))) << c.what;
    EXPECT_EQ(u.info().state, up::Idle);
  }

  auto u = checker();
  auto missing = check(u, "/tmp/none");
  // The message carries the path as the caller gave it, not the place in the test's root that was
  // really opened.
  EXPECT_EQ(missing.printed, "UPGRADE: couldn't open file /tmp/none: error: No such file or directory\n");
  EXPECT_EQ(missing.info.reason, "I/O error");

  // Without an image partition the image fits no flash of this unit.
  put("/tmp/image", good);
  fs::remove(root(zt::platform::FLASH_IMAGE_PARTITION));
  // The image is good and passes the header and product checks, so this line can only come from
  // opening the partition. The same checker is used after a failure: InvalidFile doesn't prevent
  // another check.
  auto no_partition = check(u, "/tmp/image");
  EXPECT_EQ(no_partition.printed, "UPGRADE: upgrade file not for this product.\n");
  EXPECT_EQ(no_partition.info.reason, "Upgrade not for this product");
  EXPECT_EQ(records(), "") << "nothing was run for a refused image";
}

TEST_F(upgrader_check, a_valid_image_is_handed_to_the_upgrade_program_once) {
  // A payload as large as the partition still fits.
  put("/tmp/Upgrade.file", image(code(), "2.1.0", PARTITION_SIZE, "belvin-app", "03112026"));
  auto u = checker();
  EXPECT_FALSE(u.upgrade_qnv()) << "nothing to hand over before a check";
  auto r = check(u, "/tmp/Upgrade.file");
  ASSERT_TRUE(r.valid) << r.printed;
  EXPECT_EQ(r.printed, "");
  EXPECT_EQ(r.info.state, up::ValidFile);
  EXPECT_EQ(r.info.reason, "");
  EXPECT_EQ(r.info.name, "belvin-app");
  EXPECT_EQ(r.info.release, "2.1.0");
  // The header holds the eight digits 03112026; the slashes are added when it is parsed.
  EXPECT_EQ(r.info.date, "03/11/2026");
  EXPECT_EQ(r.info.path, "/tmp/Upgrade.file");

  EXPECT_TRUE(u.upgrade_qnv());
  EXPECT_EQ(u.info().state, up::Upgrading);
  // The first call moved the state to Upgrading, and only ValidFile lets a hand-over through.
  EXPECT_FALSE(u.upgrade_qnv()) << "the upgrade starts once";
  // The program runs in the background; its record comes soon after.
  for (int i = 0; i < 6000 && records().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(records(), "upgrader /tmp/Upgrade.file\n");
  // The hand-over must leave the file in place, because the program is given only its path.
  EXPECT_TRUE(fs::exists(root("/tmp/Upgrade.file")));
}

TEST_F(upgrader_check, clear_deletes_only_a_valid_image) {
  put("/tmp/Upgrade.file", image(code(), "2.1.0", 64));
  auto u = checker();
  ASSERT_TRUE(check(u, "/tmp/Upgrade.file").valid);
  u.clear();
  EXPECT_EQ(u.info().state, up::Idle);
  EXPECT_FALSE(fs::exists(root("/tmp/Upgrade.file")));
  EXPECT_FALSE(u.upgrade_qnv());
}

// The table tries the text rule alone; the checks after it show when the rule is applied at all.
TEST_F(upgrader_check, the_restricted_module_takes_only_releases_that_support_it) {
  // Some rows sit on a limit: B321 is refused and B322 taken, 1.4.0 refused and 1.49 taken. B0400
  // counts as 400, and the long row of nines must be accepted without being converted to a number.
  struct {
    const char* release;
    bool accepted;
  } cases[] = {
      {"B322", true}, {"M1", true},      {"B321", false}, {"1.3.0", false}, {"1.4.0", false},
      {"1.6.0", true}, {"2.0", true},    {"1.49", true},  {"1", true},      {"1x", true},
      {"10.1", true},  {"1x2", false},   {"Bx", false},   {"B", false},     {"B0400", true},
      {"B99999999999999999999", true},   {"A1", false},   {"0.9", true},    {"1.0.9", false},
  };
  for (auto& c : cases) EXPECT_EQ(up::release_supports_restricted_module(c.release), c.accepted) << c.release;

  // On a unit with that module a refused release is not for this product.
  zt::platform::factory_image module10;
  module10.set(FactoryConfig::ITEM_PLATFORM, 2).set(FactoryConfig::ITEM_PRODUCT_CODE, 2050);
  module10.set(FactoryConfig::ITEM_VARIANT, 1).set(FactoryConfig::ITEM_MODULE_TYPE, 10);
  // The order matters: the factory data is written before the Parser is built, and the branding
  // manager is built from that Parser.
  ASSERT_TRUE(module10.write(root(zt::platform::FACTORY_DEVICE)));
  FactoryConfig::Parser factory;
  branding::manager brand(factory);
  ASSERT_EQ(factory.module_type, 10u);
  up::service u(*s, factory, brand);
  // The image carries the product code of the fixture's branding. The B322 image below is accepted
  // with the same code, which shows that 1.3.0 is refused for its release and not for its product.
  put("/tmp/image", image(code(), "1.3.0", 64));
  auto refused = check(u, "/tmp/image");
  EXPECT_EQ(refused.printed, "UPGRADE: upgrade file not for this product.\n");
  put("/tmp/image", image(code(), "B322", 64));
  EXPECT_TRUE(check(u, "/tmp/image").valid);
  // An empty release is not examined.
  put("/tmp/image", image(code(), "", 64));
  // The text rule by itself returns false for an empty release, so acceptance here shows that the
  // check skipped it.
  EXPECT_TRUE(check(u, "/tmp/image").valid);

  // On other units the release is not examined.
  auto plain = checker();
  put("/tmp/image", image(code(), "1.3.0", 64));
  EXPECT_TRUE(check(plain, "/tmp/image").valid);
}

TEST(UpgradeStateString, NamesEveryState) {
  EXPECT_STREQ(up::UpgradeStateString(up::Idle), "Idle");
  EXPECT_STREQ(up::UpgradeStateString(up::InvalidFile), "InvalidFile");
  EXPECT_STREQ(up::UpgradeStateString(up::ValidFile), "ValidFile");
  EXPECT_STREQ(up::UpgradeStateString(up::Upgrading), "Upgrading");
  EXPECT_STREQ(up::UpgradeStateString(static_cast<up::UpgradeState>(7)), "INVALID");
}

}  // namespace
}  // namespace zt::qnv::testing
