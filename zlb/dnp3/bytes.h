// The byte string of the DNP3 stack and its little-endian field codecs:
// fields are appended at the back and removed from the front.
#pragma once

#include <cstdint>
#include <deque>

namespace zlb::dnp3 {

using Bytes = std::deque<unsigned char>;

void appendUINT8(Bytes& out, std::uint8_t value);
void appendUINT16(Bytes& out, std::uint16_t value);
void appendINT16(Bytes& out, std::int16_t value);
void appendUINT24(Bytes& out, std::uint32_t value);
void appendUINT32(Bytes& out, std::uint32_t value);
void appendINT32(Bytes& out, std::int32_t value);
// The low 48 bits of the value.
void appendUINT48(Bytes& out, std::uint64_t value);
// Appends a copy of `in`.
void appendBytes(Bytes& out, Bytes const& in);

// Each takes its field from the front. When fewer bytes remain than the field
// needs, nothing is removed and a plain int is thrown: 291 (8 bits), 276 (16),
// 259 (24), 240 (32), 201 (48); the signed forms throw their unsigned codes.
std::uint8_t removeUINT8(Bytes& in);
std::uint16_t removeUINT16(Bytes& in);
std::int16_t removeINT16(Bytes& in);
std::uint32_t removeUINT24(Bytes& in);
std::uint32_t removeUINT32(Bytes& in);
std::int32_t removeINT32(Bytes& in);
std::uint64_t removeUINT48(Bytes& in);

// Moves the first n bytes of `from` to the end of `to`; throws 312, moving
// nothing, when `from` holds fewer.
void moveBytes(Bytes& from, Bytes& to, unsigned n);

// Each byte as two lowercase hex digits and a blank, NUL-terminated; stops
// at the last whole byte that fits the buffer.
void hex_repr(Bytes const& bytes, char* buffer, unsigned size);

}  // namespace zlb::dnp3
