// Building and taking apart the 236-byte configuration record.
#include "zlb/configs/record.h"

#include "zlb/configs/crc-bits16.h"

#include <cstring>

namespace zlb::configs::record {

std::uint16_t checksum(const char* key, std::size_t key_length, const char* value, std::size_t value_length) {
  const auto& crc = zlb::crc::record_crc();
  std::uint16_t c = crc.calc(crc.initial(), key, key_length);
  return crc.calc(c, value, value_length);
}

void format(char* out, const char* key, std::uint16_t crc, const char* value) {
  // Same bytes as formatting "%-*s %04x %-*s" (widths 33 and 197) into the
  // record, then turning the key's trailing blanks and everything after the
  // value into zeros; the value is cut at 196 characters by byte 235.
  std::memset(out, 0, size);
  std::size_t klen = strnlen(key, max_key);
  while (klen > 0 && key[klen - 1] == ' ') --klen;
  std::memcpy(out, key, klen);
  static const char hex[] = "0123456789abcdef";
  out[key_field] = ' ';
  for (int i = 0; i < 4; ++i) out[checksum_offset + i] = hex[(crc >> (12 - 4 * i)) & 0xF];
  out[checksum_offset + 4] = ' ';
  std::memcpy(out + value_offset, value, strnlen(value, max_value));
}

bool key(const char* rec, char* out) {
  std::size_t n = strnlen(rec, key_field);
  if (n == static_cast<std::size_t>(key_field)) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, rec, n);
  out[n] = '\0';
  return true;
}

std::size_t value_length(const char* rec) { return strnlen(rec + value_offset, max_value); }

int checksum_field(const char* rec) {
  int v = 0;
  int digits = 0;
  for (int i = checksum_offset; i < checksum_offset + 4; ++i, ++digits) {
    char c = rec[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = v * 16 + d;
  }
  return digits == 0 ? -1 : v;
}

bool intact(const char* rec) {
  // Whole means byte for byte what format makes of that key and value: the
  // key without trailing blanks, zeros to byte 32, a blank, four lower-case
  // hexadecimal digits that hold, a blank, the value and zeros to the end.
  std::size_t klen = strnlen(rec, key_field);
  if (klen == static_cast<std::size_t>(key_field) || (klen > 0 && rec[klen - 1] == ' ')) return false;
  static const char zeros[size] = {};
  if (std::memcmp(rec + klen, zeros, key_field - klen) != 0) return false;
  if (rec[key_field] != ' ' || rec[checksum_offset + 4] != ' ') return false;
  unsigned field = 0;
  for (int i = checksum_offset; i < checksum_offset + 4; ++i) {
    char c = rec[i];
    if (c >= '0' && c <= '9')
      field = field * 16 + static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      field = field * 16 + static_cast<unsigned>(c - 'a' + 10);
    else
      return false;
  }
  std::size_t vlen = value_length(rec);
  if (std::memcmp(rec + value_offset + vlen, zeros, value_field - vlen) != 0) return false;
  return checksum(rec, klen, rec + value_offset, vlen) == field;
}

}  // namespace zlb::configs::record
