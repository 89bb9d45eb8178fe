// Line assembly and sending of the debug channel.
#include "zlb/log/nvlogger.h"

#include "platform/root.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace zt::qnv::log {

nvlogger::nvlogger() = default;

nvlogger::~nvlogger() {
  if (socket_ >= 0) ::close(socket_);
}

nvlogger::int_type nvlogger::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  zlb::os::mutex_guard guard(mutex_);
  put(traits_type::to_char_type(c));
  return c;
}

std::streamsize nvlogger::xsputn(const char* s, std::streamsize n) {
  // One hold for the whole piece keeps it together in its line.
  zlb::os::mutex_guard guard(mutex_);
  for (std::streamsize i = 0; i < n; ++i) put(s[i]);
  return n;
}

void nvlogger::put(char c) {
  if (c == '\n') {
    if (count_ == 0) return;
  } else {
    line_[count_++] = c;
    if (count_ < max_line) return;
  }
  line_[count_++] = '\n';
  line_[count_] = '\0';
  send_line();
  count_ = 0;
}

void nvlogger::send_line() {
  // Resolved at every send: the unit root is fixed for the daemon, but a
  // test points it elsewhere.
  const std::string path = zt::platform::unit_path(destination);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.data(), path.size());

  if (socket_ < 0) {
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return;
  }
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  // Never wait for a collector that is absent or behind.
  if (::sendto(socket_, line_, count_, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
               length) < 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

}  // namespace zt::qnv::log
