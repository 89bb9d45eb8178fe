// The flash partitions on a host: regular files under the root.
#include "platform/flash-partition.h"

#include "platform/device-file.h"
#include "platform/host-record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace zt::platform {

namespace {

constexpr unsigned long DEFAULT_ERASE_SIZE = 0x10000;
constexpr unsigned long SMALLEST_ERASE_SIZE = 0x1000, LARGEST_ERASE_SIZE = 0x100000;

// The unit path each open descriptor was opened with, for the records.
std::mutex& names_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<int, std::string>& names() {
  static auto* n = new std::map<int, std::string>;
  return *n;
}

std::string name_of(int fd) {
  std::lock_guard<std::mutex> g(names_lock());
  auto it = names().find(fd);
  return it == names().end() ? std::string("?") : it->second;
}

unsigned long erase_size_setting() {
  const char* text = std::getenv(FLASH_ERASE_SIZE_VARIABLE);
  if (text == nullptr || *text == '\0') return DEFAULT_ERASE_SIZE;
  char* end = nullptr;
  errno = 0;
  unsigned long size = std::strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || size < SMALLEST_ERASE_SIZE || size > LARGEST_ERASE_SIZE || (size & (size - 1)) != 0)
    return DEFAULT_ERASE_SIZE;
  return size;
}

void record(const char* what, int fd, unsigned long offset, unsigned long length) {
  host_record(std::string("flash ") + what + " " + name_of(fd) + " " + std::to_string(offset) + " " +
              std::to_string(length));
}

}  // namespace

int flash_partition_open(std::string_view device, int flags) {
  int fd = open_device_file(device, flags);
  if (fd >= 0) {
    std::lock_guard<std::mutex> g(names_lock());
    names()[fd] = std::string(device);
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

int flash_partition_erase_size(int fd, unsigned long& size) {
  unsigned long whole;
  if (flash_partition_size(fd, whole) != 0) return -1;
  size = erase_size_setting();
  return 0;
}

int flash_partition_unlock(int fd, unsigned long offset, unsigned long length) {
  unsigned long whole;
  if (flash_partition_size(fd, whole) != 0) return -1;
  record("unlock", fd, offset, length);
  if (offset > whole || length > whole - offset) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int flash_partition_erase(int fd, unsigned long offset, unsigned long length) {
  unsigned long whole, block;
  if (flash_partition_size(fd, whole) != 0 || flash_partition_erase_size(fd, block) != 0) return -1;
  record("erase", fd, offset, length);
  if (offset > whole || length > whole - offset || offset % block != 0 || length % block != 0) {
    errno = EINVAL;
    return -1;
  }
  // An erase leaves every bit set; the file position does not move. A
  // default erase block goes in one write.
  static const auto ones = [] {
    auto* b = new unsigned char[DEFAULT_ERASE_SIZE];
    std::memset(b, 0xFF, DEFAULT_ERASE_SIZE);
    return b;
  }();
  for (unsigned long done = 0; done < length;) {
    std::size_t n = length - done < DEFAULT_ERASE_SIZE ? length - done : DEFAULT_ERASE_SIZE;
    ssize_t w = ::pwrite(fd, ones, n, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return -1;
    }
    done += static_cast<unsigned long>(w);
  }
  return 0;
}

int flash_partition_write_back(int fd, unsigned long offset, unsigned long length) {
  int r;
  do {
    r = ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  } while (r != 0 && errno == EINTR);
  return r;
}

int flash_partition_sync(int fd) {
  int r;
  do {
    r = ::fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

void flash_partition_close(int fd) {
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> g(names_lock());
    names().erase(fd);
  }
  ::close(fd);
}

}  // namespace zt::platform
