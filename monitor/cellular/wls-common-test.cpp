// The SMS service on a store of its own and a recording unit: the transmit
// queue and its limits, the SUBMIT PDU, the text filter, the access check,
// the triggers and their actions, on the simulated clock.
#include "monitor/cellular/wls-common.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/utils.h"
#include "zlb/configs/lookup.h"
#include "platform/clock.h"
#include "zlb/os/time.h"
#include "platform/testing/temp-root.h"

namespace {

using namespace zt::qnv::WlsCommon::SMS;
namespace rx = zt::qnv::SMS;

// Runs the SMS helpers and the service against fakes and checks what comes out: the transmit
// queue, the log text, the calls on the host and the records written to the store. The fixture
// builds store and service in open, and a test that needs records calls open again, which throws
// away the earlier service. receive packs a text with BuildSMSPdu, wraps it as an incoming PDU and
// hands it to the service; drain then empties the queue for inspection. The log and the host's
// calls pile up across steps, so loops that compare them clear them for each case.
class recording_host : public host {
 public:
  zt::qnv::rate_limit& sms_limiter() override { return limiter; }
  std::string host_name() override { return name; }
  bool temperature(std::string& text) override {
    text = temp;
    return !temp.empty();
  }
  void iface_status(std::string& text, bool vpn) override { text = vpn ? vpn_text : lan; }
  void request_reboot() override { calls.push_back("reboot"); }
  void write_config() override { calls.push_back("save"); }
  void vpn_control(int control, std::string const& tunnel) override {
    // The number is the control code: the trigger cases expect 0 for stop, 1 for start and 2 for
    // restart.
    calls.push_back("vpn " + std::to_string(control) + " " + tunnel);
  }
  void send_email(std::string const& subject, std::string const& body) override {
    calls.push_back("mail " + subject + "|" + body);
  }

  zt::qnv::rate_limit limiter;
  std::string name = "unit-one";
  std::string temp;
  std::string lan = "LAN:Up (192.168.0.1)";
  std::string vpn_text;
  std::vector<std::string> calls;
};

// Fills in the service's overridable parts. A mode change is only noted, without a save, and the
// calls that wake the parser are counted so a test can compare them with the messages queued.
class test_service : public Service {
 public:
  test_service(zlb::configs::agent& store, host& h) : Service(store, h) {}
  void SetOperatingMode(zt::qnv::WlsCommon::operating_modes mode) override {
    modes.push_back(static_cast<int>(mode));
  }
  void ModuleStatus(std::string& s) override { s += "RSSI:17, Mode:Pkt, State:Down"; }
  void UpdateAtParserState() override { ++wakes; }
  std::vector<int> modes;
  int wakes = 0;
};

class SmsService : public testing::Test {
 protected:
  void SetUp() override {
    // The clock goes in before the service exists, and the log is captured before open, so what
    // the service prints at its start is caught as well.
    zt::platform::use_clock(&clock_);
    saved_ = std::cout.rdbuf(log_.rdbuf());
    clock_.advance(std::chrono::seconds(100));
    open();
  }
  void TearDown() override {
    // The service goes before the store it was built on. The output buffer and the clock are
    // handed back while log_ and clock_ still exist, since both are members destroyed after this.
    service_.reset();
    store_.reset();
    std::cout.rdbuf(saved_);
    zt::platform::use_clock(nullptr);
  }
  // A store with the given records, read as the manager reads it.
  void open(std::vector<std::pair<std::string, std::string>> const& records = {}) {
    // Same order as in TearDown: replacing the store first could leave the old service with a
    // dangling reference.
    service_.reset();
    store_ = std::make_unique<zlb::configs::agent>("/etc/config/qnv", 3, 5000, true, false, true);
    service_ = std::make_unique<test_service>(*store_, host_);
    service_->set_label("WLS-3G");
    std::ostringstream log;
    store_->read(log, false);
    service_->update(false);
    // The records go in after the first update, so it is the second one, called with true, that
    // reads them.
    for (auto const& [key, value] : records) zlb::configs::GetOrCreateElement(*store_, key.c_str(), "")->set(value);
    service_->update(true);
  }
  std::string log() const { return log_.str(); }
  size_t count(std::string const& text) const {
    size_t n = 0;
    for (size_t at = log().find(text); at != std::string::npos; at = log().find(text, at + 1)) ++n;
    return n;
  }
  std::vector<TxMessage> drain() {
    std::vector<TxMessage> out;
    TxMessage m;
    while (service_->pop_tx_message(m)) out.push_back(m);
    return out;
  }
  // A received message from a sender with a text, decoded from its PDU.
  rx::RxSMS* message(std::string const& sender_pdu_address, std::string const& text_septets_hex, unsigned septets) {
    // Starts with a reference held for the caller, who gives it up with DecrementReferenceCount
    // instead of delete.
    auto* m = new rx::RxSMS(rx::SMS_MEMORY_SM, 2, false);
    char udl[3];
    std::snprintf(udl, sizeof udl, "%02X", septets);
    // Each octet of the fixed time stamp has its digits swapped: 12 30 30 01 02 03 80 reads as
    // 21/03/03 10:20:30 +08, the date the mail test expects.
    EXPECT_TRUE(m->ParsePdu("0004" + sender_pdu_address + "000012303001020380" + udl + text_septets_hex));
    return m;
  }
  // The PDU's user data of a text, as the builder packs it.
  static std::pair<std::string, unsigned> packed(std::string const& text) {
    std::string pdu;
    unsigned length = 0;
    // An empty number leaves out the address and -1 the validity, so five fixed octets come first
    // and the text length sits at offset 10.
    BuildSMSPdu("", text, false, -1, pdu, length);
    // "00" "01" "00" "0000" then the length and the septets.
    return {pdu.substr(12), static_cast<unsigned>(std::stoul(pdu.substr(10, 2), nullptr, 16))};
  }
  // Passes on the service's answer: true when the message is dealt with, false when it is to stay
  // in the module. The reference is dropped only after the call has finished with the message.
  bool receive(std::string const& address, std::string const& text) {
    auto [data, septets] = packed(text);
    rx::RxSMS* m = message(address, data, septets);
    bool done = service_->process_received_sms(*m);
    m->DecrementReferenceCount();
    return done;
  }

