// Product identity for every product line, brand and variant, read from
// factory files, and the default digests read from the firmware's file.
#include "monitor/branding.h"

#include "platform/factory-device.h"
#include "platform/testing/temp-root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace br = zt::qnv::branding;
namespace fc = zt::qnv::FactoryConfig;
namespace zp = zt::platform;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Checks the product identity end to end: each test writes a factory image and a digests file
// below a temporary root, builds a parser and then a manager from it, and compares what the
// accessors return. The image must be written before the parser is built, and the digests file
// before the manager, because each is read during construction. One test leaves the image out to
// check the defaults. The three digests here differ from each other, so taking the wrong key shows
// up as a wrong value.
const char* const MAKER_ADMIN = "9d47f1a2c08e6b35d9f27c4a1e0b8d63";
const char* const PARTNER_ADMIN = "c6e2a80d4f91b37e5a0c8d26f4b1e93a";
const char* const GUEST = "a7c3e9150f2d8b64c1e07a39d5b2f816";

// The partner's line has blanks around its "=" and the first line is a comment, so the ordinary
// cases also exercise trimming and comment skipping.
const std::string DIGESTS = std::string("# default digests\n") + "admin_zt_passwd=" + MAKER_ADMIN + "\n" +
                            "admin_dv_passwd = " + PARTNER_ADMIN + "\n" + "guest_passwd=" + GUEST + "\n";

// The fixture is built anew for each test, so files written below the root by one test are not
// seen by the next. Within a test they stay, and the loops below overwrite or remove them.
class BrandingTest : public ::testing::Test {
 protected:
  // Replaces the factory image with one for the given unit; call it before building the parser. A
  // failed ASSERT here returns from this helper only, so the calling test still runs on to its own
  // checks.
  void unit(unsigned brand, unsigned code, unsigned variant, unsigned module) {
    zp::factory_image image;
    image.set(fc::ITEM_PLATFORM, 2)
        .set(fc::ITEM_BRAND, brand)
        .set(fc::ITEM_PRODUCT_CODE, code)
        .set(fc::ITEM_VARIANT, variant)
        .set(fc::ITEM_MODULE_TYPE, module)
        .set_bootloader("B105");
    // This does no harm when the directory exists already, which matters because the loops call
    // the helper once per case.
    std::filesystem::create_directories(root("/dev"));
    ASSERT_TRUE(image.write(root(zp::FACTORY_DEVICE)));
  }
  zp::testing::temp_root root;
};

// The first four fields are written to the factory image; the rest are what the accessors must
// return for it.
struct Identity {
  unsigned brand, code, variant, module;
  const char *full, *shell, *host, *product, *model, *title;
  unsigned upgrade;
  bool alvora, corvath;
};

