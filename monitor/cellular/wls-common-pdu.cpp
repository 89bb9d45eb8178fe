// The SMS service's text helpers that the status-port driver shares:
// destinations, the SMS-SUBMIT PDU, the text filter.
#include <cctype>
#include <cstdio>
#include <vector>

#include "monitor/cellular/gsm7.h"
#include "monitor/cellular/wls-common.h"
#include "zlb/log/report.h"

namespace zt::qnv::WlsCommon::SMS {

// Converts character set names and numbers to the enum, collects checked destinations on a
// TxMessage, packs a text into a hex SMS-SUBMIT and strips control characters from texts and
// senders. The functions keep no state between calls beyond the TxMessage they fill. BuildSMSPdu
// encodes whatever number it is given, so the digits-only rule holds only for numbers that came
// through add_destination.
char const* SmsCharacterSetStr(SmsCharacterSet set) {
  switch (set) {
    case SMS_CHARSET_UTF8:
      return "UTF-8";
    case SMS_CHARSET_IRA:
      return "IRA";
  }
  return "UNKNOWN";
}

bool ValidateSmsCharacterSet(int value) { return value == 0 || value == 1; }

bool ConvertSmsCharacterSet(std::string const& text, SmsCharacterSet& out) {
  if (text == "UTF-8") {
    out = SMS_CHARSET_UTF8;
    return true;
  }
  if (text == "IRA") {
    out = SMS_CHARSET_IRA;
    return true;
  }
  return false;
}

bool ConvertSmsCharacterSet(int value, SmsCharacterSet& out) {
  // The cast comes after the range check, so out never takes a value outside 0 and 1 and keeps its
  // old one on failure.
  if (!ValidateSmsCharacterSet(value)) return false;
  out = static_cast<SmsCharacterSet>(value);
  return true;
}

bool TxMessage::add_destination(std::string const& number) {
  size_t start = 0;
  while (start < number.size() && std::isspace(static_cast<unsigned char>(number[start]))) ++start;
  size_t i = start;
  if (i < number.size() && number[i] == '+') ++i;
  size_t digits = i;
  while (i < number.size() && number[i] >= '0' && number[i] <= '9') ++i;
  // The first test refuses an empty text and a lone plus, the second anything after the digits,
  // even a blank: "1234 " fails while "  1234" is kept as "1234".
  if (i == digits || i != number.size()) return false;
  destinations.push_back(number.substr(start));
  return true;
}

void TxMessage::SetMetaData(bool status_report, int validity, int port, int ref) {
  status_report_request = status_report;
  validity_period = validity;
  serial_port = port;
  reference = ref;
}

namespace {

void hex_octet(std::string& out, unsigned v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", v & 0xFF);
  out += b;
}

char semi_octet(char c) {
  if (std::isxdigit(static_cast<unsigned char>(c))) return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return 'F';
}

}  // namespace

void BuildSMSPdu(std::string const& number, std::string const& text, bool status_report_request,
                 int validity_period, std::string& pdu, unsigned& length) {
  pdu = "00";
  unsigned first = 0x01;
  if (status_report_request) first |= 0x20;
  // A negative validity leaves this bit clear, and the octet itself is left out further down; the
  // two tests must agree or the later fields shift.
  if (validity_period >= 0) first |= 0x10;
  hex_octet(pdu, first);
  pdu += "00";
  if (!number.empty()) {
    std::string digits = number;
    if (digits[0] == '+') {
      digits.erase(0, 1);
      // Counts digits, not octets, and without the plus: +123 gives 03, then 91.
      hex_octet(pdu, static_cast<unsigned>(digits.size()));
      pdu += "91";
    } else {
      hex_octet(pdu, static_cast<unsigned>(digits.size()));
      pdu += "81";
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
      if (i + 1 < digits.size()) {
        pdu += semi_octet(digits[i + 1]);
        pdu += semi_octet(digits[i]);
      } else {
        pdu += 'F';
        pdu += semi_octet(digits[i]);
      }
    }
  }
  // Protocol identifier and data coding (GSM 7-bit), then the validity
  // period, in the order of the SUBMIT's fields.
  pdu += "0000";
  if (validity_period >= 0) {
    if (validity_period < 256) {
      hex_octet(pdu, static_cast<unsigned>(validity_period));
    } else {
      ZT_ASSERT(false);
      pdu += "FF";
    }
  }
  std::vector<unsigned char> septets;
  GSM7::MapUTF8ToGSM7("SMS", text, septets);
  if (septets.size() > 160) {
    // An escape and its character travel together: a pair that would
    // start at septet 159 is left out whole.
    size_t cut = 0;
    // septets holds more than 160 here, so the index stays in range. With 159 letters and a euro
    // sign, cut stops at 159 because 159 + 2 passes 160.
    while (cut < 160) {
      size_t step = septets[cut] == 0x1B ? 2 : 1;
      if (cut + step > 160) break;
      cut += step;
    }
    septets.resize(cut);
  }
  hex_octet(pdu, static_cast<unsigned>(septets.size()));
  unsigned acc = 0, bits = 0;
  for (unsigned char s : septets) {
    // Septets fill octets from the low bit up: H (48) and i (69) make 34C8, which goes out as C8
    // and then the leftover 34.
    acc |= static_cast<unsigned>(s & 0x7F) << bits;
    bits += 7;
    while (bits >= 8) {
      hex_octet(pdu, acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) hex_octet(pdu, acc & 0xFF);
  // The leading 00 is not counted: 24 hex characters give (24 - 2) / 2 = 11.
  length = static_cast<unsigned>((pdu.size() - 2) / 2);
}

// Appends to out without clearing it. A CR is held back until the next CR, LF or kept byte shows
// whether it belongs to a CR LF or stands alone and becomes the replacement.
void FilterText(std::string const& in, SmsCharacterSet set, char const* replacement, std::string& out) {
  bool cr = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r') {
      if (cr) out += replacement;
      cr = true;
      continue;
    }
    if (c == '\n') {
      if (cr) out += '\r';
      out += '\n';
      cr = false;
      continue;
    }
    // No other control character reaches a trigger, a mail, a serial
    // client or a terminal: C0, DEL, and in UTF-8 the C1 range (C2 80-9F).
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(in[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    if (cr) {
      out += replacement;
      cr = false;
    }
    // One question mark stands for a whole multi-byte character: the lead byte writes it and the
    // continuation bytes are dropped.
    if (set == SMS_CHARSET_IRA && (c & 0x80)) {
      if ((c & 0xC0) == 0xC0) out += '?';
      continue;
    }
    out += static_cast<char>(c);
  }
  if (cr) out += replacement;
}

std::string SafeSender(std::string const& number) {
  std::string out;
  for (unsigned char c : number)
    if (c >= 0x20 && c != 0x7F && c != '"') out += static_cast<char>(c);
  return out;
}

}  // namespace zt::qnv::WlsCommon::SMS