  zt::platform::simulated_clock clock_{true};
  zt::platform::testing::temp_root root_;
  std::ostringstream log_;
  std::streambuf* saved_ = nullptr;
  recording_host host_;
  std::unique_ptr<zlb::configs::agent> store_;
  std::unique_ptr<test_service> service_;
};

// +61412345678 and +61400000009 as originating addresses.
std::string const listed = "0B911614325476F8";
// Eleven digits (0B), international type 91, pairs swapped and the odd last digit filled up with
// F: F9 is the closing 9.
std::string const unlisted = "0B911604000000F9";
// 0412345678 as a national number (type 0x81).
std::string const national = "0A814021436587";
// The name "+61412345678" in GSM 7-bit (type 0xD0).
std::string const look_alike = "15D02B5B8C1693CD6835DB0D07";
// "*#abc" as digits of type 0xA1.
std::string const keypad = "05A1BADCFE";

// Blanks are forgiven in front only. A refused number must leave the list empty, which is why kept
// is the empty string in those rows.
TEST(TxMessageDestinations, AcceptsOnlyDigitsWithAnOptionalPlus) {
  struct {
    char const* number;
    bool ok;
    char const* kept;
  } const cases[] = {{"+123", true, "+123"}, {"  0123", true, "0123"}, {"", false, ""},     {"+", false, ""},
                     {"12 34", false, ""},   {"1234 ", false, ""},     {"123a", false, ""}, {"+-1", false, ""}};
  for (auto const& c : cases) {
    TxMessage m;
    EXPECT_EQ(m.add_destination(c.number), c.ok) << c.number;
    EXPECT_EQ(m.destinations.empty() ? std::string() : m.destinations.front(), c.kept) << c.number;
  }
}

// In the second row the first octet 31 is 01 with 20 for the report and 10 for the validity, and
// 167 goes out as A7. In the third, x becomes F beside the F that pads an odd count, giving FF:
// the builder does not refuse such a number.
TEST(SubmitPdu, BuildsTheModulesForm) {
  struct {
    char const* number;
    std::string text;
    bool report;
    int validity;
    char const* pdu;
    unsigned length;
  } const cases[] = {
      // The smallest: +123, "Hi".
      {"+123", "Hi", false, -1, "000100039121F3000002C834", 11},
      // National number, status report, one day's validity.
      {"0412345678", "Hi", true, 167, "0031000A8140214365870000A702C834", 15},
      // A letter in the number becomes F.
      {"+12x", "Hi", false, -1, "000100039121FF000002C834", 11},
  };
  for (auto const& c : cases) {
    std::string pdu;
    unsigned length = 0;
    BuildSMSPdu(c.number, c.text, c.report, c.validity, pdu, length);
    EXPECT_EQ(pdu, c.pdu) << c.number;
    EXPECT_EQ(length, c.length) << c.number;
  }
}

TEST(SubmitPdu, CutsAt160SeptetsKeepingEscapePairs) {
  // Reused for the calls below, which works because the builder assigns pdu and length afresh.
  std::string pdu;
  unsigned length = 0;
  // Without a number the user-data length is at offset 10.
  BuildSMSPdu("", std::string(200, 'a'), false, -1, pdu, length);
  EXPECT_EQ(pdu.substr(10, 2), "A0");  // 160 septets
  // Twelve characters of header, then 160 septets of 7 bits, which is 1120 bits or exactly 140
  // octets.
  EXPECT_EQ(pdu.size(), 12u + 140 * 2);
  // 159 letters and a euro sign: the escape pair would straddle the cut.
  BuildSMSPdu("", std::string(159, 'a') + "\xE2\x82\xAC", false, -1, pdu, length);
  // 9F is 159: the euro sign takes two septets, so the text has 161 and the pair is dropped whole.
  EXPECT_EQ(pdu.substr(10, 2), "9F");
  BuildSMSPdu("", std::string(158, 'a') + "\xE2\x82\xAC", false, -1, pdu, length);
  EXPECT_EQ(pdu.substr(10, 2), "A0");
  // A validity period past one octet: "FF" and an assertion line.
  BuildSMSPdu("", "Hi", false, 300, pdu, length);
  // The first octet 11 is 01 with the validity bit 10, and FF fills the octet which that bit
  // announces.
  EXPECT_EQ(pdu, "00110000" "00FF02C834");
}

// Some literals are split after a hex escape because a following hex digit, such as the c after
// \x07, would be read as part of it. The row with a NUL gives its length, as the string would
// otherwise end there.
TEST(Filter, LineEndsAndCharacterSets) {
  struct {
    std::string in;
    SmsCharacterSet set;
    char const* out;
  } const cases[] = {{"a\rb", SMS_CHARSET_UTF8, "a\r\nb"},      {"a\r\nb", SMS_CHARSET_UTF8, "a\r\nb"},
                     {"a\nb", SMS_CHARSET_UTF8, "a\nb"},        {"a\r", SMS_CHARSET_UTF8, "a\r\n"},
                     {"\xC3\xA9t\xC3\xA9", SMS_CHARSET_IRA, "?t?"}, {"\xE2\x82\xAC", SMS_CHARSET_UTF8, "\xE2\x82\xAC"},
                     // Control characters other than CR and LF never pass:
                     // escape sequences, bells, NULs, tabs, DEL, and the C1
                     // controls in UTF-8 (CSI, U+009B).
                     {"a\x1b[2Jb\x07" "c", SMS_CHARSET_UTF8, "a[2Jbc"},
                     {std::string("Query\0 status", 13), SMS_CHARSET_UTF8, "Query status"},
                     {"a\tb\x7f\x0c", SMS_CHARSET_UTF8, "ab"},
                     {"a\xC2\x9B" "2Jb\xC2\xA0", SMS_CHARSET_UTF8, "a2Jb\xC2\xA0"},
                     {"a\x1b\r\x07\n", SMS_CHARSET_IRA, "a\r\n"}};
  for (auto const& c : cases) {
    std::string out;
    FilterText(c.in, c.set, "\r\n", out);
    EXPECT_EQ(out, c.out);
  }
  EXPECT_EQ(SafeSender("+61\"4\r\n5"), "+6145");
}

TEST_F(SmsService, QueueHoldsTenAndSplitsDestinations) {
  for (int i = 0; i < Service::QUEUE_LIMIT; ++i) EXPECT_TRUE(SendSMS(*service_, "+61400000001", "x"));
  EXPECT_FALSE(SendSMS(*service_, "+61400000002", "x"));
  EXPECT_EQ(count("WLS-3G: dropping SMS to +61400000002, too many queued."), 1u);
  EXPECT_EQ(service_->wakes, 10);
  EXPECT_EQ(drain().size(), 10u);
  EXPECT_FALSE(SendSMS(*service_, "bogus", "x"));
  EXPECT_EQ(count("WLS-3G: dropping SMS (no destination specified)"), 1u);

  TxMessage three;
  // One message with three destinations comes out as three, one for each pop, and check_tx_queue
  // stays true until the last is taken.
  for (char const* n : {"+1", "+2", "+3"}) three.add_destination(n);
  three.text = "t";
  ASSERT_TRUE(service_->SendSMS(three));
  TxMessage out;
  for (char const* n : {"+1", "+2"}) {
    ASSERT_TRUE(service_->pop_tx_message(out));
    EXPECT_EQ(out.destinations.front(), n);
    EXPECT_TRUE(service_->check_tx_queue());
  }
  ASSERT_TRUE(service_->pop_tx_message(out));
  EXPECT_FALSE(service_->check_tx_queue());
}

TEST_F(SmsService, SequenceNumbersWrapAfter9999) {
  open({{"wls-sms", "f=0;s=1;g=0;m=0"}});
  TxMessage two;
  two.add_destination("+1");
  two.add_destination("+2");
  two.text = "hello";
  service_->SendSMS(two);
  auto out = drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "0001 hello");
  EXPECT_EQ(out[1].text, "0002 hello");
  // Two numbers are gone already, so the loop starts at 3. Draining each time keeps the queue
  // under its limit of ten.
  for (int i = 3; i <= 9999; ++i) {
    SendSMS(*service_, "+1", "x");
    drain();
  }
  SendSMS(*service_, "+1", "x");
  // 9999 is followed by 0000, not by the 0001 of the first message.
  EXPECT_EQ(drain().at(0).text, "0000 x");
}

