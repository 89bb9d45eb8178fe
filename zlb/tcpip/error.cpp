// The TCP/IP library's exception and its text form.
#include "zlb/tcpip/error.h"

#include <cerrno>
#include <cstring>

namespace zlb::tcpip {

std::string error_text(int number) {
  char buffer[256];
  // GNU strerror_r: returns the text, in buffer or a static string.
  return ::strerror_r(number, buffer, sizeof buffer);
}

error::error(const std::string& where, const std::string& what) : where_(where), what_(what) {}

error::error(const std::string& where, int number)
    : where_(where), what_(error_text(number)), number_(number) {}

// errno is read as the argument, before anything here can change it.
error::error(const std::string& where) : error(where, errno) {}

std::ostream& operator<<(std::ostream& out, const error& e) {
  return out << e.where() << ": " << e.what() << " (" << e.number() << ")";
}

}  // namespace zlb::tcpip
