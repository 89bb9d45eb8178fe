// Received PDUs, status reports and the GSM 7-bit alphabet, bytes in and
// text out.
#include "monitor/cellular/sms-parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/cellular/gsm7.h"

namespace {

using namespace zt::qnv;

// Parses and returns the message's fields as "address|stamp|text", or "!"
// when refused.
std::string parse(std::string const& hex) {
  auto* m = new SMS::RxSMS(SMS::SMS_MEMORY_SM, 1, false);
  std::string r = m->ParsePdu(hex) ? m->GetAddress() + "|" + m->GetTimeStamp() + "|" + m->GetText() : "!";
  EXPECT_EQ(r != "!", m->IsInformationValid());
  m->DecrementReferenceCount();
  return r;
}

struct pdu_case {
  char const* what;
  char const* hex;
  char const* expected;
};

pdu_case const pdu_cases[] = {
    // Deliver, no service centre, +61412345678, 3 March 2021 10:20:30 +2 h, "Hi".
    {"deliver", "00040B911614325476F8000012303001020380" "02C834", "+61412345678|21/03/03,10:20:30+08|Hi"},
    // The same with a service-centre address in front.
    {"with service centre", "07911326040000F0040B911614325476F8000012303001020380" "02C834",
     "+61412345678|21/03/03,10:20:30+08|Hi"},
    // National number (type 0x81), an odd count of digits and its filler.
    {"national", "000405811032F4000012303001020380" "02C834", "01234|21/03/03,10:20:30+08|Hi"},
    // Alphanumeric sender "Ops" (type 0xD0).
    {"alphanumeric", "000406D04FF81C000012303001020380" "02C834", "Ops|21/03/03,10:20:30+08|Hi"},
    // Zone octet with bit 3 set: five hours west (20 quarter hours).
    {"zone west", "00040B911614325476F800001230300102030A" "02C834", "+61412345678|21/03/03,10:20:30-20|Hi"},
    // Digits *, #, a, b, c in an address of another type of number.
    {"keypad digits", "000405A1BADCFE000012303001020380" "02C834", "*#abc|21/03/03,10:20:30+08|Hi"},
    // UCS2 (coding 0x08) decoded to UTF-8.
    {"ucs2", "00040B911614325476F800081230300102038004" "00480069", "+61412345678|21/03/03,10:20:30+08|Hi"},
    // Made by python3-gammu (EncodePDU, Deliver): UCS2 with a letter, the
    // euro sign and a character beyond the first plane (a surrogate pair).
    {"ucs2 by gammu", "0181000B911614325476F8000812303001020300" "1200430061006600E9002020AC0020D83DDE00",
     "+61412345678|21/03/03,10:20:30+00|Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    // A surrogate without its other half, and an odd last octet.
    {"ucs2 lone surrogate", "00040B911614325476F800081230300102038005" "D83D004100", "+61412345678|21/03/03,10:20:30+08|?A"},
    // The parts of a concatenated "Query status" made by gammu: the header
    // (05 00 03 7A 02 0n) is skipped by its length, in septets and in UCS2.
    {"gsm7 part", "0181400B911614325476F80000123030010203000D0500037A0201A2F5B23C0F02",
     "+61412345678|21/03/03,10:20:30+00|Query "},
    {"gsm7 part two", "0181400B911614325476F80000123030010203000D0500037A0202E6F430BD3E07",
     "+61412345678|21/03/03,10:20:30+00|status"},
    {"ucs2 part", "0181400B911614325476F8000812303001020300120500037A0201005100750065007200790020",
     "+61412345678|21/03/03,10:20:30+00|Query "},
    {"16-bit reference part", "0181400B911614325476F80000123030010203000E06080412340202737A985E9F03",
     "+61412345678|21/03/03,10:20:30+00|status"},
    // A header longer than the user data, or past the PDU's end: refused.
    {"header beyond user data", "0181400B911614325476F80008123030010203000205000300", "!"},
    {"header past the end", "0181400B911614325476F800001230300102030009FF0003", "!"},
    // A stored SUBMIT with a relative validity period: no time stamp.
    {"submit", "0011000B911614325476F80000AA02C834", "+61412345678||Hi"},
    // Refused: odd length, not hex, types 2 and 3, truncated address, time
    // stamp, length and user data.
    {"odd length", "00040B911614325476F8000012303001020380" "02C83", "!"},
    {"not hex", "00040B911614325476F8000012303001020380" "02C8ZZ", "!"},
    {"type 2", "00060B911614325476F8000012303001020380" "02C834", "!"},
    {"type 3", "00070B911614325476F8000012303001020380" "02C834", "!"},
    {"short address", "00040B9116143254", "!"},
    {"short stamp", "00040B911614325476F80000123030", "!"},
    {"no length", "00040B911614325476F8000012303001020380", "!"},
    {"short user data", "00040B911614325476F8000012303001020380" "05C834", "!"},
    {"service centre only", "0791132604000000", "!"},
    {"empty", "", "!"},
};

TEST(RxSmsParsePdu, DecodesAndRefuses) {
  for (pdu_case const& c : pdu_cases) EXPECT_EQ(parse(c.hex), c.expected) << c.what;
}

// The concatenation element of each part, and what a sender is.
TEST(RxSmsParsePdu, PartsAndSenders) {
  struct {
    char const* what;
    char const* hex;
    int reference, count, sequence;
    bool number;
  } const cases[] = {
      {"8-bit reference", "0181400B911614325476F80000123030010203000D0500037A0202E6F430BD3E07", 0x7A, 2, 2, true},
      {"16-bit reference", "0181400B911614325476F80000123030010203000E06080412340202737A985E9F03", 0x11234, 2, 2,
       true},
      // Another element before the concatenation one (a port address).
      {"after another element", "0040" "0B911614325476F8" "0000" "12303001020380" "0F" "0B" "050400000000" "0003070201"
       "D001", 7, 2, 1, true},
      {"one part only", "0040" "0B911614325476F8" "0000" "12303001020380" "08" "050003070101" "D0", -1, 0, 0, true},
      {"sequence beyond count", "0040" "0B911614325476F8" "0000" "12303001020380" "08" "050003070203" "D0", -1, 0, 0,
       true},
      {"no header", "00040B911614325476F8000012303001020380" "02C834", -1, 0, 0, true},
      {"national number", "0181000A81402143658700001230300102030002C834", -1, 0, 0, true},
      {"alphanumeric name", "01810006D04FF81C00001230300102030002C834", -1, 0, 0, false},
      {"keypad digits", "000405A1BADCFE000012303001020380" "02C834", -1, 0, 0, false},
  };
  for (auto const& c : cases) {
    auto* m = new SMS::RxSMS(SMS::SMS_MEMORY_SM, 1, false);
    ASSERT_TRUE(m->ParsePdu(c.hex)) << c.what;
    EXPECT_EQ(m->IsPart(), c.reference >= 0) << c.what;
    EXPECT_EQ(m->PartReference(), c.reference) << c.what;
    EXPECT_EQ(m->PartCount(), c.count) << c.what;
    EXPECT_EQ(m->PartSequence(), c.sequence) << c.what;
    EXPECT_EQ(m->SenderIsTelephoneNumber(), c.number) << c.what;
    m->DecrementReferenceCount();
  }
}

// The alphanumeric sender that reads like a listed number: "+61412345678"
// as twelve GSM 7-bit characters (type 0xD0) is a name.
TEST(RxSmsParsePdu, ANameThatLooksLikeANumberIsNoTelephoneNumber) {
  auto* m = new SMS::RxSMS(SMS::SMS_MEMORY_SM, 1, false);
  ASSERT_TRUE(m->ParsePdu("000415D02B5B8C1693CD6835DB0D07" "0000" "12303001020380" "02C834"));
  EXPECT_EQ(m->GetAddress(), "+61412345678");
  EXPECT_EQ(m->GetAddressType(), 0xD0);
  EXPECT_FALSE(m->SenderIsTelephoneNumber());
  m->DecrementReferenceCount();
}

TEST(RxSmsJoined, TheTextsInOrderUnderTheFirstPart) {
  auto part = [](unsigned index, char const* hex) {
    auto* m = new SMS::RxSMS(SMS::SMS_MEMORY_SM, index, index == 4);
    EXPECT_TRUE(m->ParsePdu(hex));
    return m;
  };
  SMS::RxSMS* one = part(4, "0181400B911614325476F8000812303001020300120500037A0201005100750065007200790020");
  SMS::RxSMS* two = part(9, "0181400B911614325476F8000812303001020300120500037A0202007300740061007400750073");
  SMS::RxSMS* whole = SMS::RxSMS::Joined({one, two});
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->GetText(), "Query status");
  EXPECT_EQ(whole->GetIndex(), 4u);
  EXPECT_TRUE(whole->HasBeenRead());
  EXPECT_EQ(whole->GetAddress(), "+61412345678");
  EXPECT_TRUE(whole->IsInformationValid());
  ASSERT_EQ(whole->OtherParts().size(), 1u);
  EXPECT_EQ(whole->OtherParts()[0].second, 9u);
  for (auto* m : {one, two, whole}) m->DecrementReferenceCount();
  EXPECT_EQ(SMS::RxSMS::Joined({}), nullptr);
}

// A second parse of a bad PDU clears what the first one found.
TEST(RxSmsParsePdu, FailureClearsEarlierInformation) {
  auto* m = new SMS::RxSMS(SMS::SMS_MEMORY_ME, 7, true);
  ASSERT_TRUE(m->ParsePdu("00040B911614325476F8000012303001020380" "02C834"));
  EXPECT_FALSE(m->ParsePdu("0006"));
  EXPECT_FALSE(m->IsInformationValid());
  EXPECT_EQ(m->GetText(), "");
  EXPECT_EQ(m->GetAddress(), "");
  EXPECT_TRUE(m->HasBeenRead());
  EXPECT_FALSE(m->MarkAsRead());
  m->DecrementReferenceCount();
}

TEST(RxSmsMap, ReleasesItsReferences) {
  auto* m = new SMS::RxSMS(SMS::SMS_MEMORY_SM, 3, false);
  m->IncrementReferenceCount();
  {
    SMS::RxSMSMap map(new SMS::RxSMSMap::map_type{{3, m}});
    EXPECT_EQ(map.messages().size(), 1u);
  }
  // Still ours: the map took only its own reference away.
  EXPECT_TRUE(m->MarkAsRead());
  m->DecrementReferenceCount();
}

TEST(SmsNames, StoresAndStates) {
  EXPECT_EQ(SMS::ConvertSmsMemory("SM"), SMS::SMS_MEMORY_SM);
  EXPECT_EQ(SMS::ConvertSmsMemory("ME"), SMS::SMS_MEMORY_ME);
  EXPECT_EQ(SMS::ConvertSmsMemory("sm"), SMS::SMS_MEMORY_NONE);
  EXPECT_STREQ(SMS::SmsMemoryStr(static_cast<SMS::SmsMemory>(5)), "Unknown");
  SMS::SmsMemory m = SMS::SMS_MEMORY_NONE;
  EXPECT_TRUE(SMS::ConvertSmsMemory(2, m));
  EXPECT_EQ(m, SMS::SMS_MEMORY_ME);
  EXPECT_FALSE(SMS::ConvertSmsMemory(3, m));
  SMS::StatusOfMessageInMemory s = SMS::ALL_MESSAGES;
  EXPECT_TRUE(SMS::ConvertStatusOfMessageInMemory("REC READ", s));
  EXPECT_EQ(s, SMS::REC_READ);
  EXPECT_FALSE(SMS::ConvertStatusOfMessageInMemory("rec read", s));
  EXPECT_STREQ(SMS::StatusOfMessageInMemoryStr(SMS::STO_SENT), "STO SENT");
  EXPECT_STREQ(SMS::StatusOfMessageInMemoryStr(static_cast<SMS::StatusOfMessageInMemory>(9)), "UNKNOWN");
}

// Status report: reference 0x2A for +61412345678, both stamps, status 0.
std::string const report = "00062A0B911614325476F8" "12303001020380" "12303001020390" "00";

TEST(SmsStatusReport, DecodesItsFields) {
  SMS::SMSStatusReport r;
  ASSERT_TRUE(SMS::ParseSMSStatusReport(static_cast<int>(report.size()), report, r));
  EXPECT_EQ(r.first_octet, 6);
  EXPECT_EQ(r.message_reference, 42);
  EXPECT_EQ(r.address_type, 0x91);
  EXPECT_EQ(r.address, "+61412345678");
  EXPECT_EQ(r.time_stamp, "21/03/03,10:20:30+08");
  EXPECT_EQ(r.discharge_time, "21/03/03,10:20:30+09");
  EXPECT_EQ(r.status, 0);
}

TEST(SmsStatusReport, RefusesShortOddAndNonHex) {
  SMS::SMSStatusReport r;
  std::string shorter = report.substr(0, report.size() - 2);
  EXPECT_FALSE(SMS::ParseSMSStatusReport(static_cast<int>(shorter.size()), shorter, r));
  // The length given bounds the report even when the line is longer.
  EXPECT_FALSE(SMS::ParseSMSStatusReport(static_cast<int>(report.size()) - 2, report, r));
  EXPECT_FALSE(SMS::ParseSMSStatusReport(static_cast<int>(report.size()) - 1, report.substr(1), r));
  std::string bad = report;
  bad[10] = 'G';
  EXPECT_FALSE(SMS::ParseSMSStatusReport(static_cast<int>(bad.size()), bad, r));
  EXPECT_FALSE(SMS::ParseSMSStatusReport(0, "", r));
  EXPECT_EQ(r.message_reference, 0);
}

std::string decode(std::vector<unsigned char> const& septets) {
  GSM7::GSM7ToUTF8Builder b;
  for (unsigned char s : septets) b.MapCharacter(s);
  std::string out;
  b.GetUTF8(out);
  return out;
}

TEST(Gsm7, SeptetsToUtf8) {
  EXPECT_EQ(decode({0x1B, 0x65}), "\xE2\x82\xAC");
  EXPECT_EQ(decode({0x41, 0x1B}), "A?");
  EXPECT_EQ(decode({0x1B, 0x41}), "?");
  EXPECT_EQ(decode({0x09}), "\xC3\xA7");
  EXPECT_EQ(decode({0x00, 0x01, 0x10, 0x7F}), "@\xC2\xA3\xCE\x94\xC3\xA0");
  EXPECT_EQ(decode({0x1B, 0x3C, 0x1B, 0x3E, 0x1B, 0x2F, 0x1B, 0x0A}), "[]\\\x0C");
}

struct encode_case {
  char const* what;
  std::string utf8;
  std::vector<unsigned char> septets;
  bool all;
};

TEST(Gsm7, Utf8ToSeptets) {
  encode_case const cases[] = {
      {"capital c cedilla", "\xC3\x87", {0x3F}, false},
      {"small c cedilla", "\xC3\xA7", {0x09}, true},
      {"bracket", "[", {0x1B, 0x3C}, true},
      {"euro and line ends", "\xE2\x82\xAC\r\n", {0x1B, 0x65, 0x0D, 0x0A}, true},
      {"invalid sequence", "A\xFF" "B", {0x41, 0x3F, 0x42}, true},
      {"stops at nul", std::string("A\0B", 3), {0x41}, true},
      {"emoji", "\xF0\x9F\x98\x80", {0x3F}, false},
  };
  for (encode_case const& c : cases) {
    std::vector<unsigned char> out{0x55};
    EXPECT_EQ(GSM7::MapUTF8ToGSM7("SMS", c.utf8, out), c.all) << c.what;
    EXPECT_EQ(out, c.septets) << c.what;
  }
}

// Every character of both tables comes back as itself.
TEST(Gsm7, RoundTripsBothTables) {
  for (unsigned s = 0; s < 128; ++s) {
    if (s == 0x1B) continue;
    std::string text = decode({static_cast<unsigned char>(s)});
    std::vector<unsigned char> out;
    EXPECT_TRUE(GSM7::MapUTF8ToGSM7("SMS", text, out)) << s;
    if (s != 0) {
      EXPECT_EQ(out, std::vector<unsigned char>{static_cast<unsigned char>(s)}) << s;
    }
  }
}

}  // namespace