TEST_F(SmsService, NotificationLimitCountsEveryQuestion) {
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(SendSMSRateLimited(*service_, "+1", "n")) << i;
  // The queue is full at this point too; the log line shows that the rate limit is asked first.
  EXPECT_FALSE(SendSMSRateLimited(*service_, "+1", "n"));
  EXPECT_EQ(count("WLS-3G: dropping SMS notification (rate limited)"), 1u);
  // A new window an hour on; a full queue still uses up the question.
  clock_.advance(std::chrono::seconds(3601));
  // The ten from the first window are still queued, so the fresh limit allows this one but the
  // queue does not.
  EXPECT_FALSE(SendSMSRateLimited(*service_, "+1", "n"));
  EXPECT_EQ(count("WLS-3G: dropping SMS notification to +1, too many queued."), 1u);
  drain();
  // Nine and not ten, because the refusal above took one of the window's ten.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(SendSMSRateLimited(*service_, "+1", "n")) << i;
  EXPECT_FALSE(SendSMSRateLimited(*service_, "+1", "n"));
  EXPECT_EQ(count("(rate limited)"), 2u);
}

TEST_F(SmsService, DistributionListTakesValidEnabledEntries) {
  open({{"sms-dist-0", "l=a;n=+11;e=1;v=1"}, {"sms-dist-1", "l=b;n=+22;e=0;v=1"}, {"sms-dist-2", "l=c;n=+33;e=1;v=1"}});
  // Without a number the text goes to the distribution list; the entry with e=0 is passed over and
  // the others keep their order.
  EXPECT_TRUE(SendSMSRateLimited(*service_, "alarm"));
  auto out = drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].destinations.front(), "+11");
  EXPECT_EQ(out[1].destinations.front(), "+33");
}

