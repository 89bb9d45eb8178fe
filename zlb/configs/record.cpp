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
  char k[key_field];
  if (!key(rec, k)) return false;
  int field = checksum_field(rec);
  if (field < 0) return false;
  std::size_t vlen = value_length(rec);
  if (checksum(k, std::strlen(k), rec + value_offset, vlen) != static_cast<std::uint16_t>(field)) return false;
  // Whole means byte for byte what the writer makes of that key and value.
  char value[value_field];
  std::memcpy(value, rec + value_offset, vlen);
  value[vlen] = '\0';
  char again[size];
  format(again, k, static_cast<std::uint16_t>(field), value);
  return std::memcmp(again, rec, size) == 0;
}

}  // namespace zlb::configs::record
