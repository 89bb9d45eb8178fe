// Reads a page at a time and writes an item at a time through the kernel.
#include "zlb/command/memory-access.h"

#include <sys/uio.h>
#include <unistd.h>

namespace zlb::command {

memory_access::memory_access() {
  long size = ::sysconf(_SC_PAGESIZE);
  page_size_ = size > 0 ? static_cast<std::size_t>(size) : 4096;
  page_.resize(page_size_);
}

bool memory_access::byte(unsigned long address, unsigned char& out) {
  const unsigned long base = address & ~(static_cast<unsigned long>(page_size_) - 1);
  if (!page_valid_ || base != page_base_) {
    iovec local{page_.data(), page_size_};
    iovec remote{reinterpret_cast<void*>(base), page_size_};
    // A page is mapped, and readable, as a whole.
    page_readable_ = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(page_size_);
    page_base_ = base;
    page_valid_ = true;
  }
  if (!page_readable_) return false;
  out = page_[address - base];
  return true;
}

bool memory_access::read(unsigned long address, unsigned size, unsigned long& value) {
  unsigned long v = 0;
  for (unsigned i = 0; i < size; ++i) {
    unsigned char b;
    if (!byte(address + i, b)) return false;
    v |= static_cast<unsigned long>(b) << (8 * i);
  }
  value = v;
  return true;
}

bool memory_access::write(unsigned long address, unsigned size, unsigned long value) {
  unsigned char bytes[4];
  for (unsigned i = 0; i < size && i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  iovec local{bytes, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  // What is read next must see the new value.
  page_valid_ = false;
  return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

}  // namespace zlb::command
