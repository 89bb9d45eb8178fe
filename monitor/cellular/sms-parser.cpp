// PDU decoding after 3GPP TS 23.040: addresses, service-centre time stamps
// and GSM 7-bit user data. Every field is bounds-checked against the octets
// the PDU holds; nothing past them is read.
#include "monitor/cellular/sms-parser.h"

#include <cstdio>

#include "monitor/cellular/gsm7.h"
#include "zlb/log/report.h"

namespace zt::qnv::SMS {

namespace {

// Turns the hexadecimal PDU text a module lists into message and status-report fields. Both
// parsers convert the text to octets first, then walk a position through them, checking bounds
// before they read. ParsePdu fills an RxSMS; the parts of a long message carry a reference, a
// count and a sequence, and Joined merges them into a new message. RxSMS objects live by a
// reference count that starts at one, and RxSMSMap releases one reference per message it holds.
// The small converters map store and state names to their enums and back.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unpacks septets from octets [pos, limit): from septet first up to (not
// including) septet end, or (end < 0) up to the end or the first septet 0.
std::string unpack_septets(std::vector<unsigned char> const& o, size_t pos, size_t limit, long first, long end) {
  GSM7::GSM7ToUTF8Builder b;
  size_t bits = (limit - pos) * 8;
  for (long k = first; end < 0 || k < end; ++k) {
    size_t bit = static_cast<size_t>(k) * 7;
    // A septet that would run past the last octet ends the text, which also keeps o[at + 1] below
    // inside the limit.
    if (bit + 7 > bits) break;
    size_t at = pos + bit / 8;
    unsigned shift = bit % 8;
    unsigned v = o[at] >> shift;
    // With a shift of 0 or 1 the seven bits lie in one octet; above that the rest comes from the
    // next. Septet 1 starts at bit 7, so it takes the top bit of octet 0 and, shifted left by 1,
    // the low six bits of octet 1.
    if (shift > 1) v |= static_cast<unsigned>(o[at + 1]) << (8 - shift);
    unsigned char septet = static_cast<unsigned char>(v & 0x7F);
    // In an address the padding can look like one more septet: seven characters fill 49 of 56
    // bits, and the eighth septet reads as 0. User data passes its own end, so there a 0 is kept
    // as a character.
    if (end < 0 && septet == 0) break;
    b.MapCharacter(septet);
  }
  std::string text;
  b.GetUTF8(text);
  return text;
}

// UCS2 octets (UTF-16, big-endian) as UTF-8; a surrogate without its other
// half becomes "?", an odd last octet is dropped.
std::string ucs2_text(unsigned char const* data, size_t length) {
  std::string text;
  for (size_t i = 0; i + 1 < length; i += 2) {
    unsigned unit = static_cast<unsigned>(data[i]) << 8 | data[i + 1];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < length) {
      unsigned low = static_cast<unsigned>(data[i + 2]) << 8 | data[i + 3];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The octets D8 3D DE 00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of
        // 2 moves past the low half.
        GSM7::AppendUTF8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), text);
        i += 2;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF)
      text += '?';
    else
      GSM7::AppendUTF8(unit, text);
  }
  return text;
}

// The user-data header's concatenation element, 8- or 16-bit reference:
// false when the header holds none that makes sense.
bool read_concatenation(unsigned char const* header, size_t length, int& reference, int& count, int& sequence) {
  bool found = false;
  for (size_t i = 0; i + 2 <= length;) {
    unsigned id = header[i], size = header[i + 1];
    // An element that claims more octets than remain ends the walk; one found earlier still
    // counts.
    if (i + 2 + size > length) break;
    unsigned char const* v = header + i + 2;
    if (id == 0x00 && size == 3) {
      reference = v[0];
      count = v[1];
      sequence = v[2];
      found = true;
    } else if (id == 0x08 && size == 4) {
      reference = (v[0] << 8 | v[1]) + 0x10000;  // never equal to an 8-bit one
      count = v[2];
      sequence = v[3];
      found = true;
    }
    i += 2 + size;
  }
  // A part numbered 0 or beyond the count is refused, though the outputs may already be set; the
  // caller then puts the reference back to -1.
  return found && count >= 1 && sequence >= 1 && sequence <= count;
}

