// Poll waits in slices, datagram receives and complete sends.
#include "zlb/tcpip/socket-io.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

namespace zlb::tcpip::io {

// Waits here are timed by poll, that is by the kernel's monotonic clock, so
// the cut-off is taken from the same clock rather than from a test's
// simulated one.
std::int64_t monotonic_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Widened to 64 bits before the multiplication, which a narrower time_t would overflow.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool poll_wait(const std::atomic<int>* fd, int mode, unsigned long limit_us, const cutoff* stop) {
  if (fd->load() < 0) {
    errno = EBADF;
    return false;
  }
  // Kept apart from remaining, which is 0 both without a limit and for a limit under 1 ms.
  const bool limited = limit_us != 0;
  unsigned long remaining = limit_us / 1000;
  short events = mode == 0   ? POLLIN | POLLRDNORM
                 : mode == 1 ? POLLOUT | POLLWRNORM
                             : POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
  for (;;) {
    int f = fd->load();
    if (f < 0) break;
    // A limit of 600000 us gives slices of 250, 250 and 100 ms. With remaining at 0 the slice is a
    // full 250 ms, which is why a limit of 500 us still waits one slice.
    int slice = remaining > 0 && remaining < SLICE_MS ? static_cast<int>(remaining) : SLICE_MS;
    if (stop) {
      // Loaded anew for each slice, so a cut-off set by another thread during the wait takes
      // effect at the next one.
      if (std::int64_t until = stop->load()) {
        std::int64_t left = until - monotonic_now();
        if (left <= 0) {
          errno = EAGAIN;
          return false;
        }
        // Rounded up: 1 ns left becomes 1 ms. Rounding down would give poll a zero timeout and
        // spin until the cut-off.
        std::int64_t left_ms = (left + 999999) / 1000000;
        if (left_ms < slice) slice = static_cast<int>(left_ms);
      }
    }
    remaining = remaining > static_cast<unsigned long>(slice) ? remaining - slice : 0;
    pollfd p{f, events, 0};
    int r = ::poll(&p, 1, slice);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      if (limited && remaining == 0) {
        errno = EAGAIN;
        return false;
      }
      continue;
    }
    // poll reports these three conditions unasked and possibly together with readiness, so they
    // are tested before success.
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return false;
    }
    if (p.revents & POLLERR) {
      errno = EIO;
      return false;
    }
    if (p.revents & POLLHUP) {
      errno = ENOTCONN;
      return false;
    }
    return true;
  }
  // Reached when the descriptor turned negative between slices.
  errno = EBADF;
  return false;
}

int receive_from(const std::atomic<int>* fd, bool nonblocking, unsigned long limit_us, char* buf, int len,
                 sockaddr* from, socklen_t* from_len) {
  for (;;) {
    int f = fd->load();
    if (f < 0) {
      errno = EBADF;
      return -1;
    }
    // Tried before waiting, so data already queued costs no poll. Readiness is only a hint; after
    // a wait the loop comes back here and may wait again with a fresh limit.
    ssize_t n = ::recvfrom(f, buf, len, MSG_DONTWAIT, from, from_len);
    if (n >= 0 || nonblocking) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!poll_wait(fd, 0, limit_us)) return -1;
  }
}

int secure_send(const std::atomic<int>* fd, bool nonblocking, unsigned long limit_us, const char* buf, int len,
                const cutoff* stop) {
  // Comes before the descriptor is looked at, so an empty send succeeds even on a closed one.
  if (len == 0) return 0;
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  int total = 0;
  for (;;) {
    int f = fd->load();
    if (f < 0) {
      errno = EBADF;
      return -1;
    }
    ssize_t n = ::send(f, buf + total, len - total, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (nonblocking) return static_cast<int>(n);
    if (n >= 0) {
      // A partial send advances the offset and the loop goes on. If a later wait fails, the result
      // is -1 and the bytes already sent are not reported.
      total += static_cast<int>(n);
      if (total == len) return total;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!poll_wait(fd, 1, limit_us, stop)) return -1;
  }
}

}  // namespace zlb::tcpip::io
