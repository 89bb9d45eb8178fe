// The daemon's own memory as the debugging commands reach it: every access
// goes through the kernel (process_vm_readv/writev on this process), so an
// address that is not mapped, or not writable, fails the access instead of
// ending the daemon.
#pragma once

#include <cstddef>
#include <vector>

namespace zlb::command {

class memory_access {
 public:
  memory_access();

  // The size-octet item (1, 2 or 4) at address, the lower address the less
  // significant; false when it cannot be read.
  bool read(unsigned long address, unsigned size, unsigned long& value);
  // Writes the low size octets of value (1, 2 or 4), less significant
  // first; false when they cannot all be written.
  bool write(unsigned long address, unsigned size, unsigned long value);

 private:
  bool byte(unsigned long address, unsigned char& out);

  std::size_t page_size_;
  // The last page read, so that a dump or a search reads each page once.
  std::vector<unsigned char> page_;
  unsigned long page_base_ = 0;
  bool page_valid_ = false;
  bool page_readable_ = false;
};

}  // namespace zlb::command