TEST_F(SmsService, AccessListAndDefaultPolicy) {
  // A matching entry decides whatever the policy, so the rows pair an allowing entry with policy
  // false and a barring one with true. Numbers are compared as written: 0412345678 does not match
  // +61412345678. A sender that is no telephone number gets the policy, even when its text equals
  // an entry.
  struct {
    char const* what;
    bool policy;
    char const* entry;
    std::string address;
    char const* line;
  } const cases[] = {
      {"default false drops the unlisted", false, "", unlisted, "WLS-3G: SMS from +61400000009: dropped: Hello"},
      {"default true takes the unlisted", true, "", unlisted, "WLS-3G: SMS from +61400000009: accepted: Hello"},
      {"listed with access 1", false, "l=Ops;n=+61412345678;a=1;v=1", listed,
       "WLS-3G: SMS from +61412345678 (Ops): accepted: Hello"},
      {"listed with access 0", true, "l=Ops;n=+61412345678;a=0;v=1", listed,
       "WLS-3G: SMS from +61412345678 (Ops): dropped: Hello"},
      {"national form does not match", false, "l=Ops;n=0412345678;a=1;v=1", listed,
       "WLS-3G: SMS from +61412345678: dropped: Hello"},
      {"national form matches itself", false, "l=Ops;n=0412345678;a=1;v=1", national,
       "WLS-3G: SMS from 0412345678 (Ops): accepted: Hello"},
      // A name that reads like the listed number is no telephone number.
      {"alphanumeric look-alike", false, "l=Ops;n=+61412345678;a=1;v=1", look_alike,
       "WLS-3G: SMS from +61412345678 (not a telephone number): dropped: Hello"},
      {"alphanumeric look-alike of a barred number", true, "l=Ops;n=+61412345678;a=0;v=1", look_alike,
       "WLS-3G: SMS from +61412345678 (not a telephone number): accepted: Hello"},
      {"keypad digits", false, "l=Ops;n=*#abc;a=1;v=1", keypad,
       "WLS-3G: SMS from *#abc (not a telephone number): dropped: Hello"},
  };
  for (auto const& c : cases) {
    open({{"sms-access-0", c.entry}});
    service_->set_default_policy(c.policy);
    log_.str("");
    // A dropped message counts as dealt with too, so the answer is true in both cases.
    EXPECT_TRUE(receive(c.address, "Hello")) << c.what;
    EXPECT_EQ(count(c.line), 1u) << c.what << "\n" << log();
  }
}

