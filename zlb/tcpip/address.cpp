// IPv4 endpoints: parsing and resolving text, and the text forms.
#include "zlb/tcpip/address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zlb::tcpip {

namespace {

sockaddr_in cleared() {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  return s;
}

std::string dotted(in_addr a) {
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) return {};
  return text;
}

// A decimal port as strtoul reads it; false above 65535 (a minus sign wraps
// in strtoul and lands there too).
bool parse_port(const char* text, unsigned short& port) {
  // strtoul reports an overflow through errno but does not clear it on success, so an ERANGE left
  // by an earlier call would refuse a good port.
  errno = 0;
  unsigned long value = std::strtoul(text, nullptr, 10);
  if (errno == ERANGE || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

address::address() : sin_(cleared()) {}

address::address(unsigned long host_address, unsigned short port) : valid_(true), sin_(cleared()) {
  sin_.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(host_address));
  sin_.sin_port = htons(port);
}

address::address(const char* text) : sin_(cleared()) { set_address(text); }

address::address(const std::string& text) : address(text.c_str()) {}

// The base is default-constructed because its copy constructor would allocate a second copy of the
// bytes that the accessors here never read.
address::address(const address& other) : address_base(), valid_(other.valid_), sin_(other.sin_) {}

address& address::operator=(const address& other) {
  valid_ = other.valid_;
  sin_ = other.sin_;
  return *this;
}

bool address::set_address(const char* text) {
  invalidate();
  if (!text) return false;
  while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
  if (!*text) return false;

  std::string host(text);
  std::string port_text;
  bool has_port = false;
  if (auto colon = host.find(':'); colon != std::string::npos) {
    port_text = host.substr(colon + 1);
    host.erase(colon);
    has_port = true;
  }

  unsigned short port = 0;
  // A bare colon gives an empty port text, which strtoul reads as 0. A refused port returns before
  // any look-up.
  if (has_port && !parse_port(port_text.c_str(), port)) return false;

  // A dotted address stands as it is. Asked with the system's default
  // hints, it would come back only IPv4-mapped while the host has no IPv4
  // address of its own (eth0 at boot, before its address is applied).
  in_addr number{};
  if (inet_pton(AF_INET, host.c_str(), &number) == 1) {
    sin_.sin_addr = number;
  } else if (host.find_first_not_of("0123456789.") == std::string::npos) {
    // Digits and points are an address or nothing ("300.1.1.1"): the
    // resolver is never asked for such a name.
    if (inet_aton(host.c_str(), &number) == 0) return false;
    sin_.sin_addr = number;
  } else {
    // A name: its IPv4 addresses only, whatever addresses the host has.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the resolver would repeat each address once per type; only the first
    // entry is used.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    bool any = found && found->ai_addr && found->ai_family == AF_INET;
    // Copied out before freeaddrinfo releases the list that found points to.
    if (any) sin_.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    if (!any) return false;
  }
  valid_ = true;
  sin_.sin_port = htons(port);
  return true;
}

bool address::set_address(const std::string& text) { return set_address(text.c_str()); }

void address::set_address(unsigned long host_address) {
  sin_.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(host_address));
  valid_ = true;
}

void address::set_address(unsigned int host_address) { set_address(static_cast<unsigned long>(host_address)); }

// The cast keeps the 32-bit pattern, so -1 becomes 0xFFFFFFFF, which is 255.255.255.255.
void address::set_address(int host_address) { set_address(static_cast<unsigned int>(host_address)); }

void address::set_address(int family, const sockaddr* sa, unsigned int) {
  if (family == AF_INET && sa) std::memcpy(&sin_, sa, sizeof sin_);
  valid_ = family == AF_INET;
}

void address::set_port(int port) { sin_.sin_port = htons(static_cast<unsigned short>(port & 0xffff)); }

bool address::set_port(const char* text) {
  unsigned short port = 0;
  if (!text || !parse_port(text, port)) {
    invalidate();
    return false;
  }
  sin_.sin_port = htons(port);
  return true;
}

void address::invalidate() {
  valid_ = false;
  sin_ = cleared();
}

unsigned long address::get_host_address() const { return ntohl(sin_.sin_addr.s_addr); }

unsigned short address::get_host_port() const { return ntohs(sin_.sin_port); }

bool address::is_valid_and_nonzero() const { return valid_ && sin_.sin_addr.s_addr != 0; }

bool address::operator==(const address& other) const {
  return valid_ == other.valid_ && sin_.sin_addr.s_addr == other.sin_.sin_addr.s_addr &&
         sin_.sin_port == other.sin_.sin_port;
}

std::string address::get_address_str() const { return dotted(sin_.sin_addr); }

std::string address::get_port_str() const {
  unsigned short port = get_host_port();
  return port ? std::to_string(port) : std::string();
}

std::string address::get_addr_port_str() const {
  unsigned short port = get_host_port();
  return port ? get_address_str() + ":" + std::to_string(port) : get_address_str();
}

std::string address::get_network_id_str(int prefix) const {
  // As unsigned, a negative prefix becomes a huge number, so one comparison refuses both -1 and
  // 33.
  if (static_cast<unsigned int>(prefix) > 32) return {};
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  in_addr masked;
  masked.s_addr = sin_.sin_addr.s_addr & htonl(mask);
  return dotted(masked);
}

const sockaddr* address::get_sockaddr() const { return reinterpret_cast<const sockaddr*>(&sin_); }

sockaddr* address::get_sockaddr() { return reinterpret_cast<sockaddr*>(&sin_); }

unsigned int address::get_sockaddr_len() const { return sizeof sin_; }

int address::get_sockaddr_type() const { return AF_INET; }

std::ostream& operator<<(std::ostream& out, const address& a) { return out << a.get_addr_port_str(); }

int get_prefix(const address& mask) {
  std::uint32_t bits = static_cast<std::uint32_t>(mask.get_host_address());
  int n = 0;
  while (n < 32 && (bits & (0x80000000u >> n))) ++n;
  return n;
}

}  // namespace zlb::tcpip
