// Device-private interface requests on a host: recorded, never sent.
#include "platform/interface-request.h"

#include "platform/host-record.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zt::platform {

int private_request_socket() {
  // Any socket will do for a request that is not sent; this one needs no
  // privilege.
  return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int interface_private_request(int fd, const char* interface, unsigned long request, void* data, std::size_t size) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (interface == nullptr || (data == nullptr && size != 0)) {
    errno = EINVAL;
    return -1;
  }
  char name[IFNAMSIZ] = {};
  std::strncpy(name, interface, IFNAMSIZ - 1);
  char head[64];
  std::snprintf(head, sizeof head, "interface private %s 0x%lx ", name, request);
  std::string line = head;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    line += hex;
  }
  host_record(line);
  return 0;
}

void private_request_close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace zt::platform