// The codes sit mostly at the edges of the ranges, such as 1999 and 2000 or 3000 and 3499. Some
// rows pin down mixed results: 2500 has the Belvin names but the AV-2 model and the Alvora upgrade
// code, and 2950, 3700 and 90000 have the Alvora names while is_alvora stays false. For the
// partner, 4100 keeps the maker's full name, shell path and host prefix but takes TRN-A as product
// and model.
const Identity IDENTITIES[] = {
    // The maker's brand, every line.
    {0, 1000, 0, 0, "Vortanel Alvora", "/alvr", "ALVR", "Alvora", "AV-1", "/images/zt-alvr.gif", br::UPGRADE_CODE_ALVORA, true, false},
    {0, 1999, 2, 5, "Vortanel Alvora", "/alvr", "ALVR", "Alvora", "AV-2", "/images/zt-alvr.gif", br::UPGRADE_CODE_ALVORA, true, false},
    {0, 2000, 0, 7, "Vortanel Belvin", "/blvn", "BLVN", "Belvin", "BL-1E", "/images/zt-blvn.gif", br::UPGRADE_CODE_BELVIN_PAIR, false, false},
    {0, 2050, 0, 5, "Vortanel Belvin", "/blvn", "BLVN", "Belvin", "BL-1W", "/images/zt-blvn.gif", br::UPGRADE_CODE_BELVIN_PAIR, false, false},
    {0, 2099, 0, 0, "Vortanel Belvin", "/blvn", "BLVN", "Belvin", "BL-1", "/images/zt-blvn.gif", br::UPGRADE_CODE_BELVIN_PAIR, false, false},
    {0, 2050, 1, 10, "Vortanel Belvin", "/blvn", "BLVN", "Belvin", "BL-2W", "/images/zt-blvn.gif", br::UPGRADE_CODE_BELVIN_PAIR, false, false},
    {0, 2050, 1, 7, "Vortanel Belvin", "/blvn", "BLVN", "Belvin", "BL-2E", "/images/zt-blvn.gif", br::UPGRADE_CODE_BELVIN_PAIR, false, false},
    {0, 2050, 1, 3, "Vortanel Belvin", "/blvn", "BLVN", "Belvin", "BL-2", "/images/zt-blvn.gif", br::UPGRADE_CODE_BELVIN_PAIR, false, false},
    {0, 2150, 1, 10, "Vortanel Belvin", "/blvn", "BLVN", "Belvin", "BL-3", "/images/zt-blvn.gif", br::UPGRADE_CODE_BELVIN3, false, false},
    {0, 2500, 1, 10, "Vortanel Belvin", "/blvn", "BLVN", "Belvin", "AV-2", "/images/zt-blvn.gif", br::UPGRADE_CODE_ALVORA, false, false},
    {0, 2950, 0, 0, "Vortanel Alvora", "/alvr", "ALVR", "Alvora", "AV-1", "/images/zt-alvr.gif", br::UPGRADE_CODE_ALVORA, false, false},
    {0, 3000, 0, 0, "Vortanel Corvath", "/crvt", "CRVT", "Corvath", "CV-1", "/images/zt-crvt.gif", br::UPGRADE_CODE_CORVATH, false, true},
    {0, 3499, 3, 0, "Vortanel Corvath", "/crvt", "CRVT", "Corvath", "CV-2", "/images/zt-crvt.gif", br::UPGRADE_CODE_CORVATH, false, true},
    {0, 3700, 0, 0, "Vortanel Alvora", "/alvr", "ALVR", "Alvora", "AV-1", "/images/zt-alvr.gif", br::UPGRADE_CODE_ALVORA, false, false},
    {0, 4000, 0, 0, "Vortanel Dastrel", "/dstr", "DSTR", "Dastrel", "DT-1", "/images/zt-dstr.gif", br::UPGRADE_CODE_DASTREL, false, false},
    {0, 4499, 1, 0, "Vortanel Dastrel", "/dstr", "DSTR", "Dastrel", "DT-2", "/images/zt-dstr.gif", br::UPGRADE_CODE_DASTREL, false, false},
    {0, 90000, 0, 0, "Vortanel Alvora", "/alvr", "ALVR", "Alvora", "AV-1", "/images/zt-alvr.gif", br::UPGRADE_CODE_ALVORA, false, false},
    // Brand values other than 0 and 1 are the maker's too.
    {2, 2050, 1, 10, "Vortanel Belvin", "/blvn", "BLVN", "Belvin", "BL-2W", "/images/zt-blvn.gif", br::UPGRADE_CODE_BELVIN_PAIR, false, false},
    // The partner brand: its own names on its ranges, the maker's elsewhere.
    {1, 2050, 0, 10, "Drovanti TRN-A", "/trna", "TRN-A", "TRN-A", "TRN-A", "/images/drov-title.gif", br::UPGRADE_CODE_BELVIN_PAIR, false, false},
    {1, 2050, 1, 10, "Drovanti TRN-B", "/trnb", "TRN-B", "TRN-B", "TRN-B", "/images/drov-title.gif", br::UPGRADE_CODE_BELVIN_PAIR, false, false},
    {1, 2150, 1, 7, "Drovanti TRN-C", "/trnc", "TRN-C", "TRN-C", "TRN-C", "/images/drov-title.gif", br::UPGRADE_CODE_BELVIN3, false, false},
    {1, 3200, 0, 0, "Drovanti TRD-A", "/trda", "TRD-A", "TRD-A", "TRD-A", "/images/drov-title.gif", br::UPGRADE_CODE_CORVATH, false, true},
    {1, 3200, 4, 0, "Drovanti TRD-B", "/trdb", "TRD-B", "TRD-B", "TRD-B", "/images/drov-title.gif", br::UPGRADE_CODE_CORVATH, false, true},
    {1, 4100, 0, 0, "Vortanel Dastrel", "/dstr", "DSTR", "TRN-A", "TRN-A", "/images/drov-title.gif", br::UPGRADE_CODE_DASTREL, false, false},
    {1, 2500, 1, 0, "Vortanel Belvin", "/blvn", "BLVN", "TRN-A", "TRN-A", "/images/drov-title.gif", br::UPGRADE_CODE_ALVORA, false, false},
    {1, 1000, 1, 0, "Vortanel Alvora", "/alvr", "ALVR", "TRN-A", "TRN-A", "/images/drov-title.gif", br::UPGRADE_CODE_ALVORA, true, false},
};

