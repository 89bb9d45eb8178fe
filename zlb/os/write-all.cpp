/*
 * Repeats write on what is left of the buffer until nothing remains; the shorter overloads pass an
 * empty wait function, which makes a full non-blocking descriptor a failure.
 */
#include "zlb/os/write-all.h"

#include <unistd.h>

#include <cerrno>

namespace zlb::os {

bool write_all(int fd, const void* data, std::size_t size, const std::function<bool(int)>& wait_writable) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable) {
      if (!wait_writable(fd)) return false;
      continue;
    }
    // A write returning 0 sets no errno, so an older value must not pass for the reason.
    if (n == 0) errno = 0;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) { return write_all(fd, data, size, nullptr); }

bool write_all(int fd, std::string_view text) { return write_all(fd, text.data(), text.size(), nullptr); }

}  // namespace zlb::os
