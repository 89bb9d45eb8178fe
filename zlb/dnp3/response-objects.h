// The objects of a response, header by header and object by object, and
// their cutting into fragments: a response larger than one fragment is cut
// between objects, and a header whose objects run over a fragment's end
// goes on under a header of its own in the next fragment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zlb/dnp3/bytes.h"

namespace zlb::dnp3 {

// One object header's worth of objects.
struct object_block {
  enum forms : int {
    range = 0,    // start and stop indexes; the objects of consecutive points
    count = 1,    // a count, no index (the time and date object)
    indexed = 2,  // a count, each object led by its index
  };

  std::uint8_t group = 0;
  std::uint8_t variation = 0;
  forms form = range;
  std::uint32_t first = 0;  // range: the index of the first object
  int prefix_size = 0;      // indexed: 1, 2 or 4 bytes of each index
  bool packed = false;      // range: one bit an object, eight to a byte
  // Each object's bytes: for indexed blocks the index comes first; for
  // packed ones a single byte, 0 or 1.
  std::vector<Bytes> objects;
  // The serial of the event each object reports, 0 for static values; as
  // many as objects.
  std::vector<std::uint64_t> events;

  void add(Bytes object, std::uint64_t event_serial = 0);
  std::size_t size() const { return objects.size(); }
  // Bytes of the header of objects [from, to), and of the header with them.
  std::size_t header_size(std::size_t from, std::size_t to) const;
  std::size_t encoded_size(std::size_t from, std::size_t to) const;
  // Appends the header and objects [from, to).
  void encode(Bytes& out, std::size_t from, std::size_t to) const;
};

using response_objects = std::vector<object_block>;

// One fragment's objects and the events among them.
struct response_fragment {
  Bytes objects;
  std::vector<std::uint64_t> events;
};

// Cuts the objects into fragments of at most `room` object bytes each, in
// order; no fragment is empty. An object that does not fit even an empty
// fragment goes alone in one (nothing the stack encodes is that large).
std::vector<response_fragment> cut_into_fragments(response_objects const& objects, std::size_t room);

// Every object in one run of bytes, whatever its length.
void encode_all(response_objects const& objects, Bytes& out);

}  // namespace zlb::dnp3
