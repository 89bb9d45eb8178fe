// Little-endian field codecs of the DNP3 stack.
#include "zlb/dnp3/bytes.h"

#include <cstdio>

namespace zlb::dnp3 {

namespace {

// Writes integers as little-endian bytes at the end of a string and takes them off the front, so
// fields come out in the order they went in. The width passed to append_le or remove_le sets how
// many bytes move. A remover that finds too few bytes throws an int that depends on the width.
void append_le(Bytes& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Checks first so that a short string is left as it was.
std::uint64_t remove_le(Bytes& in, int size, int error) {
  if (in.size() < static_cast<std::size_t>(size)) throw error;
  std::uint64_t value = 0;
  // Widened before the shift, which reaches 40 bits for a six-byte field; 34 12 gives 0x1234.
  for (int i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  in.erase(in.begin(), in.begin() + size);
  return value;
}

}  // namespace

void appendUINT8(Bytes& out, std::uint8_t value) { out.push_back(value); }
void appendUINT16(Bytes& out, std::uint16_t value) { append_le(out, value, 2); }
// Goes out as two's complement: -2 is 0xFFFE, sent as FE FF, and removeINT16 casts it back.
void appendINT16(Bytes& out, std::int16_t value) { append_le(out, static_cast<std::uint16_t>(value), 2); }
// The top byte is dropped: 0x01020304 goes out as 04 03 02.
void appendUINT24(Bytes& out, std::uint32_t value) { append_le(out, value, 3); }
void appendUINT32(Bytes& out, std::uint32_t value) { append_le(out, value, 4); }
void appendINT32(Bytes& out, std::int32_t value) { append_le(out, static_cast<std::uint32_t>(value), 4); }
void appendUINT48(Bytes& out, std::uint64_t value) { append_le(out, value, 6); }
void appendBytes(Bytes& out, Bytes const& in) { out.insert(out.end(), in.begin(), in.end()); }

std::uint8_t removeUINT8(Bytes& in) { return static_cast<std::uint8_t>(remove_le(in, 1, 291)); }
std::uint16_t removeUINT16(Bytes& in) { return static_cast<std::uint16_t>(remove_le(in, 2, 276)); }
std::int16_t removeINT16(Bytes& in) { return static_cast<std::int16_t>(remove_le(in, 2, 276)); }
std::uint32_t removeUINT24(Bytes& in) { return static_cast<std::uint32_t>(remove_le(in, 3, 259)); }
std::uint32_t removeUINT32(Bytes& in) { return static_cast<std::uint32_t>(remove_le(in, 4, 240)); }
std::int32_t removeINT32(Bytes& in) { return static_cast<std::int32_t>(remove_le(in, 4, 240)); }
std::uint64_t removeUINT48(Bytes& in) { return remove_le(in, 6, 201); }

void moveBytes(Bytes& from, Bytes& to, unsigned n) {
  // Checked before either string changes, so a throw moves nothing.
  if (from.size() < n) throw 312;
  to.insert(to.end(), from.begin(), from.begin() + n);
  from.erase(from.begin(), from.begin() + n);
}

void hex_repr(Bytes const& bytes, char* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) return;
  unsigned at = 0;
  for (unsigned char b : bytes) {
    // Each byte takes three characters and the end needs a zero: size 7 holds two bytes, size 6
    // only one.
    if (at + 3 >= size) break;
    std::snprintf(buffer + at, 4, "%02x ", b);
    at += 3;
  }
  // Ends the text even when no byte was printed.
  buffer[at] = '\0';
}

}  // namespace zlb::dnp3