TEST_F(SmsService, UnmatchedSmsIsForwardedByMailAndSms) {
  open({{"wls-sms", "f=0;s=0;g=1;m=1"}, {"sms-dist-0", "l=a;n=+11;e=1;v=1"}});
  service_->set_default_policy(true);
  EXPECT_TRUE(receive(listed, "Hello"));
  ASSERT_EQ(host_.calls.size(), 1u);
  EXPECT_EQ(host_.calls[0],
            "mail unit-one - received sms from +61412345678|From: +61412345678\nDate: 21/03/03,10:20:30+08\n\n"
            "Content:\nHello");
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "Hello");
  EXPECT_EQ(count("WLS-3G: dropping SMS - no serial port recipient"), 1u);
  // Kept in the module for the serial clients when forwarding to them.
  open({{"wls-sms", "f=1;s=0;g=0;m=0"}});
  service_->set_default_policy(true);
  EXPECT_FALSE(receive(listed, "Hello"));
}

TEST_F(SmsService, TriggersMatchByModeAndRunTheirActions) {
  service_->set_default_policy(true);
  // Reboot is matched by case and to the last character, so "reboot" and "Reboot " do nothing. VPN
  // takes what follows as pairs of command and tunnel, with commands in either case. An unknown
  // command ends the run: stop c is not carried out after bogus, yet start a stands. One save
  // follows, however many pairs ran.
  struct {
    char const* text;
    std::vector<std::string> calls;
    std::vector<int> modes;
  } const cases[] = {
      {"Reboot", {"reboot"}, {}},
      {"reboot", {}, {}},
      {"Reboot ", {}, {}},
      {"Reboot now", {}, {}},
      {"Mode packet", {"save"}, {0}},
      {"Mode CSD", {}, {1}},
      {"VPN", {}, {}},
      {"VPN start", {}, {}},
      {"VPN START a", {"vpn 1 a", "save"}, {}},
      {"VPN stop site1 Start site2", {"vpn 0 site1", "vpn 1 site2", "save"}, {}},
      {"VPN start a bogus b stop c", {"vpn 1 a", "save"}, {}},
      {"VPN restart a;reboot", {"vpn 2 a;reboot", "save"}, {}},
  };
  for (auto const& c : cases) {
    host_.calls.clear();
    service_->modes.clear();
    log_.str("");
    EXPECT_TRUE(receive(listed, c.text)) << c.text;
    std::vector<std::string> expected = c.calls;
    // "Mode packet" is a mode change only: the save is the test service's.
    if (std::string(c.text) == "Mode packet") expected.clear();
    EXPECT_EQ(host_.calls, expected) << c.text;
    EXPECT_EQ(service_->modes, c.modes) << c.text;
    if (std::string(c.text).find("bogus") != std::string::npos) {
      EXPECT_EQ(count("WLS-3G: VPN control: unknown command: bogus"), 1u);
    }
  }
  // Run once more since the loop cleared the log; a command without a tunnel is an incomplete
  // pair.
  receive(listed, "VPN start");
  EXPECT_EQ(count("WLS-3G: VPN control: unexpected number of commands."), 1u);
}

