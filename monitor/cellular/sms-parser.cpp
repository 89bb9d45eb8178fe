// PDU decoding after 3GPP TS 23.040: addresses, service-centre time stamps
// and GSM 7-bit user data. Every field is bounds-checked against the octets
// the PDU holds; nothing past them is read.
#include "monitor/cellular/sms-parser.h"

#include <cstdio>

#include "monitor/cellular/gsm7.h"
#include "zlb/log/report.h"

namespace zt::qnv::SMS {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unpacks septets from octets [pos, limit): count of them, or (count < 0)
// up to the end or the first septet 0.
std::string unpack_septets(std::vector<unsigned char> const& o, size_t pos, size_t limit, long count) {
  GSM7::GSM7ToUTF8Builder b;
  size_t bits = (limit - pos) * 8;
  for (long k = 0; count < 0 || k < count; ++k) {
    size_t bit = static_cast<size_t>(k) * 7;
    if (bit + 7 > bits) break;
    size_t at = pos + bit / 8;
    unsigned shift = bit % 8;
    unsigned v = o[at] >> shift;
    if (shift > 1) v |= static_cast<unsigned>(o[at + 1]) << (8 - shift);
    unsigned char septet = static_cast<unsigned char>(v & 0x7F);
    if (count < 0 && septet == 0) break;
    b.MapCharacter(septet);
  }
  std::string text;
  b.GetUTF8(text);
  return text;
}

// The address at pos: its text and type; pos moves past it.
bool decode_address(std::vector<unsigned char> const& o, size_t& pos, size_t limit, std::string& text, int& type) {
  if (pos + 2 > limit) return false;
  unsigned digits = o[pos];
  type = o[pos + 1];
  size_t octets = (digits + 1) / 2;
  size_t start = pos + 2;
  if (start + octets > limit) return false;
  text.clear();
  if (((type >> 4) & 0x07) == 5) {
    text = unpack_septets(o, start, start + octets, -1);
  } else {
    if (((type >> 4) & 0x07) == 1) text = "+";
    for (unsigned i = 0; i < digits; ++i) {
      unsigned char octet = o[start + i / 2];
      unsigned d = (i % 2 == 0) ? (octet & 0x0F) : (octet >> 4);
      if (d <= 9)
        text += static_cast<char>('0' + d);
      else if (d == 10)
        text += '*';
      else if (d == 11)
        text += '#';
      else if (d <= 14)
        text += static_cast<char>('a' + (d - 12));
    }
  }
  pos = start + octets;
  return true;
}

// A 7-octet time stamp, each semi-octet low first. A zone octet with bit 3
// set is a zone west of Greenwich: "-" and its quarter hours.
std::string stamp(unsigned char const* t, bool hex) {
  auto digit = [hex](unsigned v) {
    if (hex) return "0123456789abcdef"[v & 0x0F];
    return static_cast<char>('0' + v);
  };
  std::string s;
  char const* seps = "//,::";
  for (int i = 0; i < 6; ++i) {
    s += digit(t[i] & 0x0F);
    s += digit(t[i] >> 4);
    if (i < 5) s += seps[i];
  }
  unsigned char z = t[6];
  if (z & 0x08) {
    s += '-';
    s += digit(z & 0x07);
  } else {
    s += '+';
    s += digit(z & 0x0F);
  }
  s += digit(z >> 4);
  return s;
}

}  // namespace

char const* SmsMemoryStr(SmsMemory m) {
  switch (m) {
    case SMS_MEMORY_SM:
      return "SM";
    case SMS_MEMORY_ME:
      return "ME";
    default:
      return "Unknown";
  }
}

SmsMemory ConvertSmsMemory(std::string const& text) {
  if (text == "SM") return SMS_MEMORY_SM;
  if (text == "ME") return SMS_MEMORY_ME;
  return SMS_MEMORY_NONE;
}

bool ConvertSmsMemory(int value, SmsMemory& out) {
  if (value < 0 || value > 2) return false;
  out = static_cast<SmsMemory>(value);
  return true;
}

namespace {
char const* const status_texts[] = {"REC UNREAD", "REC READ", "STO UNSENT", "STO SENT", "ALL"};
}

char const* StatusOfMessageInMemoryStr(StatusOfMessageInMemory s) {
  if (s < 0 || s > 4) return "UNKNOWN";
  return status_texts[s];
}

