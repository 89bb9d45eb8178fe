// The memory device on a host: a file under the root that stands for the
// system-on-chip's register block.
#include "platform/memory-device.h"

#include "platform/device-file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zt::platform {

int memory_device_open(std::string_view device) { return open_device_file(device, O_RDWR); }

void* memory_device_map(int fd, unsigned long physical, std::size_t length) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return nullptr;
  // Only the register block is there, and all of it must be: touching a
  // mapping past the end of a file ends the process.
  if (physical < MEMORY_FILE_BASE || length == 0 || length > MEMORY_FILE_SIZE ||
      physical - MEMORY_FILE_BASE > MEMORY_FILE_SIZE - length ||
      static_cast<unsigned long long>(st.st_size) < physical - MEMORY_FILE_BASE + length) {
    errno = EINVAL;
    return nullptr;
  }
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                   static_cast<off_t>(physical - MEMORY_FILE_BASE));
  return p == MAP_FAILED ? nullptr : p;
}

void memory_device_unmap(void* start, std::size_t length) {
  if (start != nullptr) ::munmap(start, length);
}

void memory_device_close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace zt::platform
