// Object headers: decoding with no throw on any input, the trace line and
// the three encoders.
#include "zlb/dnp3/object-header.h"

#include <cstdio>

namespace zlb::dnp3::object {

namespace {

// Removes a little-endian field of `size` bytes; false (nothing removed) when
// the bytes are missing.
bool take(Bytes& in, int size, std::uint32_t& value) {
  // The size is checked before anything is written or removed, so a failed call leaves both value
  // and in as they were.
  if (in.size() < static_cast<std::size_t>(size)) return false;
  value = 0;
  // The first byte is the least significant one: the bytes 34 12 with size 2 give 0x1234.
  for (int i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  in.erase(in.begin(), in.begin() + size);
  return true;
}

// Bytes of the count of range codes 7, 8 and 9; 0 for any other code.
int count_size(int range_code) {
  // The 0 doubles as "not a count code", which decode tests before it calls take.
  switch (range_code) {
    case 7: return 1;
    case 8: return 2;
    case 9: return 4;
    default: return 0;
  }
}

// Codes 1 and 2 equal their size in bytes; code 3 stands for 4 bytes.
int size_of_code(int code) { return code == 3 ? 4 : code; }

// The inverse of take: 0x1234 with size 2 goes out as 34 12. Bits above the given size are lost,
// so the caller has to pick a size that holds the value.
void put(Bytes& out, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

}  // namespace

// The channel decodes header after header into one object. The reset keeps values of the previous
// header out of this one and makes each early return leave the mode invalid.
void header::decode(Bytes& in) {
  *this = header();
  if (in.size() < 3) return;
  group = in[0];
  variation = in[1];
  std::uint8_t qualifier = in[2];
  in.erase(in.begin(), in.begin() + 3);
  // Bit 7 is masked off. Qualifier 0x28 gives prefix code 2 and range code 8: a 2-byte count, with
  // a 2-byte index before each object.
  prefix_code = (qualifier >> 4) & 0x07;
  range_code = qualifier & 0x0F;

  int counted = count_size(range_code);
  switch (prefix_code) {
    case 0:
      if (range_code <= 2) {
        int size = range_code == 2 ? 4 : range_code + 1;
        // Start and stop are checked together, so a header that has room for one but not both
        // loses neither. The two calls of take below then cannot fail.
        if (in.size() < static_cast<std::size_t>(2 * size)) return;
        take(in, size, start);
        take(in, size, stop);
        mode = range;
      } else if (range_code == 6) {
        mode = all;
      } else if (counted && take(in, counted, count)) {
        start = 0;
        mode = count_no_index;
      }
      return;
    case 1:
    case 2:
    case 3:
      // The test of counted comes first because take with size 0 would succeed, and an unknown
      // range code would pass as a count of 0.
      if (counted && take(in, counted, count)) {
        prefix_size = size_of_code(prefix_code);
        mode = count_with_index;
      }
      return;
    case 4:
    case 5:
    case 6:
      if (range_code == 11 && take(in, 1, count)) {
        // Codes 4, 5 and 6 are size prefixes of 1, 2 and 4 bytes, so less 3 they map like the
        // index codes.
        prefix_size = size_of_code(prefix_code - 3);
        mode = variable;
      }
      return;
    default:
      return;
  }
}

void header::trace() const {
  std::printf("OH: Grp: %u, Var: %u, Pfx: %s (%d), Rng: %s (%d) , Mode: %s", group, variation, prefix_name(prefix_code),
              prefix_code, range_name(range_code), range_code, mode_name(mode));
  if (mode == range) std::printf(", Start: %u, Stop: %u", start, stop);
  if (mode == count_no_index) std::printf(", Count: %u", count);
  if (mode == count_with_index) std::printf(", Idx Sz: %d", prefix_size);
  std::printf("\n");
}

char const* prefix_name(int prefix_code) {
  static char const* const names[] = {"no pfx", "1b idx", "2b idx", "4b idx", "1b sz", "2b sz", "4b sz"};
  // The 3-bit field can also hold 7, which has no entry in the table.
  return prefix_code >= 0 && prefix_code < 7 ? names[prefix_code] : "";
}

char const* range_name(int range_code) {
  switch (range_code) {
    case 0: return "1b s-s idx";
    case 1: return "2b s-s idx";
    case 2: return "4b s-s idx";
    case 6: return "no range";
    case 7: return "1b cnt obj";
    case 8: return "2b cnt obj";
    case 9: return "4b cnt obj";
    case 11: return "1b cnt var";
    default: return "";
  }
}

char const* mode_name(int mode) {
  // The order must follow the values of enum modes, since the mode is the index.
  static char const* const names[] = {"invalid", "range", "all", "cnt no idx", "cnt w idx", "variable"};
  return mode >= 0 && mode < 6 ? names[mode] : "";
}

void encode_header_all_objects(Bytes& out, std::uint8_t group, std::uint8_t variation) {
  out.push_back(group);
  out.push_back(variation);
  out.push_back(0x06);
}

void encode_header_count(Bytes& out, std::uint8_t group, std::uint8_t variation, int count, int prefix_size) {
  auto n = static_cast<std::uint32_t>(count);
  // A count of 255 still fits one byte and 256 takes two. A negative count becomes a large
  // unsigned value and goes out in four bytes.
  int range_code = n < 256 ? 7 : n < 65536 ? 8 : 9;
  int prefix_code = prefix_size == 1 ? 1 : prefix_size == 2 ? 2 : prefix_size == 4 ? 3 : 0;
  out.push_back(group);
  out.push_back(variation);
  // A count of 300 with 2-byte indexes gives prefix code 2 and range code 8, so the qualifier is
  // 0x28, followed by 2C 01.
  out.push_back(static_cast<unsigned char>(prefix_code << 4 | range_code));
  put(out, n, count_size(range_code));
}

void encode_header_range(Bytes& out, std::uint8_t group, std::uint8_t variation, int start, int stop) {
  auto from = static_cast<std::uint32_t>(start);
  auto to = static_cast<std::uint32_t>(stop);
  // Both ends share one size, so the larger decides: 10 to 300 is sent with range code 1 as 0A 00
  // 2C 01.
  int range_code = from <= 255 && to <= 255 ? 0 : from < 65536 && to < 65536 ? 1 : 2;
  int size = range_code == 2 ? 4 : range_code + 1;
  out.push_back(group);
  out.push_back(variation);
  out.push_back(static_cast<unsigned char>(range_code));
  put(out, from, size);
  put(out, to, size);
}

}  // namespace zlb::dnp3::object
