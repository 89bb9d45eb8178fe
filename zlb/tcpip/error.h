// The exception of the TCP/IP library: the operation that failed, why, and the
// system error number (0 when there is none).
#pragma once

#include <ostream>
#include <string>

namespace zlb::tcpip {

class error {
 public:
  error(const std::string& where, const std::string& what);
  // what() is the system's text for the number.
  error(const std::string& where, int number);
  // Takes the text and the number from errno as it stands now.
  explicit error(const std::string& where);

  // The operation that failed ("socket::connect", ...).
  const std::string& where() const { return where_; }
  const std::string& what() const { return what_; }
  int number() const { return number_; }

 private:
  std::string where_;
  std::string what_;
  int number_ = 0;
};

// "where: what (number)".
std::ostream& operator<<(std::ostream& out, const error& e);

// The system's text for an error number, safe in any thread.
std::string error_text(int number);

}  // namespace zlb::tcpip
