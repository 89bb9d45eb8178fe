// The waits and transfers beneath zlb::tcpip::socket. Descriptors are
// non-blocking; a blocking operation is a non-blocking call plus a poll in
// slices of at most 250 ms, each slice reading the descriptor again, so a
// close in another thread ends the wait within one slice.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

namespace zlb::tcpip::io {

// Poll waits never block longer than this at a time.
constexpr int SLICE_MS = 250;

// A point on the monotonic clock (nanoseconds) after which waits give up; 0
// means none. Shared with other threads so that one can cut a running wait
// short.
using cutoff = std::atomic<std::int64_t>;

// Now on the monotonic clock that poll itself uses, in nanoseconds.
std::int64_t monotonic_now();

// mode 0 readable, 1 writable, otherwise either. limit_us 0 waits without
// limit, a limit under 1 ms waits one slice. True when ready; false with
// errno EAGAIN (limit or cutoff passed), EBADF (descriptor closed, before or
// during the wait), EIO (POLLERR), ENOTCONN (POLLHUP) or poll's own errno.
bool poll_wait(const std::atomic<int>* fd, int mode, unsigned long limit_us, const cutoff* stop = nullptr);

// One datagram (or stream read) with recvfrom; waits for data unless
// nonblocking. The result of recvfrom, or -1 with errno from the wait.
int receive_from(const std::atomic<int>* fd, bool nonblocking, unsigned long limit_us, char* buf, int len,
                 sockaddr* from, socklen_t* from_len);

// Sends all len bytes, waiting for room each time the kernel buffer is full
// (limit_us per wait). With nonblocking, one send and its result as it is.
// Returns len, or -1 with errno; 0 for an empty buffer. Never raises SIGPIPE.
int secure_send(const std::atomic<int>* fd, bool nonblocking, unsigned long limit_us, const char* buf, int len,
                const cutoff* stop = nullptr);

}  // namespace zlb::tcpip::io
