// The exception of the OS layer: where it happened and why, written as
// "where: what".
#pragma once

#include <ostream>
#include <string>

namespace zlb::os {

class error {
 public:
  error(std::string where, std::string what) : where_(std::move(where)), what_(std::move(what)) {}

  // The operation that failed ("os::delay", "thread::insert:", ...).
  const std::string& where() const { return where_; }
  // The reason; for a failed system call the system's error text.
  const std::string& what() const { return what_; }

 private:
  std::string where_;
  std::string what_;
};

std::ostream& operator<<(std::ostream& out, const error& e);

// The system's text for an error number (strerror, safe in any thread).
std::string system_error_text(int err);

}  // namespace zlb::os
