// The flash partitions on a host: regular files under the root.
#include "platform/flash-partition.h"

#include "platform/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zt::platform {

int flash_partition_open(std::string_view device, int flags) {
  int fd = ::open(unit_path(device).c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = ENODEV;
    return -1;
  }
  return fd;
}

int flash_partition_size(int fd, unsigned long& size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = ENOTTY;
    return -1;
  }
  size = static_cast<unsigned long>(st.st_size);
  return 0;
}

void flash_partition_close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace zt::platform
