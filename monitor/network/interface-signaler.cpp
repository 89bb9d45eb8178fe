// The registry's wake-up: a local datagram socket "/tmp/ifaceev" that any
// thread or process writes a byte to, and the monitor thread's wait on it.
// The wait follows the platform clock, so a test's simulated clock (or the
// simulated unit's faster one) decides when it times out.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "monitor/network/interface-manager.h"
#include "monitor/utils.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "zlb/os/time.h"

namespace zt::qnv::interface {

namespace {

// How often a wait on a simulated clock looks at it again (real time).
constexpr int SIMULATED_SLICE_MS = 2;
constexpr std::size_t DRAIN_CHUNK = 8;
// A sender that never stops cannot hold the monitor thread here.
constexpr int MAX_DRAIN_READS = 4096;

bool socket_address(sockaddr_un& out) {
  std::string path = zt::platform::unit_path(manager::WAKE_SOCKET);
  std::memset(&out, 0, sizeof out);
  out.sun_family = AF_UNIX;
  if (path.size() >= sizeof out.sun_path) return false;
  std::memcpy(out.sun_path, path.c_str(), path.size());
  return true;
}

void sleep_ms(int ms) {
  if (ms > 0) zlb::os::delay(static_cast<unsigned long>(ms) * 1000UL);
}

}  // namespace

void manager::prepare_signaler() {
  close_signaler();
  sockaddr_un where;
  bool placed = socket_address(where);
  if (placed) ::unlink(where.sun_path);
  int fd = placed ? ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    std::cout << "IFACES: failed to set up event socket." << std::endl;
    return;
  }
  descriptor_nonblocking(fd, true);
  wake_socket.store(fd);
}

void manager::close_signaler() {
  int fd = wake_socket.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void manager::wake_signaler() {
  sockaddr_un where;
  if (!socket_address(where)) return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Never blocks the caller: a full queue already holds a wake-up.
  char byte = 'W';
  ::sendto(fd, &byte, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&where), sizeof where);
  ::close(fd);
}

bool manager::wait_readable(int ms, short& revents) {
  int fd = wake_socket.load();
  pollfd p{fd, POLLIN, 0};
  auto& clk = zt::platform::current_clock();
  if (!clk.simulated()) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (r > 0) break;
      if (r == 0) return false;
      if (errno != EINTR) {
        p.revents = POLLERR;
        break;
      }
    }
  } else {
    auto deadline = clk.monotonic() + std::chrono::milliseconds(ms);
    for (;;) {
      int r = ::poll(&p, 1, SIMULATED_SLICE_MS);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) {
        p.revents = POLLERR;
        break;
      }
      if (clk.monotonic() >= deadline) return false;
    }
  }
  revents = p.revents;
  return true;
}

int manager::check_signaler(int ms) {
  if (wake_socket.load() < 0) prepare_signaler();
  if (wake_socket.load() < 0) {
    sleep_ms(ms);
    return 0;
  }
  short revents = 0;
  if (!wait_readable(ms, revents)) return 0;
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
    close_signaler();
    sleep_ms(ms);
    return 0;
  }
  // Every wake-up that came counts once: the datagrams are not looked at.
  char chunk[DRAIN_CHUNK];
  for (int reads = 0; reads < MAX_DRAIN_READS; ++reads) {
    ssize_t n = ::recv(wake_socket.load(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n >= 0) continue;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    close_signaler();
    sleep_ms(ms);
    return 0;
  }
  check();
  return 1;
}

}  // namespace zt::qnv::interface
