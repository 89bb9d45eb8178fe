// The socket interface's enumerations. Their values are the Linux numbers and
// go to the system unchanged.
#pragma once

namespace zlb::tcpip {

// Address families.
enum connections {
  local = 1,  // AF_UNIX
  ipv4 = 2,   // AF_INET
};

// Socket types.
enum types {
  stream = 1,    // SOCK_STREAM (TCP)
  datagram = 2,  // SOCK_DGRAM (UDP)
};

// Options at level SOL_SOCKET.
enum options {
  reuse_address = 2,  // SO_REUSEADDR
  keep_alive = 9,     // SO_KEEPALIVE
};

// Options at level IPPROTO_TCP.
enum tcp_options {
  no_delay = 1,       // TCP_NODELAY
  keep_idle = 4,      // TCP_KEEPIDLE, seconds
  keep_interval = 5,  // TCP_KEEPINTVL, seconds
  keep_count = 6,     // TCP_KEEPCNT, probes
};

}  // namespace zlb::tcpip
