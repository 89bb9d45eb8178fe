// An IPv4 endpoint (address, port and whether it was given), with its text
// forms. Only IPv4 is handled.
#pragma once

#include <netinet/in.h>

#include <ostream>
#include <string>

#include "zlb/tcpip/address-base.h"

namespace zlb::tcpip {

class address : public address_base {
 public:
  // Not valid, 0.0.0.0, port 0.
  address();
  // Valid, from host-order values.
  address(unsigned long host_address, unsigned short port);
  // A host (name or dotted address) optionally followed by ':' and a decimal
  // port, resolved now; see set_address(const char*).
  address(const char* text);
  address(const std::string& text);
  address(const address& other);
  address& operator=(const address& other);

  // Parses and resolves "host[:port]". Blanks before the host are skipped;
  // a dotted address is taken as it stands, whatever addresses the host has,
  // and a text of only digits and points that is no address ("300.1.1.1")
  // is refused without a look-up; names and the hosts file resolve to IPv4
  // through the system resolver,
  // which may block. A text that does not resolve to IPv4, or whose port is
  // above 65535, leaves the address invalid at 0.0.0.0 with port 0. Returns
  // whether the address is now valid.
  bool set_address(const char* text);
  bool set_address(const std::string& text);
  // The address from a host-order value; valid; the port stays.
  void set_address(unsigned long host_address);
  void set_address(unsigned int host_address);
  // So that set_address(0), the any-address, picks the number.
  void set_address(int host_address);
  // The generic form: takes the 16 bytes of an IPv4 socket address; any
  // other family leaves the bytes alone and the address invalid.
  void set_address(int family, const sockaddr* sa, unsigned int len) override;

  // The low 16 bits of the number.
  void set_port(int port);
  // A decimal port; text above 65535 makes the address invalid (see
  // set_address) and returns false.
  bool set_port(const char* text);

  // Not valid, 0.0.0.0, port 0.
  void invalidate();

  unsigned long get_host_address() const;
  unsigned short get_host_port() const;
  bool is_valid_and_nonzero() const;
  // Whether an address was given (0.0.0.0 included).
  bool is_valid() const { return valid_; }

  // Equal when validity, address and port are all equal.
  bool operator==(const address& other) const;
  bool operator!=(const address& other) const { return !(*this == other); }

  // Dotted address without the port (also when not valid).
  std::string get_address_str() const;
  // Decimal port; empty when it is 0.
  std::string get_port_str() const;
  // Dotted address, then ":port" when the port is not 0.
  std::string get_addr_port_str() const;
  // The address masked to its first prefix bits, dotted; empty for a prefix
  // outside 0..32.
  std::string get_network_id_str(int prefix) const;

  const sockaddr* get_sockaddr() const override;
  sockaddr* get_sockaddr() override;
  unsigned int get_sockaddr_len() const override;
  int get_sockaddr_type() const override;

 private:
  bool valid_ = false;
  sockaddr_in sin_{};
};

// The dotted address, then ":port" when the port is not 0.
std::ostream& operator<<(std::ostream& out, const address& a);

// Leading one bits of a netmask, counted from the top up to the first zero
// bit: 255.255.255.0 gives 24, 255.0.255.0 gives 8.
int get_prefix(const address& mask);

}  // namespace zlb::tcpip
