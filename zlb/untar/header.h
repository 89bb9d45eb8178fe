// One 512-byte header block of a ustar archive: its magic, checksum and the
// fields the extractor uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zlb::untar {

inline constexpr std::size_t block_size = 512;

struct header {
  std::string name;         // entry path as stored, prefix joined
  std::uint64_t size = 0;   // data bytes that follow the header
  char type = 0;            // '0' file, '5' directory, others not extracted
};

// The block carries "ustar" at offset 257 (POSIX and GNU archives both do).
bool has_magic(unsigned char const* block);

// The sum of all bytes, the checksum field counted as spaces, equals the
// checksum field read as octal.
bool checksum_ok(unsigned char const* block);

// Reads the fields of a block that has the magic.
header read_header(unsigned char const* block);

// Octal text as tar writes it: leading blanks, digits, then a blank or NUL.
std::uint64_t read_octal(unsigned char const* field, std::size_t width);

}  // namespace zlb::untar
