// System-log records sent over the unit's log socket.
#include "platform/system-log.h"

#include "platform/clock.h"
#include "platform/root.h"

#include <mutex>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace zt::platform {

namespace {
std::mutex log_lock;
std::string log_ident;
int log_options = 0;
int log_facility = LOG_USER;
int log_fd = -1;
constexpr int SEND_PATIENCE_S = 2;
// Set once a record waited its whole patience: the daemon is not reading, and
// later records are sent only if there is room, until one goes through.
bool log_stalled = false;

bool connect_log() {
  if (log_fd >= 0) return true;
  std::string path = unit_path("/dev/log");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return false;
  }
  // A burst of records waits for the log daemon to take them (its queue
  // holds only a few datagrams), but a daemon that stopped reading holds the
  // unit back no longer than this.
  timeval patience{SEND_PATIENCE_S, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  log_fd = fd;
  log_stalled = false;
  return true;
}
}  // namespace

void open_system_log(const std::string& ident, int options, int facility) {
  std::lock_guard<std::mutex> g(log_lock);
  log_ident = ident;
  log_options = options;
  log_facility = facility;
}

void system_log(int priority, std::string_view message) {
  std::lock_guard<std::mutex> g(log_lock);
  if (!connect_log()) return;
  timespec now = current_clock().wall();
  tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
  std::string record = "<" + std::to_string((priority & LOG_PRIMASK) | log_facility) + ">" + stamp + " ";
  record += log_ident;
  if (log_options & LOG_PID) record += "[" + std::to_string(getpid()) + "]";
  record += ": ";
  record.append(message);
  const ssize_t sent = send(log_fd, record.data(), record.size(), MSG_NOSIGNAL | (log_stalled ? MSG_DONTWAIT : 0));
  if (sent >= 0) {
    log_stalled = false;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    log_stalled = true;
  } else if (errno == ECONNREFUSED || errno == ENOTCONN || errno == EBADF) {
    // The listener went away; try a fresh socket with the next record.
    close(log_fd);
    log_fd = -1;
  }
}

void close_system_log() {
  std::lock_guard<std::mutex> g(log_lock);
  if (log_fd >= 0) close(log_fd);
  log_fd = -1;
}

}  // namespace zt::platform
