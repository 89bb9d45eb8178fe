// Writing the whole of a buffer to a descriptor, resuming after signals and
// short writes.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace zlb::os {

// Writes all size bytes of data, resuming after an interrupted call (EINTR)
// and after a write that took only part. False when a write fails (errno
// tells why; EAGAIN too, since a descriptor that blocks never gives it) or
// takes nothing at all (errno 0).
bool write_all(int fd, const void* data, std::size_t size);
bool write_all(int fd, std::string_view text);

// The same for a descriptor that does not block: when it takes nothing for
// now (EAGAIN, EWOULDBLOCK), wait_writable(fd) is called and the write tried
// again; wait_writable's false gives up (false).
bool write_all(int fd, const void* data, std::size_t size, const std::function<bool(int)>& wait_writable);

}  // namespace zlb::os
