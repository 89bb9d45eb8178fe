// Writing a whole text to a descriptor, resuming after interruptions and
// short writes.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace zt::qnv::interface {

// False when a write failed before all of it was written.
inline bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace zt::qnv::interface
