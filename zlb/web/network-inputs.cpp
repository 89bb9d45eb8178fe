// The network pages' input checks.
#include "zlb/web/network-inputs.h"

#include <arpa/inet.h>

#include <cctype>

namespace zt::qnv::web {

namespace {

// Checks typed network values as plain text, each check on its own and without shared state.
// page_address leaves the parsing to inet_pton, while canonical_mac reads its pairs through
// hex_digit. Both write to out only once the whole text is accepted.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool page_address(char const* text, zlb::tcpip::address& out) {
  if (text == nullptr) return false;
  std::string word = text;
  word.erase(0, word.find_first_not_of(" \t"));
  // For blanks only, the text is already empty here: find_last_not_of gives npos, and adding 1
  // wraps to 0, a valid position for erase.
  word.erase(word.find_last_not_of(" \t") + 1);
  if (word.empty()) {
    out.invalidate();
    return true;
  }
  // inet_pton takes four decimal parts and nothing else.
  in_addr a{};
  if (::inet_pton(AF_INET, word.c_str(), &a) != 1) return false;
  out.set_address(static_cast<unsigned long>(ntohl(a.s_addr)));
  return true;
}

bool canonical_mac(const char* text, std::string& out) {
  static const char digits[] = "0123456789abcdef";
  std::string mac;
  for (int i = 0; i < 6; ++i) {
    // A short text is never read past its end: the NUL is no hex digit and no separator, so the
    // loop returns at it.
    const char* pair = text + 3 * i;
    const int high = hex_digit(pair[0]);
    const int low = high < 0 ? -1 : hex_digit(pair[1]);
    if (low < 0) return false;
    const char after = pair[2];
    if (i < 5 ? (after != ':' && after != '-') : after != '\0') return false;
    if (i > 0) mac += ':';
    mac += digits[high];
    mac += digits[low];
  }
  out = mac;
  return true;
}

bool valid_poll_address(char const* text) {
  std::string host = text;
  // The first colon splits, so in "a:1:2" the port is "1:2" and its colon is refused as no digit.
  const std::string::size_type colon = host.find(':');
  if (colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (unsigned char c : port)
      if (!std::isdigit(c)) return false;
    host.resize(colon);
  }
  // A host name is at most 253 characters.
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  return true;
}

bool has_control_characters(char const* text) {
  for (; *text != '\0'; ++text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // the cast keeps UTF-8 text acceptable.
    const unsigned char c = static_cast<unsigned char>(*text);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace zt::qnv::web
