// A peer as the configuration names it: a host name or dotted address with a
// port, resolved only when asked.
#pragma once

#include <ostream>
#include <string>

#include "zlb/tcpip/address.h"

namespace zlb::tcpip {

class FQDNAddress {
 public:
  FQDNAddress() = default;
  FQDNAddress(const std::string& host, unsigned short port);
  FQDNAddress(const char* host, unsigned short port);

  // Replaces the host with the trimmed text; the port stays.
  void SetHost(const std::string& host);
  void SetHost(const char* host);

  // The host, then ":port" when the port is not 0.
  std::string GetHostPort() const;
  // out = the host resolved now, then the port applied when it is not 0.
  // Returns whether the host resolved (the caller may also inspect out).
  bool GetAddress(address& out) const;
  // A host is set and resolves now to an address other than 0.0.0.0.
  bool ValidHost() const;
  // As ValidHost, and a port is set.
  bool ValidHostPort() const;

  bool operator==(const FQDNAddress& other) const { return host == other.host && port == other.port; }

  std::string host;         // trimmed of blanks at both ends
  unsigned short port = 0;  // host order; 0: none given
};

// The host only.
std::ostream& operator<<(std::ostream& out, const FQDNAddress& a);

// The text without the blanks (isspace) at either end.
std::string trim_blanks(const std::string& text);

}  // namespace zlb::tcpip