// The address at pos: its text and type; pos moves past it.
bool decode_address(std::vector<unsigned char> const& o, size_t& pos, size_t limit, std::string& text, int& type) {
  if (pos + 2 > limit) return false;
  unsigned digits = o[pos];
  type = o[pos + 1];
  // The length counts digits, not octets, so an odd count is rounded up: 11 digits take 6 octets.
  size_t octets = (digits + 1) / 2;
  size_t start = pos + 2;
  if (start + octets > limit) return false;
  text.clear();
  if (((type >> 4) & 0x07) == 5) {
    text = unpack_septets(o, start, start + octets, 0, -1);
  } else {
    if (((type >> 4) & 0x07) == 1) text = "+";
    for (unsigned i = 0; i < digits; ++i) {
      unsigned char octet = o[start + i / 2];
      // The low semi-octet comes first: octet 0x21 reads as "12". The value 15 matches no branch
      // below and is dropped as filler.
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
    // Octet 0x42 gives "24"; the six octets come out as yy/mm/dd,hh:mm:ss.
    s += digit(t[i] & 0x0F);
    s += digit(t[i] >> 4);
    if (i < 5) s += seps[i];
  }
  unsigned char z = t[6];
  if (z & 0x08) {
    s += '-';
    // Bit 3 is the sign, so it is masked out of the tens digit: zone octet 0x29 gives "-12",
    // twelve quarter hours or three hours.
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
// Indexed by StatusOfMessageInMemory, so the order must follow the enum's values 0 to 4.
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
    // On a bad digit out keeps the octets converted so far, so callers must go by the result.
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<unsigned char>(h * 16 + l));
  }
  return true;
}

RxSMS::RxSMS(SmsMemory memory, unsigned index, bool read) : memory_(memory), index_(index), read_(read) {}

void RxSMS::IncrementReferenceCount() const { references_.fetch_add(1); }

void RxSMS::DecrementReferenceCount() const {
  unsigned before = references_.fetch_sub(1);
  // fetch_sub returns the count before the release, so 1 means this was the last holder. A count
  // already at 0 is one release too many, and returning there avoids a second delete.
  if (before == 0) {
    ZT_ASSERT(false);
    return;
  }
  if (before == 1) delete this;
}

// Leaves the store, index, read state and held flag alone; they do not come from the PDU.
void RxSMS::SetInformationIsNotValid() {
  valid_ = false;
  text_.clear();
  time_stamp_.clear();
  address_.clear();
  address_type_ = 0;
  part_reference_ = -1;
  part_count_ = part_sequence_ = 0;
  other_parts_.clear();
  continuation_ = false;
}

// The texts are joined in the order given, without a look at the sequence numbers, and no pointer
// in the list may be null.
RxSMS* RxSMS::Joined(std::vector<RxSMS const*> const& parts) {
  if (parts.empty()) return nullptr;
  RxSMS const& head = *parts.front();
  auto* m = new RxSMS(head.memory_, head.index_, head.HasBeenRead());
  m->address_ = head.address_;
  m->address_type_ = head.address_type_;
  m->time_stamp_ = head.time_stamp_;
  m->part_reference_ = head.part_reference_;
  m->part_count_ = head.part_count_;
  m->part_sequence_ = head.part_sequence_;
  for (RxSMS const* p : parts) {
    m->text_ += p->text_;
    if (p != &head) m->other_parts_.emplace_back(p->memory_, p->index_);
  }
  m->valid_ = true;
  return m;
}

