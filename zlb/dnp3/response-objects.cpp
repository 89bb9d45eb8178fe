// Response objects by header, and cutting them into fragments between
// objects.
#include "zlb/dnp3/response-objects.h"

#include "zlb/dnp3/object-header.h"

namespace zlb::dnp3 {

namespace {

// Measures, encodes and cuts blocks of response objects. cut_into_fragments() uses header_size()
// to find how many objects still fit, then encode() writes exactly that run under its own header,
// so the sizes computed here must agree with the headers that encode() has written.
std::size_t count_header_size(std::size_t count) { return 3 + (count < 256 ? 1 : count < 65536 ? 2 : 4); }

// Both indexes share one width, so the larger decides: 200 to 255 takes 5 bytes, 200 to 256 takes
// 7.
std::size_t range_header_size(std::uint32_t start, std::uint32_t stop) {
  if (start <= 255 && stop <= 255) return 3 + 2;
  if (start < 65536 && stop < 65536) return 3 + 4;
  return 3 + 8;
}

}  // namespace

void object_block::add(Bytes object, std::uint64_t event_serial) {
  objects.push_back(std::move(object));
  // Kept in step with objects, since the cutting looks up serials by object position.
  events.push_back(event_serial);
}

std::size_t object_block::header_size(std::size_t from, std::size_t to) const {
  if (to <= from) return 0;
  if (form == range)
    return range_header_size(first + static_cast<std::uint32_t>(from), first + static_cast<std::uint32_t>(to - 1));
  return count_header_size(to - from);
}

std::size_t object_block::encoded_size(std::size_t from, std::size_t to) const {
  if (to <= from) return 0;
  std::size_t bytes = 0;
  if (packed) {
    bytes = (to - from + 7) / 8;
  } else {
    for (std::size_t i = from; i < to; ++i) bytes += objects[i].size();
  }
  return header_size(from, to) + bytes;
}

void object_block::encode(Bytes& out, std::size_t from, std::size_t to) const {
  if (to <= from) return;
  const int n = static_cast<int>(to - from);
  switch (form) {
    case range:
      // A continued run names its own indexes: first 10 with objects [2, 4) gives 12 to 13.
      object::encode_header_range(out, group, variation, static_cast<int>(first + from),
                                  static_cast<int>(first + to - 1));
      break;
    case count: object::encode_header_count(out, group, variation, n, 0); break;
    case indexed: object::encode_header_count(out, group, variation, n, prefix_size); break;
  }
  if (!packed) {
    for (std::size_t i = from; i < to; ++i) appendBytes(out, objects[i]);
    return;
  }
  for (std::size_t i = from; i < to; ++i) {
    const std::size_t position = i - from;
    // Bits count from the start of this run, so a cut in mid-byte begins again at bit 0.
    if (position % 8 == 0) out.push_back(0);
    if (!objects[i].empty() && objects[i].front())
      out.back() = static_cast<unsigned char>(out.back() | (1u << (position % 8)));
  }
}

std::vector<response_fragment> cut_into_fragments(response_objects const& objects, std::size_t room) {
  std::vector<response_fragment> out;
  response_fragment current;
  auto close = [&] {
    if (!current.objects.empty()) out.push_back(std::move(current));
    current = response_fragment();
  };
  for (object_block const& block : objects) {
    std::size_t from = 0;
    while (from < block.size()) {
      // Stops at 0, because the unsigned subtraction would wrap after an oversized object.
      const std::size_t left = room > current.objects.size() ? room - current.objects.size() : 0;
      // The most objects from `from` that fit what is left of the fragment.
      std::size_t to = from;
      std::size_t bytes = 0;
      while (to < block.size()) {
        const std::size_t more = block.packed ? (to + 1 - from + 7) / 8 : bytes + block.objects[to].size();
        // The header is measured again for each candidate, as one more object can widen it. With
        // room 64 and 5-byte objects under a 5-byte header, eleven make 60 and the twelfth is
        // refused.
        if (block.header_size(from, to + 1) + more > left) break;
        bytes = more;
        ++to;
      }
      if (to == from) {
        if (!current.objects.empty()) {
          close();
          // Tries the same object again in an empty fragment.
          continue;
        }
        // Guarantees progress; otherwise the loop would not end.
        to = from + 1;  // larger than a whole fragment: alone
      }
      block.encode(current.objects, from, to);
      for (std::size_t i = from; i < to; ++i)
        if (block.events[i] != 0) current.events.push_back(block.events[i]);
      from = to;
    }
  }
  // The last fragment is still open here.
  close();
  return out;
}

void encode_all(response_objects const& objects, Bytes& out) {
  for (object_block const& block : objects) block.encode(out, 0, block.size());
}

}  // namespace zlb::dnp3
