// The 16-bit CRC table and the shared record-checksum instance.
#include "zlb/configs/crc-bits16.h"

namespace zlb::crc {

bits16::bits16(std::uint16_t initial, std::uint16_t polynomial) : initial_(initial) {
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t v = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) v = static_cast<std::uint16_t>((v & 1) ? (v >> 1) ^ polynomial : v >> 1);
    table_[i] = v;
  }
  for (unsigned i = 0; i < 256; ++i) {
    slices_[0][i] = table_[i];
    for (int k = 1; k < 8; ++k)
      slices_[k][i] = static_cast<std::uint16_t>((slices_[k - 1][i] >> 8) ^ table_[slices_[k - 1][i] & 0xFF]);
  }
}

std::uint16_t bits16::calc(std::uint16_t crc, const char* data, std::size_t length) const {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  for (; length >= 8; length -= 8, p += 8) {
    // The register goes into the first two bytes; each byte then passes
    // through the table of the bytes that follow it.
    unsigned b0 = p[0] ^ (crc & 0xFF), b1 = p[1] ^ (crc >> 8);
    crc = static_cast<std::uint16_t>(slices_[7][b0] ^ slices_[6][b1] ^ slices_[5][p[2]] ^ slices_[4][p[3]] ^
                                     slices_[3][p[4]] ^ slices_[2][p[5]] ^ slices_[1][p[6]] ^ slices_[0][p[7]]);
  }
  for (; length > 0; --length) crc = calc(crc, *p++);
  return crc;
}

const bits16& record_crc() {
  static const bits16 instance(0xFFFF, 0x8408);
  return instance;
}

}  // namespace zlb::crc
