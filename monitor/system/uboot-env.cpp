// The boot loader's environment: one bounded read, then a walk over its
// records that never leaves the bytes read.
#include "monitor/system/uboot-env.h"

#include "platform/flash-partition.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace zt::qnv::uboot {

// The first record with the name wins. The data need no final NUL, as each step is bounded by n.
int find_variable(const char* data, std::size_t n, const char* name, char* value, unsigned len) {
  if (data == nullptr || name == nullptr) return 1;
  const std::string_view wanted(name);
  const std::string_view all(data, n);
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\0', at);
    // A last record without its NUL ends where the data end.
    if (end == std::string_view::npos) end = all.size();
    const std::string_view record = all.substr(at, end - at);
    // A record without "=" (erased flash, damage) names nothing.
    const std::size_t eq = record.find('=');
    // Split at the first "=", so "bootargs=console=ttyAM0" has the value "console=ttyAM0". The
    // whole name must match: "nv" does not find "nvshow".
    if (eq != std::string_view::npos && record.substr(0, eq) == wanted) {
      if (len > 0 && value != nullptr) {
        const std::string_view found = record.substr(eq + 1);
        // len is above 0 here, so len - 1 cannot wrap. With len 9, at most 8 characters are copied
        // and the NUL takes the ninth.
        const std::size_t copied = found.size() < len - 1 ? found.size() : len - 1;
        std::memcpy(value, found.data(), copied);
        value[copied] = '\0';
      }
      // Also reached without a buffer, so a caller can ask just whether the name exists.
      return 0;
    }
    at = end + 1;
  }
  return 1;
}

}  // namespace zt::qnv::uboot

int uboot_env_lookup(char const* name, char* value, unsigned len) {
  using namespace zt::qnv::uboot;
  char data[ENV_READ_SIZE];
  int fd = zt::platform::flash_partition_open(zt::platform::FLASH_BOOT_PARTITION, O_RDONLY);
  if (fd < 0) return 1;
  // Starting at -1 lets a failed seek leave by the same exit as a failed read, after the partition
  // is closed.
  ssize_t n = -1;
  if (::lseek(fd, ENV_DATA_OFFSET, SEEK_SET) == ENV_DATA_OFFSET) n = ::read(fd, data, sizeof data);
  zt::platform::flash_partition_close(fd);
  if (n <= 0) return 1;
  return find_variable(data, static_cast<std::size_t>(n), name, value, len);
}
