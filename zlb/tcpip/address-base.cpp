// The generic socket address: owned bytes of any family.
#include "zlb/tcpip/address-base.h"

#include <cstdint>
#include <cstring>

namespace zlb::tcpip {

namespace {

// Holds a socket address as a heap buffer with its length and family, so that bytes of a family
// unknown here can still be stored. Copying and assigning read the source through its virtual
// accessors, because a derived address may keep its bytes elsewhere. Assignment then writes
// through the target's own set_address, which lets a derived target decide what it accepts.
unsigned int buffer_size(connections family) {
  switch (family) {
    case local:
      return 112;
    case ipv4:
      return 16;
  }
  return 0;
}

}  // namespace

address_base::address_base() = default;

address_base::address_base(connections family) : length_(buffer_size(family)), family_(family) {
  if (length_ == 0) return;
  bytes_ = std::make_unique_for_overwrite<unsigned char[]>(length_);
  const auto f = static_cast<std::uint16_t>(family);
  std::memcpy(bytes_.get(), &f, sizeof f);
}

address_base::address_base(const address_base& other)
    : length_(other.get_sockaddr_len()), family_(other.get_sockaddr_type()) {
  if (length_ == 0) return;
  bytes_ = std::make_unique_for_overwrite<unsigned char[]>(length_);
  std::memcpy(bytes_.get(), other.get_sockaddr(), length_);
}

address_base& address_base::operator=(const address_base& other) {
  if (this != &other) set_address(other.get_sockaddr_type(), other.get_sockaddr(), other.get_sockaddr_len());
  return *this;
}

address_base::~address_base() = default;

void address_base::set_address(int family, const sockaddr* sa, unsigned int len) {
  if (len != length_) {
    bytes_.reset(len ? new unsigned char[len] : nullptr);
    length_ = len;
  }
  family_ = family;
  // With an unchanged length the buffer is kept and sa may point into it, which memmove allows and
  // memcpy does not.
  if (len && sa) std::memmove(bytes_.get(), sa, len);
}

const sockaddr* address_base::get_sockaddr() const { return reinterpret_cast<const sockaddr*>(bytes_.get()); }

sockaddr* address_base::get_sockaddr() { return reinterpret_cast<sockaddr*>(bytes_.get()); }

unsigned int address_base::get_sockaddr_len() const { return length_; }

int address_base::get_sockaddr_type() const { return family_; }

}  // namespace zlb::tcpip
