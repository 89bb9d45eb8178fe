// The exception of the buffer module: where it happened and why, written as
// "where: what".
#pragma once

#include <ostream>
#include <string>

namespace zlb::buffers {

class error {
 public:
  error(std::string where, std::string what) : where_(std::move(where)), what_(std::move(what)) {}

  // The operation that failed ("handle(copy)", ...).
  std::string const& where() const { return where_; }
  std::string const& what() const { return what_; }

 private:
  std::string where_;
  std::string what_;
};

std::ostream& operator<<(std::ostream& out, error const& e);

}  // namespace zlb::buffers
