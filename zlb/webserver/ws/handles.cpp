// Handle tables: growable arrays of pointers whose free slots are null; a
// handle is a slot index. The capacity and the used count live in two ints
// directly ahead of slot 0, so the table variable points at the slots.
#include "zlb/webserver/ws/runtime.h"

#include <cstring>

namespace {

constexpr int GROWTH = 16;
constexpr int HEAD = 2 * static_cast<int>(sizeof(int));

int* head_of(void** slots) { return reinterpret_cast<int*>(reinterpret_cast<char*>(slots) - HEAD); }

}  // namespace

int hAlloc(void*** table) {
  void** slots = *table;
  if (slots == nullptr) {
    const int bytes = HEAD + GROWTH * static_cast<int>(sizeof(void*));
    char* block = static_cast<char*>(balloc(bytes));
    if (block == nullptr) return -1;
    std::memset(block, 0, static_cast<std::size_t>(bytes));
    slots = reinterpret_cast<void**>(block + HEAD);
    head_of(slots)[0] = GROWTH;
    *table = slots;
  }
  int* head = head_of(slots);
  int handle;
  if (head[1] < head[0]) {
    for (handle = 0; handle < head[0] && slots[handle] != nullptr; ++handle) {
    }
  } else {
    const int capacity = head[0];
    const int bytes = HEAD + (capacity + GROWTH) * static_cast<int>(sizeof(void*));
    char* block = static_cast<char*>(brealloc(head, bytes));
    if (block == nullptr) return -1;
    slots = reinterpret_cast<void**>(block + HEAD);
    std::memset(slots + capacity, 0, GROWTH * sizeof(void*));
    head = head_of(slots);
    head[0] = capacity + GROWTH;
    *table = slots;
    handle = capacity;
  }
  ++head[1];
  return handle;
}

int hFree(void*** table, int handle) {
  void** slots = *table;
  if (slots == nullptr) return 0;
  int* head = head_of(slots);
  if (handle < 0 || handle >= head[0]) return -1;
  // The slot may still be empty when the caller gives a handle back before
  // storing in it (hAllocEntry without memory).
  slots[handle] = nullptr;
  --head[1];
  if (head[1] <= 0) {
    bfree(head);
    *table = nullptr;
    return 0;
  }
  int highest = head[0] - 1;
  while (highest >= 0 && slots[highest] == nullptr) --highest;
  return highest + 1;
}

int hAllocEntry(void*** table, int* max, int size) {
  const int handle = hAlloc(table);
  if (handle < 0) return -1;
  if (size > 0) {
    void* entry = balloc(size);
    if (entry == nullptr) {
      hFree(table, handle);
      return -1;
    }
    std::memset(entry, 0, static_cast<std::size_t>(size));
    (*table)[handle] = entry;
  }
  if (handle >= *max) *max = handle + 1;
  return handle;
}
