// The flash partitions on a host: regular files under the root.
#include "platform/flash-partition.h"

#include "platform/device-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zt::platform {

int flash_partition_open(std::string_view device, int flags) { return open_device_file(device, flags); }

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
