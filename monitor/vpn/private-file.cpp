/*
 * Writes a whole text to an owner-only unit file, carrying on after interrupted or partial writes.
 */
#include "monitor/vpn/private-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/root.h"

namespace zt::qnv::vpn {

bool write_private_file(const std::string& unit, const std::string& text) {
  zt::platform::make_parent_dirs(unit);
  const std::string path = zt::platform::unit_path(unit);
  // The mode here applies only to a new file; the fchmod after it tightens an existing one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  bool ok = true;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A delayed write error can surface here.
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace zt::qnv::vpn
