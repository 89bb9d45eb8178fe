// Configured peers: a host text and a port, resolved on demand.
#include "zlb/tcpip/fqdn-address.h"

#include <cctype>

namespace zlb::tcpip {

std::string trim_blanks(const std::string& text) {
  // The cast keeps bytes above 127 from reaching isspace as negative values, for which its
  // behaviour is undefined.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::string::size_type begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  // For text made only of blanks, begin has met end, so the result is empty.
  return text.substr(begin, end - begin);
}

FQDNAddress::FQDNAddress(const std::string& h, unsigned short p) : host(trim_blanks(h)), port(p) {}

// A null host becomes the empty text, since a std::string cannot be built from a null pointer.
FQDNAddress::FQDNAddress(const char* h, unsigned short p) : FQDNAddress(std::string(h ? h : ""), p) {}

void FQDNAddress::SetHost(const std::string& h) { host = trim_blanks(h); }

void FQDNAddress::SetHost(const char* h) { SetHost(std::string(h ? h : "")); }

std::string FQDNAddress::GetHostPort() const { return port ? host + ":" + std::to_string(port) : host; }

bool FQDNAddress::GetAddress(address& out) const {
  bool resolved = out.set_address(host);
  // The port is applied even when the host did not resolve; port 0 leaves out's port alone.
  if (port) out.set_port(port);
  return resolved;
}

bool FQDNAddress::ValidHost() const {
  if (host.empty()) return false;
  address a;
  GetAddress(a);
  return a.is_valid_and_nonzero();
}

// The port is tested first, so a missing one costs no lookup.
bool FQDNAddress::ValidHostPort() const { return port != 0 && ValidHost(); }

std::ostream& operator<<(std::ostream& out, const FQDNAddress& a) { return out << a.host; }

}  // namespace zlb::tcpip
