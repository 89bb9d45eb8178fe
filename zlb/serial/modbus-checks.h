// The check values of Modbus serial frames: the CRC-16 of an RTU frame
// (polynomial 0xA001 bit-reversed, initial value 0xFFFF), from the two
// 256-byte tables of the Modbus serial line recommendation, and the LRC of
// an ASCII frame.
#pragma once

#include <cstdint>

namespace zlb::serial::filter::modbus {

// The table-driven CRC: its high byte is the one sent first (the CRC's
// low-order byte), its low byte the one sent second.
std::uint16_t compute_crc(unsigned char const* bytes, int count);
// The two's complement of the 8-bit sum of the bytes.
unsigned char compute_lrc(unsigned char const* bytes, int count);

}  // namespace zlb::serial::filter::modbus
