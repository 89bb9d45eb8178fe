// The serial drivers' calls on a host: the unit's ports and status files
// under the root, pseudo-terminals described as working UARTs.
#include "platform/serial-port.h"

#include "platform/root.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace zt::platform {

namespace {

// The kernel's majors of pseudo-terminal slaves (UNIX98_PTY_SLAVE_MAJOR and
// the seven after it).
constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;

bool is_pseudo_terminal(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned m = major(st.st_rdev);
  return m >= PTY_SLAVE_MAJOR_FIRST && m <= PTY_SLAVE_MAJOR_LAST;
}

}  // namespace

int serial_device_open(std::string_view device) {
  return ::open(unit_path(device).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int serial_describe(int fd, serial_description& out) {
  if (is_pseudo_terminal(fd)) {
    out.type = SERIAL_TYPE_16550A;
    out.line = 0;
    return 0;
  }
  struct serial_struct info {};
  if (::ioctl(fd, TIOCGSERIAL, &info) < 0) return -1;
  out.type = info.type;
  out.line = info.line;
  return 0;
}

void serial_device_close(int fd) {
  if (fd >= 0) ::close(fd);
}

int serial_status_open(std::string_view file) { return ::open(unit_path(file).c_str(), O_RDONLY | O_CLOEXEC); }

}  // namespace zt::platform