bool RxSMS::ParsePdu(std::string const& hex) {
  // Clearing first means that an early return below leaves the message not valid; the decoded
  // values stay in locals until the checks have passed.
  SetInformationIsNotValid();
  std::vector<unsigned char> o;
  if (!HexToOctets(hex, o) || o.empty()) return false;
  size_t n = o.size();
  // The service-centre address is skipped by its length octet: a length of 7 puts the message's
  // first octet at index 8.
  size_t sca = o[0];
  if (sca + 1 >= n) return false;
  size_t pos = sca + 1;
  unsigned first = o[pos++];
  unsigned type = first & 0x03;
  if (type > 1) return false;
  const bool header = (first & 0x40) != 0;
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
    // Format 2 takes one octet, 0 has no validity period, and 1 and 3 take seven.
    size_t vp = vpf == 2 ? 1 : vpf == 0 ? 0 : 7;
    if (pos + vp > n) return false;
    pos += vp;
  }
  if (pos >= n) return false;
  unsigned udl = o[pos++];
  // The user-data header, when the first octet announces one: its length
  // octet, then its elements; the text follows it.
  size_t header_octets = 0;
  int reference = -1, count = 0, sequence = 0;
  if (header) {
    if (pos >= n) return false;
    header_octets = static_cast<size_t>(o[pos]) + 1;
    if (pos + header_octets > n) return false;
    if (!read_concatenation(&o[pos + 1], header_octets - 1, reference, count, sequence)) reference = -1;
  }
  if (alphabet == 0 || alphabet == 3) {
    // For this alphabet the length counts septets, for the others octets: 160 septets need (1120 +
    // 7) / 8 = 140 octets.
    size_t needed = (static_cast<size_t>(udl) * 7 + 7) / 8;
    if (pos + needed > n) return false;
    // The header fills whole septets, the last one padded.
    const long skipped = static_cast<long>((header_octets * 8 + 6) / 7);
    // A 6-octet header is 48 bits, so (48 + 6) / 7 = 7 septets are skipped and the text starts at
    // bit 49, counted from the header's start.
    if (skipped > static_cast<long>(udl)) return false;
    text = unpack_septets(o, pos, n, skipped, udl);
  } else {
    if (pos + udl > n || header_octets > udl) return false;
    if (alphabet == 2)
      text = ucs2_text(&o[pos + header_octets], udl - header_octets);
    else
      text.assign(o.begin() + static_cast<long>(pos + header_octets), o.begin() + static_cast<long>(pos + udl));
  }
  address_ = std::move(address);
  address_type_ = address_type;
  text_ = std::move(text);
  time_stamp_ = std::move(time_stamp);
  // A count of 1 is already a whole message, so it is not marked as a part.
  if (reference >= 0 && count > 1) {
    part_reference_ = reference;
    part_count_ = count;
    part_sequence_ = sequence;
  }
  valid_ = true;
  return true;
}

bool RxSMS::SenderIsTelephoneNumber() const {
  const int number_type = (address_type_ >> 4) & 0x07;
  // Alphanumeric (5) and the reserved type (7) are names, not numbers.
  if (number_type == 5 || number_type == 7) return false;
  size_t at = !address_.empty() && address_[0] == '+' ? 1 : 0;
  if (at == 1 && number_type != 1) return false;
  const size_t digits = address_.size() - at;
  if (digits == 0 || digits > 20) return false;
  for (; at < address_.size(); ++at)
    if (address_[at] < '0' || address_[at] > '9') return false;
  return true;
}

// Takes over the map, which must come from new, and one reference per message in it. Null becomes
// an empty map so that messages() has something to return.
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
  // The smaller of the stated length and the real one bounds the reads. A limit above 0 also
  // proves that o[0] exists.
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
  // Written after the last check, so a failed parse leaves out as it was.
  out.Set(first, reference, type, address, sc, dt, o[pos]);
  return true;
}

}  // namespace zt::qnv::SMS
