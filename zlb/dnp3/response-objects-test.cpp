// Cutting response objects into fragments: every fragment within its room,
// every object once, in order, each piece under a header of its own that a
// master decodes back to the same indexes and values.
#include <gtest/gtest.h>

#include "zlb/dnp3/object-header.h"
#include "zlb/dnp3/response-objects.h"
#include "zlb/dnp3/test-bytes.h"

namespace zlb::dnp3 {
namespace {

using testing::hex;

// A block of n objects of `size` bytes each; object i holds the byte i & 0xFF
// (packed: bit i % 3 == 0), and indexed objects lead with their index.
object_block make(object_block::forms form, std::uint32_t first, int n, int size, bool packed = false,
                  int prefix = 0) {
  object_block b;
  b.group = packed ? 1 : 30;
  b.variation = packed ? 1 : 3;
  b.form = form;
  b.first = first;
  b.packed = packed;
  b.prefix_size = prefix;
  for (int i = 0; i < n; ++i) {
    Bytes o;
    if (prefix == 1) appendUINT8(o, static_cast<std::uint8_t>(first + i));
    if (prefix == 2) appendUINT16(o, static_cast<std::uint16_t>(first + i));
    if (packed)
      o.push_back(i % 3 == 0);
    else
      for (int k = 0; k < size; ++k) o.push_back(static_cast<unsigned char>(i));
    b.add(o, form == object_block::indexed ? static_cast<std::uint64_t>(i + 1) : 0);
  }
  return b;
}

// Decodes fragments made from one block back into (index, object byte) pairs.
std::vector<std::pair<std::uint32_t, int>> decode(std::vector<response_fragment> const& fragments,
                                                  object_block const& like, int size) {
  std::vector<std::pair<std::uint32_t, int>> out;
  for (auto const& f : fragments) {
    Bytes in = f.objects;
    while (!in.empty()) {
      object::header h;
      h.decode(in);
      EXPECT_EQ(h.group, like.group);
      EXPECT_EQ(h.variation, like.variation);
      if (h.mode == object::range) {
        if (like.packed) {
          std::uint32_t n = h.stop - h.start + 1;
          Bytes bits;
          moveBytes(in, bits, (n + 7) / 8);
          for (std::uint32_t i = 0; i < n; ++i) out.emplace_back(h.start + i, (bits[i / 8] >> (i % 8)) & 1);
        } else {
          for (std::uint32_t i = h.start; i <= h.stop; ++i) {
            Bytes o;
            moveBytes(in, o, static_cast<unsigned>(size));
            out.emplace_back(i, o.front());
          }
        }
      } else if (h.mode == object::count_with_index) {
        for (std::uint32_t k = 0; k < h.count; ++k) {
          std::uint32_t index = h.prefix_size == 1 ? removeUINT8(in) : removeUINT16(in);
          Bytes o;
          moveBytes(in, o, static_cast<unsigned>(size));
          out.emplace_back(index, o.front());
        }
      } else {
        ADD_FAILURE() << "mode " << h.mode;
        return out;
      }
    }
  }
  return out;
}

TEST(Dnp3ResponseObjects, ABlockCutAnywhereComesBackWholeUnderHeadersOfItsOwn) {
  struct {
    char const* what;
    object_block block;
    int size;
    std::size_t room;
  } const cases[] = {
      {"1-byte range", make(object_block::range, 0, 200, 5), 5, 64},
      {"range crossing index 255", make(object_block::range, 200, 300, 5), 5, 100},
      {"2-byte indexes", make(object_block::indexed, 250, 40, 11, false, 2), 11, 60},
      {"1-byte indexes", make(object_block::indexed, 0, 30, 11, false, 1), 11, 50},
      {"packed bits, cut mid-byte", make(object_block::range, 0, 100, 1, true), 1, 8},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<response_fragment> fragments = cut_into_fragments({c.block}, c.room);
    ASSERT_GT(fragments.size(), 1u);
    std::size_t events = 0;
    for (auto const& f : fragments) {
      EXPECT_LE(f.objects.size(), c.room);
      EXPECT_FALSE(f.objects.empty());
      events += f.events.size();
    }
    EXPECT_EQ(events, c.block.form == object_block::indexed ? c.block.size() : 0u);
    auto got = decode(fragments, c.block, c.size);
    ASSERT_EQ(got.size(), c.block.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.block.first + i);
      EXPECT_EQ(got[i].second, c.block.packed ? i % 3 == 0 : static_cast<int>(i & 0xFF));
    }
  }
}

TEST(Dnp3ResponseObjects, BlocksFillAFragmentInOrderAndNoneIsEmpty) {
  // Two blocks of 25 bytes each in a room of 40: two objects of the second
  // fill the first fragment, the other two go on under a header of their own.
  response_objects objects{make(object_block::range, 0, 4, 5), make(object_block::range, 10, 4, 5)};
  std::vector<response_fragment> fragments = cut_into_fragments(objects, 40);
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_EQ(fragments[0].objects.size(), 40u);
  EXPECT_EQ(hex(fragments[0].objects).substr(0, 14), "1e 03 00 00 03");
  EXPECT_EQ(hex(Bytes(fragments[0].objects.begin() + 25, fragments[0].objects.begin() + 30)), "1e 03 00 0a 0b");
  EXPECT_EQ(hex(fragments[1].objects).substr(0, 14), "1e 03 00 0c 0d");
  EXPECT_EQ(fragments[1].objects.size(), 15u);
  EXPECT_TRUE(cut_into_fragments({}, 30).empty());
  Bytes whole;
  encode_all(objects, whole);
  EXPECT_EQ(whole.size(), 2u * (5 + 20));
}

}  // namespace
}  // namespace zlb::dnp3
