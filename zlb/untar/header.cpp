// Reading ustar header blocks.
#include "zlb/untar/header.h"

#include <cstring>

namespace zlb::untar {

namespace {
constexpr std::size_t name_at = 0, name_width = 100;
constexpr std::size_t size_at = 124, size_width = 12;
constexpr std::size_t sum_at = 148, sum_width = 8;
constexpr std::size_t type_at = 156;
constexpr std::size_t magic_at = 257;
constexpr std::size_t prefix_at = 345, prefix_width = 155;

std::string text(unsigned char const* field, std::size_t width) {
  auto p = reinterpret_cast<char const*>(field);
  return std::string(p, strnlen(p, width));
}
}  // namespace

bool has_magic(unsigned char const* block) { return std::memcmp(block + magic_at, "ustar", 5) == 0; }

std::uint64_t read_octal(unsigned char const* field, std::size_t width) {
  std::size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  std::uint64_t v = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) v = v * 8 + (field[i] - '0');
  return v;
}

bool checksum_ok(unsigned char const* block) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < block_size; ++i)
    sum += (i >= sum_at && i < sum_at + sum_width) ? ' ' : block[i];
  return sum == read_octal(block + sum_at, sum_width);
}

header read_header(unsigned char const* block) {
  header h;
  // The whole name field: a name of exactly 100 characters has no NUL.
  h.name = text(block + name_at, name_width);
  // A POSIX archive keeps the leading directories of a long path in the
  // prefix; GNU archives use that area for other fields.
  if (std::memcmp(block + magic_at, "ustar\0", 6) == 0) {
    std::string prefix = text(block + prefix_at, prefix_width);
    if (!prefix.empty()) h.name = prefix + "/" + h.name;
  }
  h.size = read_octal(block + size_at, size_width);
  h.type = static_cast<char>(block[type_at]);
  return h;
}

}  // namespace zlb::untar
