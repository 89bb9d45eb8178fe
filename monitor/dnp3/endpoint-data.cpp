// Reading and writing the endpoint's and the masters' records.
#include "monitor/dnp3/endpoint-data.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "zlb/configs/tokenise.h"

namespace zt::qnv::dnp3 {

namespace {

// Unsigned decimal; false for text that is not a number.
bool to_number(const char* text, unsigned long& out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(text, &end, 10);
  return errno == 0 && end != text;
}

// Dotted text, optionally with ":port": reading a record never waits on the
// name service. A port, when given, comes back in `port`; text that is not
// of this form leaves the address as it was.
void parse_dotted(const char* text, zlb::tcpip::address& out, long& port) {
  std::string host = text;
  long given = -1;
  const std::size_t colon = host.find(':');
  if (colon != std::string::npos) {
    unsigned long n = 0;
    if (!to_number(host.c_str() + colon + 1, n) || n > 65535 ||
        host.find_first_not_of("0123456789", colon + 1) != std::string::npos)
      return;
    given = static_cast<long>(n);
    host.resize(colon);
  }
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return;
  out.set_address(static_cast<unsigned long>(ntohl(a.s_addr)));
  port = given;
}

std::string master_key(int index) { return "dnp3-os-mast-" + std::to_string(index); }

}  // namespace

master::master(zlb::configs::agent& store, int i) : index(i), element_(store, master_key(i), "") {
  address_.invalidate();
}

zlb::tcpip::address master::address() const {
  zlb::os::mutex_guard g(lock_);
  return address_;
}

void master::address(const zlb::tcpip::address& a) {
  zlb::os::mutex_guard g(lock_);
  address_ = a;
}

bool master::configured() const {
  zlb::os::mutex_guard g(lock_);
  return address_.is_valid_and_nonzero();
}

void master::update() {
  char* value = nullptr;
  char* next = nullptr;
  zlb::tcpip::address parsed;
  parsed.invalidate();
  bool have_address = false;
  long port = -1;
  long address_port = -1;
  while (char key = zlb::configs::tokenise_element(element_, ';', value, next, 0)) {
    unsigned long number = 0;
    switch (key) {
      case 'e':
        if (to_number(value, number)) enabled = number != 0;
        break;
      case 'i':
        have_address = true;
        parse_dotted(value, parsed, address_port);
        break;
      case 'p':
        if (to_number(value, number) && number <= 65535) port = static_cast<long>(number);
        break;
      case 'd':
        if (to_number(value, number)) link_address = static_cast<std::uint16_t>(number);
        break;
      case 'u':
        if (to_number(value, number)) unsolicited = number != 0;
        break;
      default:
        break;
    }
  }
  // A port in "i" stands unless "p" gives another (our own records keep
  // the port in "p" alone, and its 0 means none).
  if (address_port > 0 && port <= 0) port = address_port;
  zlb::os::mutex_guard g(lock_);
  if (have_address) address_ = parsed;
  if (port >= 0 && address_.is_valid()) address_.set_port(static_cast<int>(port));
}

void master::finalise() {
  zlb::tcpip::address a = address();
  std::string text = a.is_valid() ? a.get_address_str() : "";
  element_.formatted_set("e=%d;i=%s;p=%d;d=%d;u=%d", enabled ? 1 : 0, text.c_str(),
                         a.is_valid() ? a.get_host_port() : 0, link_address.load(), unsolicited ? 1 : 0);
}

endpoint_data::endpoint_data(zlb::configs::agent& store) : element_(store, "dnp3-os-config", "") {
  for (int i = 0; i < MASTERS; ++i) masters.push_back(std::make_unique<master>(store, i));
}

void endpoint_data::update() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(element_, ';', value, next, 0)) {
    unsigned long n = 0;
    if (!to_number(value, n)) continue;
    switch (key) {
      case 'm': mode = static_cast<int>(n); break;
      case 'd': local_address = static_cast<std::uint16_t>(n); break;
      case 'e': default_master = static_cast<std::uint16_t>(n); break;
      case 'o': use_loopback = n != 0; break;
      case 'p': port = static_cast<int>(n & 0xFFFF); break;
      case 'l': limit_master = n != 0; break;
      case 't': keepalive = static_cast<int>(n); break;
      case 'c': confirm_timeout = static_cast<int>(n); break;
      case 'r': confirm_resends = static_cast<int>(n); break;
      case 'n': unsol_default = n != 0; break;
      case 'u': use_local_time = n != 0; break;
      default: break;  // f-k, q, s and any other key of older releases
    }
  }
  for (auto& m : masters) m->update();
}

void endpoint_data::finalise() {
  element_.formatted_set("m=%d;d=%d;e=%d;o=%d;p=%d;l=%d;t=%d;c=%d;r=%d;n=%d;u=%d", mode.load(), local_address.load(),
                         default_master.load(), use_loopback ? 1 : 0, port.load(), limit_master ? 1 : 0,
                         keepalive.load(), confirm_timeout.load(), confirm_resends.load(), unsol_default ? 1 : 0,
                         use_local_time ? 1 : 0);
  for (auto& m : masters) m->finalise();
}

zlb::tcpip::address endpoint_data::listen_address() const {
  return zlb::tcpip::address(0UL, static_cast<unsigned short>(port.load()));
}

std::vector<master*> endpoint_data::unsolicited_masters() {
  std::vector<master*> out;
  for (auto& m : masters)
    if (m->configured() && m->unsolicited) out.push_back(m.get());
  return out;
}

}  // namespace zt::qnv::dnp3
