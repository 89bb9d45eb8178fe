// The GPIO driver's calls: the real requests on the unit's character device,
// the stand-in that keeps the two words in a file on a host.
#include "platform/gpio-device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/clock.h"
#include "platform/root.h"

namespace zt::platform {

namespace {

bool is_device(int fd) {
  struct stat st;
  // A failed fstat also counts as no device; callers then go on to still_there, which fails on the
  // same descriptor and leaves errno set.
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// The file behind fd is still the one at the device's path.
bool still_there(int fd) {
  struct stat open_file, at_path;
  if (fstat(fd, &open_file) != 0) return false;
  // Inode numbers are unique only within one file system, so the device number is compared too. A
  // missing path gives the same ENODEV as a replaced file.
  if (stat(unit_path(GPIO_DEVICE).c_str(), &at_path) != 0 || open_file.st_ino != at_path.st_ino ||
      open_file.st_dev != at_path.st_dev) {
    errno = ENODEV;
    return false;
  }
  return true;
}

int read_file_word(int fd, std::size_t word, std::uint32_t& value) {
  value = 0;
  unsigned char bytes[4];
  ssize_t n;
  do {
    // Word 1 is read at offset 4. In a file of 4 octets that returns 0 octets, and the clearing
    // below makes the value 0.
    n = pread(fd, bytes, sizeof bytes, static_cast<off_t>(word * 4));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  // A short file holds zeros beyond its end.
  std::memset(bytes + n, 0, sizeof bytes - static_cast<std::size_t>(n));
  std::memcpy(&value, bytes, sizeof value);
  return 0;
}

int write_file_word(int fd, std::size_t word, std::uint32_t value) {
  ssize_t n;
  do {
    n = pwrite(fd, &value, sizeof value, static_cast<off_t>(word * 4));
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof value)) return 0;
  // A short write sets no errno of its own, so one is supplied.
  if (n >= 0) errno = EIO;
  return -1;
}

}  // namespace

std::uint32_t gpio_word(const gpio_request_buffer& buffer, std::size_t word) {
  std::uint32_t v;
  // Copied rather than cast, since an octet buffer need not be aligned for a 32-bit load.
  std::memcpy(&v, buffer + word * 4, sizeof v);
  return v;
}

void set_gpio_word(gpio_request_buffer& buffer, std::size_t word, std::uint32_t value) {
  std::memcpy(buffer + word * 4, &value, sizeof value);
}

int gpio_device_open() { return ::open(unit_path(GPIO_DEVICE).c_str(), O_RDWR | O_CLOEXEC); }

int gpio_device_request(int fd, unsigned long request, gpio_request_buffer& buffer) {
  if (is_device(fd)) return ::ioctl(fd, request, buffer) < 0 ? -1 : 0;
  if (!still_there(fd)) return -1;
  if (request == GPIO_READ_INPUTS_REQUEST) {
    std::uint32_t inputs;
    if (read_file_word(fd, GPIO_INPUTS_WORD, inputs) != 0) return -1;
    // Only the inputs word changes; the rest of the caller's buffer stays as it was.
    set_gpio_word(buffer, GPIO_INPUTS_WORD, inputs);
    return 0;
  }
  // Writes octets 4 to 7 of the file only, so inputs set there by a test survive.
  if (request == GPIO_WRITE_OUTPUTS_REQUEST) return write_file_word(fd, GPIO_OUTPUTS_WORD, gpio_word(buffer, GPIO_OUTPUTS_WORD));
  errno = ENOTTY;
  return -1;
}

int gpio_device_wait(int fd) {
  if (is_device(fd)) {
    unsigned char byte;
    ssize_t n;
    do {
      n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) return 1;
    // End of file leaves errno untouched, so it is turned into an error here.
    if (n == 0) errno = EIO;
    return -1;
  }
  if (!still_there(fd)) return -1;
  // The path was checked before the sleep, so a file removed meanwhile is noticed by the next
  // call.
  current_clock().sleep(std::chrono::milliseconds(GPIO_POLL_MS));
  return 1;
}

void gpio_device_close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace zt::platform