bool ConvertStatusOfMessageInMemory(std::string const& text, StatusOfMessageInMemory& out) {
  for (int i = 0; i < 5; ++i) {
    if (text == status_texts[i]) {
      out = static_cast<StatusOfMessageInMemory>(i);
      return true;
    }
  }
  return false;
}

bool HexToOctets(std::string const& hex, std::vector<unsigned char>& out) {
  out.clear();
  if (hex.size() % 2 != 0) return false;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int h = hex_digit(hex[i]), l = hex_digit(hex[i + 1]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<unsigned char>(h * 16 + l));
  }
  return true;
}

RxSMS::RxSMS(SmsMemory memory, unsigned index, bool read) : memory_(memory), index_(index), read_(read) {}

void RxSMS::IncrementReferenceCount() const { references_.fetch_add(1); }

void RxSMS::DecrementReferenceCount() const {
  unsigned before = references_.fetch_sub(1);
  if (before == 0) {
    ZT_ASSERT(false);
    return;
  }
  if (before == 1) delete this;
}

void RxSMS::SetInformationIsNotValid() {
  valid_ = false;
  text_.clear();
  time_stamp_.clear();
  address_.clear();
}

bool RxSMS::ParsePdu(std::string const& hex) {
  SetInformationIsNotValid();
  std::vector<unsigned char> o;
  if (!HexToOctets(hex, o) || o.empty()) return false;
  size_t n = o.size();
  size_t sca = o[0];
  if (sca + 1 >= n) return false;
  size_t pos = sca + 1;
  unsigned first = o[pos++];
  unsigned type = first & 0x03;
  if (type > 1) return false;
  if (type == 1) {
    if (pos >= n) return false;
    ++pos;  // message reference
  }
  std::string address, text, time_stamp;
  int address_type = 0;
  if (!decode_address(o, pos, n, address, address_type)) return false;
  if (pos + 2 > n) return false;
  unsigned dcs = o[pos + 1];
  pos += 2;
  unsigned alphabet = (dcs >> 2) & 0x03;
  if (type == 0) {
    if (pos + 7 > n) return false;
    time_stamp = stamp(&o[pos], false);
    pos += 7;
  } else {
    unsigned vpf = (first >> 3) & 0x03;
    size_t vp = vpf == 2 ? 1 : vpf == 0 ? 0 : 7;
    if (pos + vp > n) return false;
    pos += vp;
  }
  if (pos >= n) return false;
  unsigned udl = o[pos++];
  if (alphabet == 0 || alphabet == 3) {
    size_t needed = (static_cast<size_t>(udl) * 7 + 7) / 8;
    if (pos + needed > n) return false;
    text = unpack_septets(o, pos, n, udl);
  } else {
    if (pos + udl > n) return false;
    text.assign(o.begin() + static_cast<long>(pos), o.end());
  }
  address_ = std::move(address);
  text_ = std::move(text);
  time_stamp_ = std::move(time_stamp);
  valid_ = true;
  return true;
}

RxSMSMap::RxSMSMap(map_type* messages) : messages_(messages) {
  if (!ZT_ASSERT(messages_ != nullptr)) messages_ = new map_type;
}

RxSMSMap::~RxSMSMap() {
  for (auto& [index, message] : *messages_)
    if (message) message->DecrementReferenceCount();
  delete messages_;
}

void SMSStatusReport::Set(int first, int reference, int type, std::string const& recipient, std::string const& stamp_,
                          std::string const& discharge, int st) {
  first_octet = first;
  message_reference = reference;
  address_type = type;
  address = recipient;
  time_stamp = stamp_;
  discharge_time = discharge;
  status = st;
}

bool ParseSMSStatusReport(int length, std::string const& hex, SMSStatusReport& out) {
  std::vector<unsigned char> o;
  if (length < 0 || !HexToOctets(hex, o)) return false;
  size_t limit = (static_cast<size_t>(length) + 1) / 2;
  if (limit > o.size()) limit = o.size();
  if (limit == 0) return false;
  size_t pos = static_cast<size_t>(o[0]) + 1;
  if (pos + 2 > limit) return false;
  int first = o[pos], reference = o[pos + 1];
  pos += 2;
  std::string address;
  int type = 0;
  if (!decode_address(o, pos, limit, address, type)) return false;
  if (pos + 14 > limit) return false;
  std::string sc = stamp(&o[pos], true), dt = stamp(&o[pos + 7], true);
  pos += 14;
  if (pos >= limit) return false;
  out.Set(first, reference, type, address, sc, dt, o[pos]);
  return true;
}

}  // namespace zt::qnv::SMS
