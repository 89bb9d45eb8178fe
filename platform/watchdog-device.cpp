// The host's stand-in for the hardware watchdog: the calls are recorded and
// answered as the driver would, and the host's own watchdog is never touched.
#include "platform/watchdog-device.h"

#include "platform/host-record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zt::platform {

int watchdog_device_open() {
  // The host's null device, not a unit path: under an empty root the unit
  // path would be the host's real watchdog, which opening alone would arm.
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) host_record("watchdog open");
  return fd;
}

bool watchdog_device_feed(int fd) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  const char zero = 0;
  ssize_t n;
  do {
    n = ::write(fd, &zero, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return false;
  host_record("watchdog feed");
  return true;
}

}  // namespace zt::platform
