// The serial PPP settings' two records, and the words pppd reads.
#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitor/serial/serial-ppp.h"

namespace zt::qnv::serial::ppp {

namespace {

// A whole decimal number with an optional sign; false for anything else.
bool number(std::string const& text, int& out) {
  // An empty value is refused here, so an item such as "d=" leaves its field as it was.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // The end checks refuse both "two", where no digit was read, and "1x", where reading stopped at
  // the x. The int limits matter where long is wider than int: 3000000000 fits a 64-bit long
  // without ERANGE.
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  // strtol also takes leading blanks, which a record never has.
  if (text[0] == ' ' || text[0] == '\t' || text[0] == '\n') return false;
  out = static_cast<int>(v);
  return true;
}

// Dotted IPv4 only: nothing is looked up.
bool dotted(std::string const& text, zlb::tcpip::address& out) {
  in_addr a{};
  // On failure out stays untouched, so "10.1.2" or a host name keeps the address already in the
  // field.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out.set_address(static_cast<unsigned long>(ntohl(a.s_addr)));
  return true;
}

// Addresses are handled first because they are not numbers; the remaining keys must pass number()
// before a field changes.
void apply(char key, std::string const& value, data& d) {
  int n = 0;
  switch (key) {
    case 'l':
      dotted(value, d.local);
      return;
    case 'r':
      dotted(value, d.remote);
      return;
    default:
      break;
  }
  if (!number(value, n)) return;
  switch (key) {
    case 'p':
      d.proxy_arp = n != 0;
      break;
    case 'a':
      d.auth_mode = n;
      break;
    case 'c':
      d.auth_client = n != 0;
      break;
    case 'q':
      d.ppp_mode = n;
      break;
    case 'd':
      d.dcc_mode = n;
      break;
    case 'e':
      d.specify_local = n != 0;
      break;
    case 'f':
      d.specify_remote = n != 0;
      break;
    case 'z':
      d.debug = n != 0;
      break;
    // The older keys said the opposite: 0 meant "insist".
    case 'm':
      // m and e set the same field, so the later item wins: "e=1;m=1" ends as false.
      d.specify_local = n == 0;
      break;
    case 's':
      d.specify_remote = n == 0;
      break;
    default:
      break;
  }
}

}  // namespace

data::data(int port) { reset(port); }

void data::reset(int port) {
  unsigned long net = (10UL << 24) | (100UL << 16) | ((static_cast<unsigned long>(port + 101) & 0xFF) << 8);
  local = zlb::tcpip::address(net | 1, 0);
  remote = zlb::tcpip::address(net | 2, 0);
  specify_local = specify_remote = proxy_arp = auth_client = debug = false;
  auth_mode = dcc_mode = ppp_mode = 0;
  username.clear();
  password.clear();
}

void read_params(char const* text, data& d) {
  if (!text) return;
  std::string s(text);
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t end = s.find(';', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    // The second character must be '=', which drops "pp=1", "=3" and "z" but lets "d=" through
    // with an empty value.
    if (item.size() >= 2 && item[1] == '=') apply(item[0], item.substr(2), d);
    pos = end + 1;
  }
}

void read_userpass(char const* text, data& d) {
  if (!text) return;
  std::string s(text);
  std::size_t pos = 0;
  while (pos < s.size()) {
    // The password is the last key: it runs to the end, ';' and all.
    if (s.compare(pos, 2, "p=") == 0) {
      d.password = s.substr(pos + 2);
      return;
    }
    std::size_t end = s.find(';', pos);
    if (end == std::string::npos) end = s.size();
    if (s.compare(pos, 2, "u=") == 0) d.username = s.substr(pos + 2, end - pos - 2);
    pos = end + 1;
  }
}

std::string params_text(data const& d) {
  // The longest text fits: 29 fixed characters, two addresses of 15, three ints of 11 and five
  // flags of 1 make 97, plus the terminator.
  char out[160];
  std::snprintf(out, sizeof out, "l=%s;r=%s;p=%d;a=%d;c=%d;q=%d;d=%d;e=%d;f=%d;z=%d", d.local.get_address_str().c_str(),
                d.remote.get_address_str().c_str(), d.proxy_arp ? 1 : 0, d.auth_mode, d.auth_client ? 1 : 0,
                d.ppp_mode, d.dcc_mode, d.specify_local ? 1 : 0, d.specify_remote ? 1 : 0, d.debug ? 1 : 0);
  return out;
}

// The password has to stay last, because read_userpass takes everything after "p=" as part of it.
std::string userpass_text(data const& d) { return "u=" + d.username + ";p=" + d.password; }

bool printable(std::string const& text) {
  // Read as unsigned char, bytes from 0x80 up are not negative and so pass as printable.
  for (unsigned char c : text)
    if (c < ' ' || c == 0x7F) return false;
  return true;
}

std::string pppd_word(std::string const& text) {
  // A bare empty result means refusal; an empty but acceptable text comes back as a pair of quotes
  // instead.
  if (!printable(text)) return "";
  bool plain = !text.empty();
  for (unsigned char c : text)
    if (c == ' ' || c == '"' || c == '\'' || c == '\\' || c == '#') plain = false;
  if (plain) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace zt::qnv::serial::ppp
