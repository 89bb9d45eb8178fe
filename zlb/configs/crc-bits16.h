// Table-driven 16-bit CRC over a reflected polynomial; the instance that
// guards every configuration record is CRC-16/MCRF4XX.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zlb::crc {

class bits16 {
 public:
  // polynomial is given reflected (0x8408 for 0x1021).
  bits16(std::uint16_t initial, std::uint16_t polynomial);

  std::uint16_t initial() const { return initial_; }
  std::uint16_t calc(std::uint16_t crc, unsigned char byte) const {
    return static_cast<std::uint16_t>(table_[(crc ^ byte) & 0xFF] ^ (crc >> 8));
  }
  // The same as calc over every byte in turn, eight bytes a step.
  std::uint16_t calc(std::uint16_t crc, const char* data, std::size_t length) const;

 private:
  std::uint16_t initial_;
  std::uint16_t table_[256];
  // slices_[k][b]: the table run over b followed by k zero bytes.
  std::uint16_t slices_[8][256];
};

// The record checksum: initial value 0xFFFF, polynomial 0x8408, no final
// exclusive-or. Built on first use and shared by every element.
const bits16& record_crc();

}  // namespace zlb::crc
