// Reading the handlers' record values.
#include "zlb/serial/record-values.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>

#include "zlb/tcpip/resolver.h"

namespace zlb::serial {

namespace {

// Reads numbers and local addresses out of record text that may be null, blank or too large. The
// number readers skip blanks, take digits up to the first other character and clamp the result;
// the address reader uses them for its port.
char const* skip_blanks(char const* text) {
  while (text && *text && std::isspace(static_cast<unsigned char>(*text))) ++text;
  return text;
}

long long digits(char const*& text) {
  long long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*text))) {
    // Stops growing past INT_MAX but still consumes the remaining digits. The largest v is
    // 21474836479, which fits easily and still shows the caller an overflow.
    if (v <= INT_MAX) v = v * 10 + (*text - '0');
    ++text;
  }
  return v;
}

}  // namespace

int record_unsigned(char const* text) {
  text = skip_blanks(text);
  if (!text) return 0;
  long long v = digits(text);
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

int record_signed(char const* text) {
  text = skip_blanks(text);
  if (!text) return 0;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  long long v = digits(text);
  // For -2147483648 v equals the limit and converts exactly; anything lower is clamped.
  if (negative) return v > -static_cast<long long>(INT_MIN) ? INT_MIN : static_cast<int>(-v);
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

void record_local_address(char const* text, zlb::tcpip::address& out) {
  std::string host(skip_blanks(text) ? skip_blanks(text) : "");
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.back()))) host.pop_back();
  unsigned short port = out.get_host_port();
  if (auto colon = host.find(':'); colon != std::string::npos) {
    int p = record_unsigned(host.c_str() + colon + 1);
    // With :70000 the port stays as it was.
    if (p <= 65535) port = static_cast<unsigned short>(p);
    host.erase(colon);
  }
  unsigned long ip = 0;
  if (!host.empty() &&
      zlb::tcpip::resolver::instance().lookup(host, ip, nullptr) != zlb::tcpip::resolver::state::known)
    ip = 0;
  out = zlb::tcpip::address(ip, port);
}

}  // namespace zlb::serial
