// The exception of the tar extractor: one message, printed as "untar: " and
// the message.
#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>

namespace zlb::untar {

class error : public std::runtime_error {
 public:
  explicit error(std::string const& message);
  // The message without the "untar: " prefix.
  std::string const& message() const { return message_; }

 private:
  std::string message_;
};

std::ostream& operator<<(std::ostream& out, error const& e);

}  // namespace zlb::untar
