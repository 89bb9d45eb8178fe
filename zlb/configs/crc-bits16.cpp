// The 16-bit CRC table and the shared record-checksum instance.
#include "zlb/configs/crc-bits16.h"

namespace zlb::crc {

bits16::bits16(std::uint16_t initial, std::uint16_t polynomial) : initial_(initial) {
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t v = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) v = static_cast<std::uint16_t>((v & 1) ? (v >> 1) ^ polynomial : v >> 1);
    table_[i] = v;
  }
}

std::uint16_t bits16::calc(std::uint16_t crc, const char* data, std::size_t length) const {
  for (std::size_t i = 0; i < length; ++i) crc = calc(crc, static_cast<unsigned char>(data[i]));
  return crc;
}

const bits16& record_crc() {
  static const bits16 instance(0xFFFF, 0x8408);
  return instance;
}

}  // namespace zlb::crc
