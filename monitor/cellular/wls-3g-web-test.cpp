// The cellular page area on a unit with a cellular module: the keys by
// module type, the signal text, SIM PINs, bands, events, modes, the packet
// session's profiles and settings, and the SMS lists and triggers; short
// calls and refused values answer and change nothing.
#include "monitor/cellular/wls-3g-web.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hardware/hardware-test-support.h"
#include "hardware/product-codes.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/service-test-support.h"
#include "monitor/utils.h"
#include "monitor/web/web-service.h"
#include "zlb/configs/lookup.h"
#include "zlb/os/time.h"
#include "zlb/web/request-test-support.h"

namespace zt::qnv::wls_3g {
namespace {

namespace fc = zt::qnv::FactoryConfig;

// One request and the answer expected for it. The words leave out the leading "wls-3g", which
// get() and set() add. They are borrowed pointers, so a string whose c_str() is used here must
// live until the call has been made.
struct call {
  std::vector<char const*> words;
  std::string answer;
};

std::string joined(std::vector<char const*> const& words) {
  std::string text;
  for (auto* w : words) text += std::string(w) + " ";
  return text;
}

// Builds a whole unit from a factory image and drives its web handlers as a page would. Tests
// reach the manager's own data through d(), pd() and sms() to prepare states that no key can set,
// or to check what an answer does not reveal.
class cellular_area : public zt::qnv::testing::unit_fixture {
 protected:
  cellular_area() { make_unit(5, BELVIN_REV3_CODE_A, 0); }
  ~cellular_area() override {
    // The web service was built on the arena of the unit, so it has to go before the unit does.
    web.reset();
    zt::platform::use_clock(nullptr);
    units.reset();
  }

  // Replaces the current unit with a new one holding default settings, apart from the module type,
  // product code and brand given. Pointers and references taken from the earlier unit are dead
  // afterwards; d(), pd() and sms() go through m at each call and so follow the new unit.
  void make_unit(unsigned module, unsigned product_code, unsigned brand) {
    web.reset();
    zt::platform::use_clock(nullptr);
    units.reset();
    zt::platform::factory_image image;
    image.set(fc::ITEM_PLATFORM, 2).set(fc::ITEM_PRODUCT_CODE, product_code).set(fc::ITEM_BRAND, brand);
    image.set(fc::ITEM_VARIANT, 3).set(fc::ITEM_MODULE_TYPE, module).set(fc::ITEM_FEATURE_FLAGS, 0);
    // Written before the service is constructed, so that the new unit finds its own module type
    // and not that of the unit before it.
    ASSERT_TRUE(image.write(root(zt::platform::FACTORY_DEVICE)));
    // The reset switch (line 2) released; the register file outlives every unit.
    if (!regs) regs = std::make_unique<zthw::testing::register_file>(root, zthw::testing::bits({2}));
    units = std::make_unique<zt::qnv::service>("/web");
    units->read_config();
    web = std::make_unique<zt::qnv::web::service>(units->get_arena(), "/web");
    // Borrowed from the arena of the unit, which keeps ownership; it is valid until the next
    // make_unit().
    m = units->get_arena().wls;
    ASSERT_NE(m, nullptr);
    // The quick clock comes in only after the unit is complete, and is taken out again before the
    // unit is destroyed.
    zt::platform::use_clock(&zt::qnv::testing::quick_clock());
  }

  // The handler sees the words as a command line with "wls-3g" in front, so get({"can", "gps"})
  // arrives with a count of 3. It must return true for refused requests as well: errors travel in
  // the answer text, not in the return value.
  std::string get(std::vector<char const*> words) {
    zt::qnv::web::testing::answer_request r;
    words.insert(words.begin(), "wls-3g");
    EXPECT_TRUE(web->wls_3g_get_handler(r.request(), static_cast<int>(words.size()), words.data()));
    return r.result();
  }
  std::string set(std::vector<char const*> words) {
    zt::qnv::web::testing::answer_request r;
    words.insert(words.begin(), "wls-3g");
    EXPECT_TRUE(web->wls_3g_set_handler(r.request(), static_cast<int>(words.size()), words.data()));
    return r.result();
  }
  void gets(std::vector<call> const& calls) {
    for (auto const& c : calls) EXPECT_EQ(get(c.words), c.answer) << "get " << joined(c.words);
  }
  // The calls run in order on the same unit, so a later one sees what the earlier ones stored. A
  // mismatch is reported with its words and the rest still run.
  void sets(std::vector<call> const& calls) {
    for (auto const& c : calls) EXPECT_EQ(set(c.words), c.answer) << "set " << joined(c.words);
  }

  data& d() { return m->get_data(); }
  ppp::data& pd() { return m->get_ppp().get_data(); }
  WlsCommon::SMS::Service& sms() { return m->get_sms(); }

