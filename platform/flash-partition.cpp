// The flash partitions on a host: regular files under the root.
#include "platform/flash-partition.h"

#include "platform/device-file.h"
#include "platform/host-record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The unit path each open descriptor was opened with, for the records; the
// same lock keeps the flushes under way below.
std::mutex& names_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<int, std::string>& names() {
  static auto* n = new std::map<int, std::string>;
  return *n;
}

// The flushes started and not waited for yet, by descriptor: the child
// process that flushes (it ends with 0 or the errno of its failure), or -1
// when none could be started (the wait then flushes itself).
std::map<int, pid_t>& flushes() {
  static auto* f = new std::map<int, pid_t>;
  return *f;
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
  unsigned long whole;
  if (flash_partition_size(fd, whole) != 0) return -1;
  const unsigned long block = erase_size_setting();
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

int flash_partition_sync(int fd) {
  int r;
  do {
    r = ::fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

// The flush runs in a child process of its own: the caller has no other
// thread, and the disk's work overlaps the caller's. The child makes only
// the one call and ends without the caller's exit handlers.
int flash_partition_sync_start(int fd) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  std::lock_guard<std::mutex> g(names_lock());
  if (flushes().count(fd) != 0) {
    errno = EBUSY;
    return -1;
  }
  pid_t child = ::fork();
  if (child == 0) {
    int r;
    do {
      r = ::fdatasync(fd);
    } while (r != 0 && errno == EINTR);
    ::_exit(r == 0 ? 0 : errno > 0 && errno < 256 ? errno : EIO);
  }
  flushes()[fd] = child;  // -1 when no child could be made
  return 0;
}

int flash_partition_sync_wait(int fd) {
  pid_t child = -1;
  {
    std::lock_guard<std::mutex> g(names_lock());
    auto it = flushes().find(fd);
    if (it != flushes().end()) {
      child = it->second;
      flushes().erase(it);
    }
  }
  if (child > 0) {
    int status;
    pid_t r;
    do {
      r = ::waitpid(child, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == child && WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return 0;
      errno = WEXITSTATUS(status);
      return -1;
    }
    // Its answer was lost (another reaper took it, or a signal ended it):
    // the flush below gives it.
  }
  return flash_partition_sync(fd);
}

void flash_partition_close(int fd) {
  if (fd < 0) return;
  bool flushing;
  {
    std::lock_guard<std::mutex> g(names_lock());
    flushing = flushes().count(fd) != 0;
  }
  if (flushing) (void)flash_partition_sync_wait(fd);
  {
    std::lock_guard<std::mutex> g(names_lock());
    names().erase(fd);
  }
  ::close(fd);
}

}  // namespace zt::platform
