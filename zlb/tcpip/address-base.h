// A socket address of any family, held as owned bytes. Socket operations take
// addresses through this type (by value or as an out-argument) and reach the
// bytes only through the virtual accessors, so any derived address fits.
#pragma once

#include <sys/socket.h>

#include <memory>

#include "zlb/tcpip/types.h"

namespace zlb::tcpip {

class address_base {
 public:
  // No bytes, family 0: an address not given yet.
  address_base();
  // A buffer for the family (112 bytes for local, 16 for ipv4) holding only
  // the family number; other families get no buffer. The kernel fills the rest.
  explicit address_base(connections family);
  // An independent copy of what the other address reports through its accessors.
  address_base(const address_base& other);
  // Stores what the other address reports, through this object's set_address.
  address_base& operator=(const address_base& other);
  virtual ~address_base();

  virtual void set_address(int family, const sockaddr* sa, unsigned int len);
  virtual const sockaddr* get_sockaddr() const;
  // The same bytes for the kernel to fill in (accept, recvfrom).
  virtual sockaddr* get_sockaddr();
  virtual unsigned int get_sockaddr_len() const;
  virtual int get_sockaddr_type() const;

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  unsigned int length_ = 0;
  int family_ = 0;
};

}  // namespace zlb::tcpip