TEST_F(SmsService, TriggerRecordsLockingAndDisabling) {
  // A record without "e" disables; a locked trigger keeps its mode.
  open({{"wls-sms-trig-reboot", "m=0;t=Reboot"},
        {"wls-sms-trig-querystat", "e=1;m=1;t=Query status"},
        {"wls-sms-trig-vpnctl", "e=1;m=0;t=VPN"}});
  service_->set_default_policy(true);
  EXPECT_FALSE(service_->get_trigger("reboot")->enabled);
  // No record was given for modeppp, so it keeps its defaults, unlike reboot, whose record lacks
  // e.
  EXPECT_TRUE(service_->get_trigger("modeppp")->enabled);
  EXPECT_EQ(service_->get_trigger("vpnctl")->mode, trigger::starts_with);
  EXPECT_EQ(service_->get_trigger(nullptr), nullptr);
  receive(listed, "Reboot");
  EXPECT_TRUE(host_.calls.empty());
  // Mode 1: any SMS holding the keyword answers with the status message.
  host_.temp = "23.45";
  receive(listed, "please Query status now");
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].destinations.front(), "+61412345678");
  EXPECT_EQ(out[0].text, "Host:unit-one, Uptime:" + std::to_string(zlb::os::uptime()) +
                             ", Temp:23.45, RSSI:17, Mode:Pkt, State:Down, LAN:Up (192.168.0.1)");
  service_->finalise();
  EXPECT_STREQ(zlb::configs::GetElement(*store_, "wls-sms-trig-reboot")->get(), "e=0;m=0;t=Reboot");
  EXPECT_STREQ(zlb::configs::GetElement(*store_, "wls-sms-trig-modeppp")->get(), "e=1;m=0;t=Mode packet");
}

// Each record read as the service reads it and written back: the texts a
// hand-edited or older store may hold, over-long numbers and all.
TEST_F(SmsService, TriggerAndSettingsRecordsReadBackInTheirForm) {
  struct row {
    char const* trigger;
    char const* name;
    char const* record;
    char const* written;
  };
  // The long numbers behave like a 64-bit value clamped at its ends and cut to an int for the
  // mode: 4294967297 is 2^32 + 1 and leaves 1, the largest value leaves -1 and the smallest 0. The
  // flags are tested before any cut, so 4294967296 is still on although its low 32 bits are zero.
  const row rows[] = {
      {"modeppp", "wls-sms-trig-modeppp", "e=1;m=2;t=Mode packet", "e=1;m=2;t=Mode packet"},
      {"modeppp", "wls-sms-trig-modeppp", "", "e=1;m=0;t=Mode packet"},
      {"modeppp", "wls-sms-trig-modeppp", "e=;m=;t=", "e=0;m=0;t="},
      {"modeppp", "wls-sms-trig-modeppp", "m=1", "e=0;m=1;t=Mode packet"},
      {"modeppp", "wls-sms-trig-modeppp", "e=-1;m=-1;t= key ", "e=1;m=-1;t= key "},
      // Over-long numbers: on stays on, the mode is taken as an int.
      {"modeppp", "wls-sms-trig-modeppp", "e=4294967296;m=4294967297", "e=1;m=1;t=Mode packet"},
      {"modeppp", "wls-sms-trig-modeppp", "e=99999999999999999999;m=99999999999999999999", "e=1;m=-1;t=Mode packet"},
      {"modeppp", "wls-sms-trig-modeppp", "e=-99999999999999999999;m=-99999999999999999999", "e=1;m=0;t=Mode packet"},
      {"modeppp", "wls-sms-trig-modeppp", "e= 0;m= 2x;q=5;Z", "e=0;m=2;t=Mode packet"},
      // The keyword runs to the end of the record.
      {"modeppp", "wls-sms-trig-modeppp", "e=0;e=1;t=a;m=1;b=c", "e=1;m=0;t=a;m=1;b=c"},
      {"vpnctl", "wls-sms-trig-vpnctl", "e=1;m=0;t=VPN now", "e=1;m=2;t=VPN now"},
      // The service's own settings.
      {nullptr, "wls-sms", "f=1;s=1;g=1;m=1", "f=1;s=1;g=1;m=1"},
      {nullptr, "wls-sms", "f=-1;s=4294967296;g= 2;m=x", "f=1;s=1;g=1;m=0"},
      {nullptr, "wls-sms", "f=99999999999999999999;s=-99999999999999999999;g=;m=0", "f=1;s=1;g=0;m=0"},
      // The older indications are the ports' own now: read, never written.
      {nullptr, "wls-sms", "a=1;b=2;c=3;d=4;e=5;z=1;f=1", "f=1;s=0;g=0;m=0"},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.record);
    open({{r.name, r.record}});
    if (r.trigger != nullptr) {
      ASSERT_NE(service_->get_trigger(r.trigger), nullptr);
    }
    service_->finalise();
    EXPECT_STREQ(zlb::configs::GetElement(*store_, r.name)->get(), r.written);
  }
}