TEST_F(BrandingTest, EveryProductGetsItsNames) {
  root.write(br::DEFAULT_DIGESTS_PATH, DIGESTS);
  for (const Identity& c : IDENTITIES) {
    // All rows run the same checks, so the trace is what tells which row a failure belongs to.
    SCOPED_TRACE(testing::Message() << "brand " << c.brand << " code " << c.code << " variant " << c.variant
                                    << " module " << c.module);
    unit(c.brand, c.code, c.variant, c.module);
    // Parser and manager are built afresh for every row, after the image is written; reusing them
    // would test the previous unit's data.
    fc::Parser parser;
    br::manager m(parser);
    EXPECT_STREQ(m.get_brand_name(), c.brand == 1 ? "Drovanti" : "Vortanel");
    EXPECT_STREQ(m.get_product_full_name(), c.full);
    EXPECT_STREQ(m.get_shell_base_path(), c.shell);
    EXPECT_STREQ(m.get_hostname_prefix(), c.host);
    EXPECT_STREQ(m.get_product_name(), c.product);
    EXPECT_STREQ(m.get_model_name(), c.model);
    EXPECT_STREQ(m.get_product_title_image(), c.title);
    EXPECT_EQ(m.get_upgrade_product_code(), c.upgrade);
    EXPECT_EQ(m.is_alvora(), c.alvora);
    EXPECT_EQ(m.is_corvath(), c.corvath);
    // Only brand 0 uses the prefix. Brand 2 has the maker's names and digest, yet must return
    // false here.
    EXPECT_EQ(m.use_australia_sms_prefix(), c.brand == 0);
    // This function reads the factory items by itself, without the manager, so the check keeps
    // both routes to the full name in agreement.
    EXPECT_EQ(br::read_flash_product_full_name(), c.full);
    EXPECT_STREQ(m.get_admin_passwd(), c.brand == 1 ? PARTNER_ADMIN : MAKER_ADMIN);
    EXPECT_STREQ(m.get_guest_passwd(), GUEST);
  }
}

TEST_F(BrandingTest, DefaultIpPlanAndMibPrefixFollowTheBrand) {
  root.write(br::DEFAULT_DIGESTS_PATH, DIGESTS);
  // Addresses are plain numbers with the first octet highest: 0xC0A802C8 is C0.A8.02.C8, or
  // 192.168.2.200.
  struct Case {
    unsigned brand;
    unsigned long address, gateway, start, end;
    const char* oid;
  };
  // Brand 7 shows that an unknown brand gets the maker's plan and MIB prefix, as brand 0 does.
  const Case cases[] = {
      {1, 0xC0A802C8, 0xC0A80201, 0xC0A802D2, 0xC0A802F0, "1.3.6.1.4.1.99910.1.200"},
      {0, 0x0A0A0A0A, 0x0A0A0A01, 0x0A0A0A64, 0x0A0A0AC8, "1.3.6.1.4.1.99911.1.5"},
      {7, 0x0A0A0A0A, 0x0A0A0A01, 0x0A0A0A64, 0x0A0A0AC8, "1.3.6.1.4.1.99911.1.5"},
  };
  for (const Case& c : cases) {
    unit(c.brand, 2050, 0, 0);
    fc::Parser parser;
    br::manager m(parser);
    // No expected address is 0, so an output the call failed to set would make its check fail.
    unsigned long a = 0, g = 0, s = 0, e = 0;
    m.get_default_ip_configuration(a, g, s, e);
    EXPECT_EQ(a, c.address) << c.brand;
    EXPECT_EQ(g, c.gateway) << c.brand;
    EXPECT_EQ(s, c.start) << c.brand;
    EXPECT_EQ(e, c.end) << c.brand;
    EXPECT_STREQ(m.get_snmp_base_oid(), c.oid);
  }
}

