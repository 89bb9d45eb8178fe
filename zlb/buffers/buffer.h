// One fixed-size buffer of a pool: its place, its data and its holders.
// Every field but the data bytes changes only inside the interrupt section.
#pragma once

#include <cstdint>

#include "zlb/buffers/list.h"

namespace zlb::buffers {

// Where a buffer is.
enum place : std::uint32_t { in_pool = 0, in_handle = 1, in_queue = 2 };

struct buffer : zlb::list::node {
  std::uint32_t place = in_pool;
  std::int32_t size = 0;  // capacity, the size of its bucket
  std::int32_t fill = 0;  // data bytes
  std::int32_t user_a = 0;
  std::int32_t user_b = 0;
  unsigned char* data = nullptr;  // allocated once, at set-up
  std::uint32_t flags = 0;
  std::uint32_t references = 0;
  zlb::list::list<buffer>* home = nullptr;  // the free list of its bucket

  // Drops one holder; with none left the buffer goes back to the end of its
  // free list.
  void release();
};

}  // namespace zlb::buffers
