// Device-private requests to an Ethernet driver (SIOCDEVPRIVATE and the
// numbers after it), issued on a socket with the interface's name and a
// record of the driver's own.
//
// A host's interfaces are not the unit's: the host implementation sends no
// request. It records each one under the root (platform/host-record.h) as
//   "interface private eth1 0x89ff 15001300..." (the record in hexadecimal)
// and answers as the unit's driver does, with success.
#pragma once

#include <cstddef>

namespace zt::platform {

// The socket the requests go through (on the unit an IPv4 raw socket with
// protocol 255): a descriptor, or -1 with errno set.
int private_request_socket();
// Request number on the interface named (at most 15 characters are used),
// with the driver's record as its data: 0, or -1 with errno set.
int interface_private_request(int fd, const char* interface, unsigned long request, void* data, std::size_t size);
void private_request_close(int fd);

}  // namespace zt::platform