  std::unique_ptr<zthw::testing::register_file> regs;
  std::unique_ptr<zt::qnv::service> units;
  std::unique_ptr<zt::qnv::web::service> web;
  manager* m = nullptr;
};

TEST_F(cellular_area, keys_follow_the_module_type_and_the_product_line) {
  struct unit {
    unsigned module;
    char const *gps, *gps_enable;
  } const units_[] = {{5, "1", "0"}, {7, "0", "0"}, {10, "1", "0"}};
  for (auto const& u : units_) {
    SCOPED_TRACE("module " + std::to_string(u.module));
    // A module type cannot be changed on a running unit through these keys, so each row gets a
    // unit of its own.
    make_unit(u.module, BELVIN_REV3_CODE_A, 0);
    const std::string id = std::to_string(u.module);
    // The band group array pairs an index with a mask in decimal: 3855 is 0xf0f, 15 is 0x00f and
    // 3840 is 0xf00. Position and index differ, as position 1 holds index 2, and a position past
    // the end such as 9 still gets an answer rather than an error code.
    gets({
        {{"label"}, "Wireless"},
        {{"module-id"}, id},
        {{"can", "gps"}, u.gps},
        {{"can", "set-band"}, "1"},
        {{"can", "get-band"}, "0"},
        {{"can", "connect-on-demand"}, "0"},
        {{"can", "firmware-upgrade"}, "1"},
        {{"can", "colour"}, "-100"},
        {{"imei"}, "N/A"},
        {{"imsi"}, "N/A"},
        {{"sw-ver"}, "N/A"},
        {{"events", "count"}, "4"},
        {{"band-group", "count"}, "4"},
        {{"band-group", "index", "1"}, "2"},
        {{"band-group", "name", "1"}, "UMTS only"},
        {{"band-group", "index", "9"}, "4"},
        {{"band-group", "jarray"}, "new Array ([ 0, 3855], [ 2, 15], [ 4, 3840], [ 5, 3855])"},
        {{"band-lock", "GSM"}, "0"},
        {{"band-lock", "UMTS"}, "0"},
        {{"active"}, "0"},
        {{"csd", "summary"}, "Port: 1"},
        {{"colour"}, "-10"},
    });
    // Without a GPS receiver every GPS key reads 0 and no change is taken.
    if (std::string(u.gps) == "0") {
      gets({{{"gps", "enable"}, "0"}, {{"gps", "location", "latitude"}, "0"}});
      sets({{{"gps", "locate"}, "-100"}});
    } else {
      // With a receiver present an unknown GPS key is an error, and the two directions use
      // different codes: -100 for a get and -10 for a set.
      gets({{{"gps", "enable"}, u.gps_enable}, {{"gps", "colour"}, "-100"}});
      sets({{{"gps", "colour"}, "-10"}});
    }
  }
}

TEST_F(cellular_area, packet_types_by_product_line) {
  struct {
    unsigned code;
    char const* text;
  } const rows[] = {{BELVIN_REV1_CODE, "HSPA/GPRS"}, {BELVIN3_CODE, "HSPA/GPRS"}, {2500, "HSPA/GPRS"},
                    {CORVATH_REV2_CODE, "HSDPA/GPRS"}, {FactoryConfig::DEFAULT_PRODUCT_CODE, "HSDPA/GPRS"}};
  for (auto const& r : rows) {
    // The code is changed in the live configuration without building a new unit, so this also
    // requires the text to be worked out at each request and not kept from start-up.
    units->get_arena().factory_config.product_code = r.code;
    EXPECT_EQ(get({"pkt-types"}), r.text) << r.code;
  }
}

TEST_F(cellular_area, signal_text_marks_the_ends_of_the_scale) {
  // Only the two ends carry a sign, since a reading of 0 or of full scale can stand for anything
  // beyond it. The signs come already escaped for HTML. A reading of 99 gives "Unknown" whatever
  // the scale and dBm say.
  struct {
    int rssi, scale, dbm;
    char const* text;
  } const rows[] = {
      {20, 30, -73, "20 / 30 (-73 dBm)"},
      // Right after a module shutdown.
      {0, 30, -113, "0 / 30 (&lt; -113 dBm)"},
      {30, 30, -51, "30 / 30 (&gt; -51 dBm)"},
      {99, 30, 0, "Unknown"},
  };
  for (auto const& r : rows) {
    d().rssi = r.rssi;
    d().rssi_max = r.scale;
    d().rssi_dbm = r.dbm;
    EXPECT_EQ(get({"rf-string"}), r.text);
  }
}

// What the module said reaches a page filtered as outside text and with
// every HTML special escaped, so it is safe inside an attribute value too.
TEST_F(cellular_area, module_texts_are_filtered_and_escaped) {
  d().provider = "Tel&Co \"<b>\" 'x'\x1b[2J\x07";
  d().imei = "3512\x1b]0;owned\x07";
  d().imsi = "5050<1>";
  d().software_version = "2.9 \"beta\"";
  d().current_band = "U900 & G850";
  d().registration.location_text = "LAC 00C3\r\nCell '0010'";
  // A control byte comes back as four visible characters, so ESC reads as a backslash followed by
  // x1b, and CR LF as \x0d\x0a. The HTML specials become entities once only: the & of "Tel&Co"
  // turns into &amp; and the & of that entity is left alone.
  gets({
      {{"provider"}, "Tel&amp;Co &quot;&lt;b&gt;&quot; &#39;x&#39;\\x1b[2J\\x07"},
      {{"imei"}, "3512\\x1b]0;owned\\x07"},
      {{"imsi"}, "5050&lt;1&gt;"},
      {{"sw-ver"}, "2.9 &quot;beta&quot;"},
      {{"current-band"}, "U900 &amp; G850"},
      {{"cell-info"}, "LAC 00C3\\x0d\\x0aCell &#39;0010&#39;"},
  });
}

TEST_F(cellular_area, sim_pins_are_checked_and_never_shown) {
  // SIMs are numbered from 0, so the count itself is the first number that has no SIM.
  const std::string beyond = std::to_string(d().sim_count);
  gets({{{"sim-pin", "5", "enable"}, "-10"}, {{"sim-pin", beyond.c_str(), "enable"}, "-10"}});
  // The sim-pin setters answer 1 for done and 0 for refused, the reverse of most other setters
  // here, where 0 means done. A get for a SIM that does not exist still uses -10.
  sets({{{"sim-pin", "5", "enable", "1"}, "0"}});
  sets({
      {{"sim-pin", "0", "pin", "1234"}, "1"},
      {{"sim-pin", "0", "enable", "1"}, "1"},
      // Not four to eight digits: refused, the PIN kept.
      {{"sim-pin", "0", "pin", "12;o=2"}, "0"},
      {{"sim-pin", "0", "pin", "123"}, "0"},
      {{"sim-pin", "0", "pin", "123456789"}, "0"},
      {{"sim-pin", "0", "pin", "12 4"}, "0"},
      {{"sim-pin", "0", "colour"}, "0"},
  });
  // Read from the SIM itself, because the web answers would not show whether one of the refused
  // values had replaced the PIN.
  EXPECT_EQ(d().sims[0]->pin(), "1234");
  // The PIN itself answers -20 even when one is stored; a page can learn only that it exists.
  gets({
      {{"sim-pin", "0", "enable"}, "1"},
      {{"sim-pin", "0", "pin-configured"}, "1"},
      {{"sim-pin", "0", "pin"}, "-20"},
  });
  // Clearing removes the PIN and also switches its use off, although enable was set to 1 above.
  sets({{{"sim-pin", "0", "clear"}, "1"}});
  gets({{{"sim-pin", "0", "pin-configured"}, "0"}, {{"sim-pin", "0", "enable"}, "0"}});
  // A PIN the SIM refused reads as such until a PIN is set again.
  gets({{{"sim-pin", "0", "refused"}, "0"}});
  sets({{{"sim-pin", "0", "pin", "4739"}, "1"}});
  // Sets the mark directly, in place of a real refusal by the SIM.
  ASSERT_TRUE(d().sims[0]->MarkPinRefused());
  gets({{{"sim-pin", "0", "refused"}, "1"}});
  // The same digits as before are enough to lift the mark: it is the act of setting that counts,
  // not a changed value.
  sets({{{"sim-pin", "0", "pin", "4739"}, "1"}});
  gets({{{"sim-pin", "0", "refused"}, "0"}});
}

TEST_F(cellular_area, bands_by_number_and_kind) {
  d().band_mask = 0xf0f;
  gets({
      {{"band-supp", "GSM", "0"}, "1"},
      {{"band-supp", "UMTS", "1"}, "0"},  // type 5 lacks U850's neighbour 0x002
      {{"band-supp", "GSM", "4"}, "0"},
      {{"band-supp", "UMTS", "9"}, "0"},
      {{"band-sel", "UMTS", "3"}, "1"},
  });
  // Two kinds of refusal: GSM 4, which reads as unsupported above, answers -11, while GSM 5
  // answers -10. Neither may touch the mask, which is compared afterwards.
  sets({
      {{"band-sel", "GSM", "4", "1"}, "-11"},
      {{"band-sel", "UMTS", "2", "1"}, "-11"},
      {{"band-sel", "GSM", "5", "1"}, "-10"},
  });
  EXPECT_EQ(d().band_mask, 0xf0fu);
  // GSM bands sit in the high digit of the mask and UMTS bands in the low one. Dropping GSM 1
  // clears 0x200 and dropping UMTS 4 clears 0x008, so 0xf0f becomes 0xd07. The band numbers are
  // therefore not plain bit positions.
  sets({{{"band-sel", "GSM", "1", "0"}, "0"}, {{"band-sel", "UMTS", "4", "0"}, "0"}});
  EXPECT_EQ(d().band_mask, 0xd07u);
  gets({{{"band-sel", "GSM", "1"}, "0"}, {{"band-sel", "UMTS", "4"}, "0"}});
  // The group is chosen by its index, 2 for "UMTS only", and not by its position in the list,
  // which is 1.
  sets({{{"band-group", "2"}, "0"}});
  gets({{{"band-group", "sel"}, "2"}});
}

TEST_F(cellular_area, events_threshold_stays_within_the_scale) {
  d().rssi_max = 30;
  const int before = d().events.rssi_threshold;
  // A threshold of 40 is above the scale of 30 and is dropped, yet the answer is still 0. The
  // stored value has to be compared to notice it.
  sets({{{"events", "rssi-thresh", "40"}, "0"}});
  EXPECT_EQ(d().events.rssi_threshold, before);
  sets({{{"events", "rssi-thresh", "12"}, "0"}});
  // There are four events, numbered from 0, so 4 is the first number without one and answers -1 in
  // both directions.
  gets({{{"events", "rssi-thresh"}, "12"}, {{"events", "4", "outputs", "snmp", "active"}, "-1"}});
  sets({{{"events", "4", "outputs", "snmp", "1", "1"}, "-1"}});
  // The generators' own keys.
  sets({{{"events", "1", "outputs", "snmp", "1", "0"}, "0"}});
  // The set call takes the active flag first and the inactive flag second, so "1", "0" reads back
  // as active 1 and inactive 0.
  gets({{{"events", "1", "outputs", "snmp", "active"}, "1"}, {{"events", "1", "outputs", "snmp", "inactive"}, "0"}});
}

TEST_F(cellular_area, modes_and_sims_out_of_range_change_nothing) {
  const std::string sims = std::to_string(d().sim_count);
  sets({
      {{"operating-mode", "3"}, "-10"},
      {{"primary-sim", sims.c_str()}, "-10"},
      {{"primary-sim", "99"}, "-10"},
  });
  // Both still read their starting value of 0, so the refused calls stored nothing before
  // answering.
  gets({{{"operating-mode"}, "0"}, {{"primary-sim"}, "0"}});
  // One call to configure-sim-redundancy carries two settings, the switch and the minutes, which
  // are read back under two other keys, rotate-sim and secondary-sim-hold-minutes.
  sets({{{"operating-mode", "1"}, "0"}, {{"configure-sim-redundancy", "1", "30"}, "0"}, {{"debug", "1"}, "0"}});
  gets({
      {{"operating-mode"}, "1"},
      {{"rotate-sim"}, "1"},
      {{"secondary-sim-hold-minutes"}, "30"},
      {{"debug"}, "1"},
  });
  sets({{{"colour", "1"}, "-10"}});
}

TEST_F(cellular_area, short_calls_answer_the_count_error) {
  // Profile 0 is created first so that the short "ppp profile 0" calls below name an existing
  // profile and can fail only on their word count.
  ASSERT_EQ(get({"ppp", "profile", "add"}), "0");
  // The empty list still sends "wls-3g" alone, a count of 1. Each other entry stops at least one
  // word before the value or key it needs.
  for (auto const& words : std::vector<std::vector<char const*>>{
           {}, {"events"}, {"sim-pin", "0"}, {"band-sel", "GSM", "1"}, {"operating-mode"}, {"ppp"},
           {"ppp", "profile"}, {"ppp", "profile", "0", "apn"}, {"ppp", "est-net-timeout"}, {"sms"},
           {"sms", "access"}, {"sms", "access", "number", "0"}, {"sms", "enabled", "reboot"}}) {
    EXPECT_EQ(set(words), "-122") << "set " << joined(words);
  }
  for (auto const& words : std::vector<std::vector<char const*>>{
           {}, {"can"}, {"band-group", "index"}, {"sim-pin", "0"}, {"ppp"}, {"ppp", "profile", "0"},
           {"ppp", "rem-poll", "0"}, {"sms", "dist", "label"}, {"sms", "match"}}) {
    EXPECT_EQ(get(words), "-122") << "get " << joined(words);
  }
  // The tests' keys take exact counts.
  gets({{{"ppp", "poll-test", "status-enum-str"}, "-123"}, {{"ppp", "poll-test", "1", "status", "x"}, "-123"}});
  // Keys with a fixed number of values answer -123 instead of -122 when the count is wrong:
  // maint-configure takes six values and gets two here, and rem-poll gets a mode without its
  // address.
  sets({{{"ppp", "maint-configure", "1", "5"}, "-123"}, {{"ppp", "rem-poll", "0", "1"}, "-123"}});
}

TEST_F(cellular_area, profiles_are_added_one_at_a_time_up_to_six) {
  const std::string first = get({"ppp", "profile", "add"});
  // A slot stays on offer until its profile is validated, so repeated adds do not use up the list.
  EXPECT_EQ(get({"ppp", "profile", "add"}), first) << "the new profile is not valid yet";
  sets({
      {{"ppp", "profile", first.c_str(), "apn", "internet"}, "0"},
      {{"ppp", "profile", first.c_str(), "auth-mode", "0"}, "0"},
      {{"ppp", "profile", first.c_str(), "validate"}, "0"},
  });
  // More rounds than there is room for. Slot 0 is taken already, so five rounds fill slots 1 to 5;
  // from then on add answers 5 again and the remaining rounds rewrite that last slot. The answer
  // to validate is not compared here.
  for (int i = 0; i < 10; ++i) {
    const std::string n = get({"ppp", "profile", "add"});
    sets({{{"ppp", "profile", n.c_str(), "apn", "internet"}, "0"}, {{"ppp", "profile", n.c_str(), "auth-mode", "0"}, "0"}});
    set({"ppp", "profile", n.c_str(), "validate"});
  }
  EXPECT_EQ(get({"ppp", "profile", "valid-count"}), "6");
  EXPECT_EQ(get({"ppp", "profile", "add"}), "5");
  EXPECT_EQ(get({"ppp", "profile", "valid-count"}), "6");
  gets({{{"ppp", "profile", "6", "apn"}, "-1"}, {{"ppp", "profile", "99", "valid"}, "-1"}});
}

TEST_F(cellular_area, profile_fields_refuse_what_the_link_files_cannot_carry) {
  const std::string n = get({"ppp", "profile", "add"});
  // Points into n, which must stay alive and unchanged for the rest of the test.
  char const* p = n.c_str();
  // The rules differ by field. A semicolon or a quote is accepted in the password, while the
  // username refuses the semicolon and the access point name refuses the quote and the backslash.
  // A line break is refused in the dial string and the password alike.
  sets({
      {{"ppp", "profile", p, "apn", "telstra.internet"}, "0"},
      {{"ppp", "profile", p, "username", "user"}, "0"},
      {{"ppp", "profile", p, "password", "pa;ss\"word"}, "0"},
      {{"ppp", "profile", p, "dialstr", "*99***1#"}, "0"},
      {{"ppp", "profile", p, "auth-mode", "2"}, "0"},
      {{"ppp", "profile", p, "auth-mode", "3"}, "-10"},
      {{"ppp", "profile", p, "apn", "a\"b"}, "-10"},
      {{"ppp", "profile", p, "apn", "a\\b"}, "-10"},
      {{"ppp", "profile", p, "username", "u;x=1"}, "-10"},
      {{"ppp", "profile", p, "dialstr", "*99#\nATH"}, "-10"},
      {{"ppp", "profile", p, "password", "p\nw"}, "-10"},
      {{"ppp", "profile", p, "colour", "1"}, "-10"},
  });
  gets({
      {{"ppp", "profile", p, "apn"}, "telstra.internet"},
      {{"ppp", "profile", p, "username"}, "user"},
      {{"ppp", "profile", p, "password"}, "1"},
      {{"ppp", "profile", p, "dialstr"}, "*99***1#"},
      {{"ppp", "profile", p, "auth-mode"}, "2"},
      {{"ppp", "profile", p, "colour"}, "-10"},
  });
  // The password key answers only 1, so the stored text is read from the profile to show that its
  // special characters survived and that the refused value did not replace it.
  EXPECT_STREQ(m->get_ppp().get_data().profiles.GetProfile(std::stoi(n))->pass.peek(), "pa;ss\"word");
  // Nothing was saved yet: the rollback returns to the empty name.
  sets({{{"ppp", "profile", p, "apn", "other"}, "0"}, {{"ppp", "profile", p, "rollback"}, "0"}});
  gets({{{"ppp", "profile", p, "apn"}, ""}});
  sets({{{"ppp", "profile", p, "delete"}, "0"}});
  gets({{{"ppp", "profile", p, "valid"}, "0"}});
}

TEST_F(cellular_area, session_settings_keep_their_floors) {
  // Values under a floor are raised and answered with 0, not refused: est-net-timeout 30 is kept
  // as 60 and est-conn-timeout 10 as 30. In maint-configure the 5 and the 3 both become 15, while
  // the fail count of 4 stays. Refusal is kept for unknown keys, modes out of range and addresses
  // that are not a plain host.
  sets({
      {{"ppp", "est-net-timeout", "30"}, "0"},
      {{"ppp", "est-conn-timeout", "10"}, "0"},
      {{"ppp", "maint-configure", "1", "5", "3", "4", "1", "2"}, "0"},
      {{"ppp", "on-demand-timeout", "25"}, "0"},
      {{"ppp", "connection-mode", "4"}, "-10"},
      {{"ppp", "state", "1"}, "-10"},
      {{"ppp", "maint-interval", "60"}, "-10"},
      {{"ppp", "link-idle-prev-addr", "-f"}, "-10"},
      {{"ppp", "link-idle-prev-addr", "8.8.8.8; reboot"}, "-10"},
      {{"ppp", "link-idle-prev-addr", "ping.example.net"}, "0"},
      {{"ppp", "colour", "1"}, "-10"},
  });
  // Unknown keys answer by group: -50 under rem-poll, cm and its stats, and -10 directly under
  // ppp. A rem-poll number past the count of 2 gives -100.
  gets({
      {{"ppp", "est-net-timeout"}, "60"},
      {{"ppp", "est-conn-timeout"}, "30"},
      {{"ppp", "est-conn-timeout-min"}, "30"},
      {{"ppp", "maint-poll-mode"}, "1"},
      {{"ppp", "maint-interval"}, "15"},
      {{"ppp", "maint-fail-timeout"}, "15"},
      {{"ppp", "maint-fail-count"}, "4"},
      {{"ppp", "est-poll-timeout"}, "15"},
      {{"ppp", "on-demand-timeout"}, "25"},
      {{"ppp", "connection-mode"}, "0"},
      {{"ppp", "link-idle-prev-addr"}, "ping.example.net"},
      {{"ppp", "ifname"}, "WLS"},
      {{"ppp", "rem-poll", "count"}, "2"},
      {{"ppp", "rem-poll", "2", "mode"}, "-100"},
      {{"ppp", "rem-poll", "0", "colour"}, "-50"},
      {{"ppp", "poll-test", "status-enum-str", "1"}, "Success"},
      {{"ppp", "cm", "colour"}, "-50"},
      {{"ppp", "cm", "data-outstanding"}, "0"},
      {{"ppp", "cm", "active-poll"}, "0"},
      {{"ppp", "cm", "stats", "colour"}, "-50"},
      {{"ppp", "curr-uptime"}, ""},
      {{"ppp", "colour"}, "-10"},
  });
  EXPECT_TRUE(pd().changed.load());
  // The current SIM's profile choice marks the link's settings changed.
  pd().changed = false;
  sets({{{"ppp", "sim", "0", "profile", "-1"}, "0"}, {{"ppp", "sim", "0", "colour"}, "-10"}});
  EXPECT_TRUE(pd().changed.load());
  gets({{{"ppp", "sim", "0", "profile"}, "-1"}, {{"ppp", "sim", "count"}, std::to_string(d().sim_count)}});
  sets({{{"ppp", "rem-poll", "1", "1", "10.0.0.1"}, "0"}, {{"ppp", "rem-poll", "1", "1", "-x;y"}, "-100"}});
  // The second call above was refused for its address; the mode and address of the first one must
  // still be there.
  gets({{{"ppp", "rem-poll", "1", "mode"}, "1"}, {{"ppp", "rem-poll", "1", "address"}, "10.0.0.1"}});
}

TEST_F(cellular_area, sms_lists_take_normalised_numbers_and_filtered_labels) {
  // Brand 0 turns a leading 0 into +61, brand 1 keeps the number as dialled, and both drop the
  // spaces. A + is accepted only in front. In the refused rows the last column is the number
  // stored beforehand, 0400000000 in its brand 0 form.
  struct {
    unsigned brand;
    char const* typed;
    char const* answer;
    char const* stored;
  } const rows[] = {
      {0, "0412 345 678", "0", "+61412345678"},
      {1, "0412 345 678", "0", "0412345678"},
      {0, "+44 (20) 7946-0000", "0", "+442079460000"},
      {0, "", "0", ""},
      {0, "0412abc", "-12", "+61400000000"},
      {0, "04\n12", "-12", "+61400000000"},
      {0, "04+12", "-12", "+61400000000"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.typed);
    make_unit(5, BELVIN_REV3_CODE_A, r.brand);
    // Each entry is validated before the next add, because add hands out an unvalidated entry
    // again; only then do the numbers run from 0 to 3.
    for (int i = 0; i < 4; ++i) {
      const std::string n = get({"sms", "access", "add"});
      EXPECT_EQ(n, std::to_string(i));
      sets({{{"sms", "access", "number", n.c_str(), "0400000000"}, "0"}, {{"sms", "access", "validate", n.c_str()}, "0"}});
    }
    gets({{{"sms", "access", "size"}, "4"}, {{"sms", "access", "valid-count"}, "4"}, {{"sms", "dist", "valid", "99"}, "-10"}});
    // Overwrites the last of the four entries, which already holds a valid number, so a refusal
    // can be told from an entry that was simply empty.
    EXPECT_EQ(set({"sms", "access", "number", "3", r.typed}), r.answer);
    if (r.brand == 1 || std::string(r.answer) == "0")
      EXPECT_EQ(get({"sms", "access", "number", "3"}), r.stored);
    else
      EXPECT_EQ(get({"sms", "access", "number", "3"}), "+61400000000");
  }
  // Runs on the unit left by the last row, whose distribution list is still untouched, hence the
  // first number is 0.
  ASSERT_EQ(get({"sms", "dist", "add"}), "0");
  // Only the access list has actions; on the distribution list a set answers -12 and a get -11.
  // The semicolon is taken out of the label instead of refusing it. Validating answers 1 here,
  // where it gave 0 for the access entries that had numbers, and the entry stays invalid.
  sets({
      {{"sms", "dist", "label", "0", "night; shift"}, "0"},
      {{"sms", "dist", "enabled", "0", "0"}, "0"},
      {{"sms", "dist", "action", "0", "1"}, "-12"},
      {{"sms", "access", "action", "0", "1"}, "0"},
      {{"sms", "access", "label", "99", "x"}, "-10"},
      {{"sms", "dist", "validate", "0"}, "1"},
  });
  gets({
      {{"sms", "dist", "label", "0"}, "night shift"},
      {{"sms", "dist", "enabled", "0"}, "0"},
      {{"sms", "dist", "action", "0"}, "-11"},
      {{"sms", "dist", "valid", "0"}, "0"},
  });
  EXPECT_EQ(get({"sms", "dist", "add"}), "0") << "the entry is not in use yet";
}

TEST_F(cellular_area, sms_triggers_and_flags) {
  // An unknown command answers -100 and an unknown key -110. The match mode of vpnctl is locked: 0
  // is refused for it and 2 accepted. In a trigger text the leading spaces and the semicolon are
  // dropped, leaving "Status now".
  sets({
      {{"sms", "enabled", "nosuch", "1"}, "-100"},
      {{"sms", "colour", "reboot", "1"}, "-110"},
      {{"sms", "match", "reboot", "3"}, "-10"},
      {{"sms", "match", "vpnctl", "0"}, "-10"},
      {{"sms", "match", "vpnctl", "2"}, "0"},
      {{"sms", "match", "reboot", "1"}, "0"},
      {{"sms", "trigger", "querystat", "  Status; now"}, "0"},
      {{"sms", "enabled", "modeppp", "0"}, "0"},
      {{"sms", "forward-serial", "1"}, "0"},
  });
  gets({
      {{"sms", "match", "reboot"}, "1"},
      {{"sms", "match", "vpnctl"}, "2"},
      {{"sms", "match-locked", "vpnctl"}, "1"},
      {{"sms", "trigger", "querystat"}, "Status now"},
      {{"sms", "enabled", "modeppp"}, "0"},
      {{"sms", "colour", "reboot"}, "-110"},
      {{"sms", "enabled", "nosuch"}, "-100"},
      {{"sms", "forward-serial"}, "1"},
      {{"sms", "forward-unmatched-sms"}, "0"},
  });
}

// ---- the call pipe ----

class csd_area : public cellular_area {
 protected:
  csd::data_pipe& pipe() { return m->get_csd(); }
  csd::data& cs() { return pipe().settings; }
  // Probes from 0 until no pipe comes back, so the result is both the number of ports and the
  // first index that must be refused.
  int ports() {
    int n = 0;
    while (pipe().get_pipe(n) != nullptr) ++n;
    return n;
  }
};

TEST_F(csd_area, summary_by_mode) {
  // The rows build on one another: each changes a single setting and the summary must still show
  // what earlier rows stored. Ports are shown one higher than their index, so portidx 1 reads
  // "Port: 2", and the default port value 100 stands for PPP.
  struct {
    std::vector<char const*> words;
    char const* summary;
  } const cases[] = {
      {{"mode", "0"}, "Port: 1"},
      {{"portidx", "1"}, "Port: 2"},
      {{"mode", "1"}, "Menus: on, default port: none"},
      {{"default-port", "100"}, "Menus: on, default port: PPP"},
      {{"prompt", "0"}, "Menus: off, default port: PPP"},
      {{"default-port", "1"}, "Menus: off, default port: 2"},
      {{"mode", "2"}, "Local IP: 10.100.100.1, authentication: on"},
      {{"ppp-auth-mode", "0"}, "Local IP: 10.100.100.1, authentication: off"},
      {{"ppp-local-addr", "192.168.7.1"}, "Local IP: 192.168.7.1, authentication: off"},
      {{"mode", "3"}, "Mode: Disabled"},
      {{"diald", "mode", "2"}, "Mode: Dial on Demand"},
  };
  ASSERT_GE(ports(), 2);
  for (auto const& c : cases) {
    std::vector<char const*> words = {"csd"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    // Fatal, since every later row depends on this change having been made.
    ASSERT_EQ(set(words), "0") << joined(words);
    EXPECT_EQ(get({"csd", "summary"}), c.summary) << "after " << joined(words);
  }
  EXPECT_EQ(get({"csd", "diald", "mode"}), "2");
}

TEST_F(csd_area, settings_read_back_and_refusals_change_nothing) {
  ASSERT_GE(ports(), 2);
  const std::string beyond = std::to_string(ports());
  // The accepted values come first and the refused ones after them, so the readback below shows
  // both that the former were stored and that the latter did not disturb them.
  sets({
      {{"csd", "mode", "2"}, "0"},
      {{"csd", "portidx", "1"}, "0"},
      {{"csd", "bearer", "speed", "71"}, "0"},
      // Not a bearer speed: answered, nothing kept.
      {{"csd", "bearer", "speed", "5"}, "0"},
      // Not a number: refused, not taken for autobaud (0).
      {{"csd", "bearer", "speed", "abc"}, "-10"},
      {{"csd", "bearer", "speed", ""}, "-10"},
      {{"csd", "bearer", "speed", "7x"}, "-10"},
      {{"csd", "bearer", "speed", "-0"}, "-10"},
      {{"csd", "bearer", "rate", "71"}, "-10"},
      {{"csd", "disconn-char", "1D"}, "0"},
      {{"csd", "disconn-guard", "3"}, "0"},
      {{"csd", "default-port", "-1"}, "0"},
      {{"csd", "default-port-bytes", "100"}, "0"},
      {{"csd", "default-port-timeout", "20"}, "0"},
      {{"csd", "ppp-proxyarp", "1"}, "0"},
      {{"csd", "ppp-specify-local-addr", "1"}, "0"},
      {{"csd", "ppp-remote-addr", "10.1.2.3"}, "0"},
      {{"csd", "ppp-user", "  dial in"}, "0"},
      {{"csd", "ppp-pass", "s3cret pass"}, "0"},
      {{"csd", "ppp-auth-mode", "1"}, "0"},
      // Refused: out of range, not a port, not hex, not dotted, unsafe text.
      {{"csd", "mode", "4"}, "-10"},
      {{"csd", "mode", "-1"}, "-10"},
      {{"csd", "portidx", beyond.c_str()}, "-10"},
      {{"csd", "portidx", "-1"}, "-10"},
      {{"csd", "default-port", "99"}, "-10"},
      {{"csd", "default-port", beyond.c_str()}, "-10"},
      {{"csd", "ppp-auth-mode", "3"}, "-10"},
      {{"csd", "disconn-char", "zz"}, "-10"},
      {{"csd", "disconn-char", "100"}, "-10"},
      {{"csd", "ppp-local-addr", "router.example"}, "-10"},
      {{"csd", "ppp-remote-addr", "10.1.2"}, "-10"},
      {{"csd", "ppp-user", "a;b"}, "-10"},
      {{"csd", "ppp-user", "a\"b"}, "-10"},
      {{"csd", "ppp-user", "a\\b"}, "-10"},
      {{"csd", "ppp-user", "a\nb"}, "-10"},
      {{"csd", "ppp-pass", "x\ry"}, "-10"},
      {{"csd", "colour", "1"}, "-10"},
      {{"csd", "colour"}, "-10"},
  });
  gets({
      {{"csd", "mode"}, "2"},
      {{"csd", "portidx"}, "1"},
      {{"csd", "bearer", "speed"}, "71"},
      {{"csd", "bearer", "rate"}, "-40"},
      {{"csd", "bearer", "speed-select"},
       "0:autobaud,7:V.32 9600bps,12:V.34 9600bps,14:V.34 14400bps,39:V.120 9600bps,43:V.120 14400bps,"
       "71:V.110 9600bps,75:V.110 14400bps,80:V.110 28800bps,81:V.110 38400bps,83:V.110 56000bps"},
      {{"csd", "disconn-char"}, "1d"},
      {{"csd", "disconn-guard"}, "3"},
      {{"csd", "default-port"}, "-1"},
      {{"csd", "default-port-bytes"}, "100"},
      {{"csd", "default-port-timeout"}, "20"},
      {{"csd", "prompt"}, "1"},
      {{"csd", "ppp-proxyarp"}, "1"},
      {{"csd", "ppp-specify-local-addr"}, "1"},
      {{"csd", "ppp-specify-remote-addr"}, "0"},
      {{"csd", "ppp-local-addr"}, "10.100.100.1"},
      {{"csd", "ppp-remote-addr"}, "10.1.2.3"},
      {{"csd", "ppp-user"}, "dial in"},
      // Only whether there is one; never the password.
      {{"csd", "ppp-pass"}, "1"},
      {{"csd", "ppp-auth-mode"}, "1"},
      {{"csd", "online"}, "0"},
      // The module is not up in this unit: the radio's alarm.
      {{"csd", "alarm"}, std::to_string(m->PhysicalLayerStatus())},
      {{"csd", "sessions"}, "0"},
      {{"csd", "bytes-rx"}, "0"},
      {{"csd", "bytes-tx"}, "0"},
      {{"csd", "colour"}, "-10"},
  });
  // An accepted speed goes into both fields, and the later refused ones changed neither.
  EXPECT_EQ(cs().bearer.current, cs().bearer.saved);
  EXPECT_EQ(cs().password, "s3cret pass");
  // Mode 2, port index 1 and speed 71 as set above.
  EXPECT_EQ(csd::config_text(cs()), "m=2;i=1;s=71");
  // The escape character is typed and read back in hexadecimal but written here in decimal: 1D is
  // 29. The guard of 3, default port -1, 100 bytes and timeout of 20 follow as they were set.
  EXPECT_EQ(csd::mux_text(cs()), "p=1;d=1;c=29;e=3;m=-1;n=100;o=20");

  // An empty escape character switches escape off.
  EXPECT_EQ(set({"csd", "disconn-char", ""}), "0");
  EXPECT_EQ(get({"csd", "disconn-char"}), "");
  // An empty password is accepted and removes the stored one, so the key goes back to 0.
  EXPECT_EQ(set({"csd", "ppp-pass", ""}), "0");
  EXPECT_EQ(get({"csd", "ppp-pass"}), "0");
}

TEST_F(csd_area, texts_are_cut_to_forty_characters) {
  // Over-long text is shortened, not refused: 60 characters go in, the answer is 0 and the first
  // 40 are kept.
  const std::string long_text(60, 'u');
  EXPECT_EQ(set({"csd", "ppp-user", long_text.c_str()}), "0");
  EXPECT_EQ(get({"csd", "ppp-user"}), std::string(40, 'u'));
  EXPECT_EQ(set({"csd", "ppp-pass", long_text.c_str()}), "0");
  // Compared in the settings, since the key would read 1 for a password of any length.
  EXPECT_EQ(cs().password, std::string(40, 'u'));
}

TEST_F(csd_area, only_a_change_of_mode_port_or_emulation_restarts_the_pipe) {
  ASSERT_GE(ports(), 2);
  // The rows share one unit, so their order matters: mode 0 is already set and counts as no
  // change, while the later move to 1 does. Setting the port index or emulation to the value it
  // has leaves the flag alone, and so does a refused value. The bare "change" key raises it
  // outright.
  struct {
    std::vector<char const*> words;
    char const* answer;
    bool changed;
  } const cases[] = {
      {{"csd", "mode", "0"}, "0", false},
      {{"csd", "mode", "1"}, "0", true},
      {{"csd", "portidx", "0"}, "0", false},
      {{"csd", "portidx", "1"}, "0", true},
      {{"csd", "mode", "9"}, "-10", false},
      {{"csd", "prompt", "0"}, "0", false},
      {{"csd", "ppp-auth-mode", "0"}, "0", false},
      {{"csd", "port", "emulate", "1", "0"}, "0", false},
      {{"csd", "port", "emulate", "1", "1"}, "0", true},
      {{"csd", "port", "emulate", "99", "1"}, "-10", false},
      {{"csd", "port", "speed", "1", "1"}, "-100", false},
      {{"csd", "change"}, "0", true},
  };
  for (auto const& c : cases) {
    // Lowered before each row so that the flag shows the effect of that row alone.
    cs().changed = false;
    EXPECT_EQ(set(c.words), c.answer) << joined(c.words);
    EXPECT_EQ(cs().changed.load(), c.changed) << joined(c.words);
  }
  gets({
      {{"csd", "port", "emulate", "1"}, "1"},
      {{"csd", "port", "emulate", "0"}, "0"},
      {{"csd", "port", "emulate", "99"}, "-10"},
      {{"csd", "port", "speed", "1"}, "-10"},
  });
}

TEST_F(csd_area, short_calls_answer_without_reading_past_the_words) {
  for (std::vector<char const*> words : std::vector<std::vector<char const*>>{
           {"csd"}, {"csd", "port"}, {"csd", "port", "emulate"}, {"csd", "bearer"}}) {
    EXPECT_EQ(get(words), "-122") << "get " << joined(words);
  }
  for (std::vector<char const*> words : std::vector<std::vector<char const*>>{{"csd"},
                                                                              {"csd", "mode"},
                                                                              {"csd", "ppp-user"},
                                                                              {"csd", "port", "emulate", "1"},
                                                                              {"csd", "bearer"},
                                                                              {"csd", "bearer", "speed"}}) {
    EXPECT_EQ(set(words), "-122") << "set " << joined(words);
  }
  // The mode is still the 0 of a new unit, so the call without a value was not taken as a setting.
  EXPECT_EQ(cs().mode, 0);
}

TEST_F(csd_area, uptimes_follow_the_call) {
  // Uses the same conversion as the expected page text, so the comparisons below depend on the
  // seconds and not on the format.
  auto text = [](unsigned long s) {
    char buf[64];
    convert_time_to_str(s, buf, sizeof buf);
    return std::string(buf);
  };
  // Seconds from earlier calls. With no call up the total is just these, 100 seconds as 00:01:40,
  // and the current uptime is empty.
  cs().online_seconds = 100;
  EXPECT_EQ(get({"csd", "curr-uptime"}), "") << "no call is up";
  EXPECT_EQ(get({"csd", "total-uptime"}), "00:01:40");
  // A call online for about two minutes.
  const unsigned long start = zlb::os::uptime() - 125;
  cs().call_start = start;
  cs().line_state = WlsCommon::csd_online;
  // The clock may move on a second between the requests, so the uptime is read before and after
  // them and any second in between is accepted. Without a tick the current call shows 125 seconds
  // and the total 225, the 100 stored ones added.
  const unsigned long before = zlb::os::uptime();
  const std::string current = get({"csd", "curr-uptime"});
  const std::string total = get({"csd", "total-uptime"});
  const unsigned long after = zlb::os::uptime();
  bool current_seen = false, total_seen = false;
  for (unsigned long t = before; t <= after; ++t) {
    current_seen = current_seen || current == text(t - start);
    total_seen = total_seen || total == text(t - start + 100);
  }
  EXPECT_TRUE(current_seen) << current;
  EXPECT_TRUE(total_seen) << total;
  // The answer is 4 while the line is online, not a plain 1; offline reads 0.
  EXPECT_EQ(get({"csd", "online"}), "4");
  // Puts the line back offline so that the unit is not taken down with a call marked as up.
  cs().line_state = WlsCommon::csd_offline;
  cs().call_start = 0;
}

}  // namespace
}  // namespace zt::qnv::wls_3g