TEST_F(SmsService, LongStatusGoesOutAsTwoMessages) {
  // Longer than the 16 characters that the status keeps, so "-indeed" and the dash before it do
  // not go out.
  host_.name = "a-very-long-host-name-indeed";
  // These 120 characters do not fit beside the rest within 160, so the VPN text is sent whole in a
  // second message.
  host_.vpn_text = std::string(120, 'v');
  service_->SendStatusSMS("+1");
  auto out = drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text.rfind("Host:a-very-long-host, Uptime:", 0), 0u);
  EXPECT_EQ(out[0].text.find("indeed"), std::string::npos);
  EXPECT_EQ(out[1].text, host_.vpn_text);
}

TEST_F(SmsService, ListEntriesValidateAndCompact) {
  open({{"sms-access-0", "l=x;n=;a=1;v=1"}, {"sms-access-1", "l=y;n=+5;a=1;v=1"}});
  access_entry* first = service_->access_list()[0];
  ASSERT_NE(first, nullptr);
  // A true result does not mean the entry is kept: with an empty number validate returns true and
  // clears in_use.
  EXPECT_TRUE(first->validate());
  EXPECT_FALSE(first->in_use);
  // Closes the gap, so the entry from record 1 is written to record 0. The pointer first should
  // not be relied on from here on.
  service_->finalise();
  EXPECT_EQ(service_->access_list().size(), 1);
  EXPECT_STREQ(zlb::configs::GetElement(*store_, "sms-access-0")->get(), "l=y;n=+5;a=1;v=1");
  EXPECT_STREQ(zlb::configs::GetElement(*store_, "wls-sms")->get(), "f=0;s=0;g=0;m=0");
}

TEST_F(SmsService, StatusReportsAreMatchedToTheirSender) {
  // Reference 0x2A for +61412345678.
  std::string const report = "00062A0B911614325476F8" "12303001020380" "12303001020390" "00";
  // Keyed by the module's message reference, 2A or 42 in this report. The 3 stored under it
  // further down is the serial port named in the last log line.
  std::map<int, SMSTransmitMessageReference> pending;
  service_->ForwardCDSNotification(7, "0006", pending);
  EXPECT_EQ(count("SMS unable to decode a +CDS message"), 1u);
  service_->ForwardCDSNotification(static_cast<int>(report.size()), report, pending);
  EXPECT_EQ(count("SMS received +CDS with module message reference 42 but unable to forward on the notification"), 1u);
  pending[42] = {3, 9};
  service_->ForwardCDSNotification(static_cast<int>(report.size()), report, pending);
  EXPECT_EQ(count("SMS received +CDS with module message reference 42 corresponding to invalid serial port 3"), 1u);
  // The entry is used up even though its port was not valid, so a second report with reference 42
  // would find nothing.
  EXPECT_TRUE(pending.empty());
}

}  // namespace
