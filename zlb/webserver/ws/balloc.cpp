// The engine's block allocator: blocks of 13 size classes carved from one
// pool and recycled on per-class free lists, with malloc behind them when the
// pool is spent (flag B_USE_MALLOC) and for blocks above the largest class.
#include "zlb/webserver/ws/runtime.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint32_t MARKER = 0x8124000;
constexpr std::uint32_t MARKER_MASK = 0xffff000;
constexpr std::uint32_t FROM_MALLOC = 0x80000000u;
constexpr std::uint32_t FREED = 0x77777777u;  // "wwww": no marker, so a second free does nothing

// Ahead of every payload. Word 1 is the payload size while the block is in
// use and the free-list link while it is free. Sixteen bytes keep payloads
// aligned as malloc's are.
struct header {
  union {
    std::size_t size;
    header* next;
  } word;
  std::uint32_t flags;
  std::uint32_t unused;
};
static_assert(sizeof(header) == 16);

struct allocator {
  char* pool = nullptr;
  int pool_size = 0;
  char* next = nullptr;  // next free byte of the pool
  int left = 0;          // bytes left in the pool
  header* free_lists[B_CLASSES] = {};
  int flags = 0;
  int opens = 0;
} b;

// The class of a payload of n bytes: the significant bits of (n - 1) >> 4.
int class_of(int n) {
  unsigned v = n > 0 ? static_cast<unsigned>(n - 1) >> 4 : 0;
  int q = 0;
  while (v) {
    ++q;
    v >>= 1;
  }
  return q;
}

void* fail() {
  traceRaw("B: malloc failed\n");
  return nullptr;
}

}  // namespace

int bopen(void* buffer, int size, int flags) {
  b.flags = flags;
  if (++b.opens > 1) return 0;
  if (buffer == nullptr) {
    if (size == 0) size = B_DEFAULT_POOL;
    b.pool = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
    if (b.pool == nullptr) {
      --b.opens;
      return -1;
    }
  } else {
    b.flags |= B_USER_BUF;
    b.pool = static_cast<char*>(buffer);
  }
  b.pool_size = size;
  b.next = b.pool;
  b.left = size;
  for (auto& l : b.free_lists) l = nullptr;
  return 0;
}

void bclose() {
  if (b.opens <= 0 || --b.opens > 0) return;
  if (!(b.flags & B_USER_BUF)) std::free(b.pool);
  b = allocator{};
}

void* balloc(int size) {
  if (b.pool == nullptr && bopen(nullptr, B_DEFAULT_POOL, 0) < 0) return nullptr;
  if (size < 0) return nullptr;
  const int q = class_of(size);
  header* h = nullptr;
  if (q < B_CLASSES) {
    const std::size_t payload = std::size_t{16} << q;
    const int total = static_cast<int>(payload + sizeof(header));
    if (b.free_lists[q] != nullptr) {
      h = b.free_lists[q];
      b.free_lists[q] = h->word.next;
      h->flags = MARKER;
    } else if (b.left > total) {
      h = reinterpret_cast<header*>(b.next);
      b.next += total;
      b.left -= total;
      h->flags = MARKER;
    } else if (b.flags & B_USE_MALLOC) {
      h = static_cast<header*>(std::malloc(static_cast<std::size_t>(total)));
      if (h == nullptr) return fail();
      h->flags = MARKER | FROM_MALLOC;
    } else {
      return fail();
    }
    h->word.size = payload;
  } else {
    if (!(b.flags & B_USE_MALLOC)) return fail();
    h = static_cast<header*>(std::malloc(sizeof(header) + static_cast<std::size_t>(size)));
    if (h == nullptr) return fail();
    h->flags = MARKER | FROM_MALLOC;
    h->word.size = static_cast<std::size_t>(size);
  }
  return h + 1;
}

void bfree(void* p) {
  if (p == nullptr) return;
  header* h = static_cast<header*>(p) - 1;
  if ((h->flags & MARKER_MASK) != MARKER) return;
  if (h->flags & FROM_MALLOC) {
    // The marker goes first, so that a stale second free finds none.
    h->flags = 0;
    std::free(h);
    return;
  }
  const int q = class_of(static_cast<int>(h->word.size));
  h->word.next = b.free_lists[q];
  b.free_lists[q] = h;
  h->flags = FREED;
}

void bfreeSafe(void* p) {
  if (p != nullptr) bfree(p);
}

void* brealloc(void* p, int size) {
  if (p == nullptr) return balloc(size);
  header* h = static_cast<header*>(p) - 1;
  if (size >= 0 && h->word.size >= static_cast<std::size_t>(size)) return p;
  void* n = balloc(size);
  if (n == nullptr) return nullptr;
  std::memcpy(n, p, h->word.size);
  bfree(p);
  return n;
}

char* bstrdup(const char* s) {
  if (s == nullptr) s = "";
  const std::size_t len = std::strlen(s) + 1;
  char* copy = static_cast<char*>(balloc(static_cast<int>(len)));
  if (copy != nullptr) std::memcpy(copy, s, len);
  return copy;
}

void bstats() {}
