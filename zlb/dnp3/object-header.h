// The object header that introduces each group of objects in a DNP3 request
// or response: group, variation, qualifier and the range or count after it.
#pragma once

#include <cstdint>

#include "zlb/dnp3/bytes.h"

namespace zlb::dnp3::object {

// What a decoded header says about the objects that follow.
enum modes {
  invalid = 0,
  range = 1,             // start and stop indexes
  all = 2,               // all objects, nothing follows
  count_no_index = 3,    // a count, objects from index 0
  count_with_index = 4,  // a count, each object behind an index prefix
  variable = 5,          // a count, each object behind a size prefix
};

struct header {
  std::uint8_t group = 0;
  std::uint8_t variation = 0;
  int prefix_code = 0;  // qualifier bits 6-4
  int range_code = 0;   // qualifier bits 3-0
  std::uint32_t count = 0;
  int prefix_size = 0;  // bytes of each index or size prefix: 1, 2 or 4
  std::uint32_t start = 0;
  std::uint32_t stop = 0;
  int mode = invalid;

  // Takes one header from the front. Never throws: on a short or unknown
  // form the mode is invalid and nothing past the missing field is removed
  // (with fewer than 3 bytes, nothing at all).
  void decode(Bytes& in);
  // One line on standard output.
  void trace() const;
};

// Names shown by trace(); codes without a name show as empty.
char const* prefix_name(int prefix_code);
char const* range_name(int range_code);
char const* mode_name(int mode);

// Qualifier 0x06.
void encode_header_all_objects(Bytes& out, std::uint8_t group, std::uint8_t variation);
// A 1-, 2- or 4-byte count (range code 7, 8 or 9 by its size), with the
// index prefix code of prefix_size 1, 2 or 4 (none for other sizes).
void encode_header_count(Bytes& out, std::uint8_t group, std::uint8_t variation, int count, int prefix_size);
// 1-, 2- or 4-byte start and stop (range code 0, 1 or 2), the smallest that
// holds both.
void encode_header_range(Bytes& out, std::uint8_t group, std::uint8_t variation, int start, int stop);

}  // namespace zlb::dnp3::object