// No image is written here, so the names must come from the defaults for missing factory data:
// brand 0, variant 0 and a product code in the Alvora range.
TEST_F(BrandingTest, NoFactoryDataGivesTheAlvoraIdentity) {
  root.write(br::DEFAULT_DIGESTS_PATH, DIGESTS);
  // Whatever is printed while the factory data are missing is captured and dropped; this test
  // makes no claim about it.
  CaptureStdout();
  fc::Parser parser;
  br::manager m(parser);
  std::string banner = br::read_flash_product_full_name();
  GetCapturedStdout();
  EXPECT_EQ(banner, "Vortanel Alvora");
  EXPECT_STREQ(m.get_product_full_name(), "Vortanel Alvora");
  EXPECT_STREQ(m.get_shell_base_path(), "/alvr");
  EXPECT_STREQ(m.get_model_name(), "AV-1");
  EXPECT_STREQ(m.get_product_title_image(), "/images/zt-alvr.gif");
  EXPECT_EQ(m.get_upgrade_product_code(), br::UPGRADE_CODE_ALVORA);
  // This holds only for codes below the Belvin block, so it checks the default code itself and not
  // just the Alvora names, which unmatched codes also get.
  EXPECT_TRUE(m.is_alvora());
  EXPECT_TRUE(m.use_australia_sms_prefix());
  EXPECT_STREQ(m.get_admin_passwd(), MAKER_ADMIN);
}

TEST_F(BrandingTest, MissingOrMalformedDigestsStayEmptyAndAreNeverPrinted) {
  // The expected output is the complete text printed while the manager is built. The root digest
  // defaults to empty so that cases without one can leave it out.
  struct Case {
    unsigned brand;
    std::string file;  // empty: no file
    std::string admin, guest, output;
    std::string root_digest = "";
  };
  // These are the digits of the maker's digest in capitals: the right length and valid hex, so
  // only the lower-case rule can refuse them.
  const std::string upper = "9D47F1A2C08E6B35D9F27C4A1E0B8D63";
  // In the third case the partner's digest has a "0" appended, making 33 characters, and the guest
  // digest is in capitals, so both are refused. In the fourth the guest line is commented out and
  // counts as missing. Messages are expected in the order the constructor takes the keys: admin,
  // guest, root.
  const Case cases[] = {
      {0, "", "", "",
       "INIT: no valid default digest admin_zt_passwd in /etc/default-digests\n"
       "INIT: no valid default digest guest_passwd in /etc/default-digests\n"},
      // Only the partner's digest is malformed: a maker's unit does not care.
      {0, std::string("admin_zt_passwd=") + MAKER_ADMIN + "\nadmin_dv_passwd=xyz\nguest_passwd=" + GUEST + "\n",
       MAKER_ADMIN, GUEST, ""},
      {1, std::string("admin_zt_passwd=") + MAKER_ADMIN + "\nadmin_dv_passwd=" + PARTNER_ADMIN + "0\nguest_passwd=" + upper + "\n",
       "", "",
       "INIT: no valid default digest admin_dv_passwd in /etc/default-digests\n"
       "INIT: no valid default digest guest_passwd in /etc/default-digests\n"},
      {1, std::string("admin_dv_passwd=") + PARTNER_ADMIN + "\n# guest_passwd=" + GUEST + "\n", PARTNER_ADMIN, "",
       "INIT: no valid default digest guest_passwd in /etc/default-digests\n"},
      // The superuser's digest is optional; only a malformed one is reported.
      {0, std::string("admin_zt_passwd=") + MAKER_ADMIN + "\nguest_passwd=" + GUEST + "\nroot_passwd=" + GUEST + "\n",
       MAKER_ADMIN, GUEST, "", GUEST},
      {0, std::string("admin_zt_passwd=") + MAKER_ADMIN + "\nguest_passwd=" + GUEST + "\nroot_passwd=\n", MAKER_ADMIN,
       GUEST, "INIT: no valid default digest root_passwd in /etc/default-digests\n"},
  };
  for (const Case& c : cases) {
    // The root is shared by all cases, so without this the case that has no file would read
    // whatever an earlier one left behind. Removing a file that is not there is no error.
    std::filesystem::remove(root(br::DEFAULT_DIGESTS_PATH));
    if (!c.file.empty()) root.write(br::DEFAULT_DIGESTS_PATH, c.file);
    unit(c.brand, 2050, 0, 0);
    fc::Parser parser;
    // Capturing starts after the parser is built, so only the manager's own messages are compared.
    CaptureStdout();
    br::manager m(parser);
    // The whole text must match, which also proves that no digest value is printed. Fetching it
    // ends the capture, as it must before the next round starts another.
    EXPECT_EQ(GetCapturedStdout(), c.output) << c.file;
    // The expected side is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(m.get_admin_passwd(), c.admin) << c.file;
    EXPECT_EQ(m.get_guest_passwd(), c.guest) << c.file;
    EXPECT_EQ(m.get_root_passwd(), c.root_digest) << c.file;
  }
}

}  // namespace
