// The exception of the web layer: where it happened and why, written as
// "where: what" (or "where" alone when there is no reason).
#pragma once

#include <ostream>
#include <string>

namespace zlb::web {

class error {
 public:
  explicit error(std::string const& where) : where_(where) {}
  error(std::string const& where, std::string const& what) : where_(where), what_(what) {}
  std::string const& where() const { return where_; }
  std::string const& what() const { return what_; }

 private:
  std::string where_;
  std::string what_;
};

std::ostream& operator<<(std::ostream& out, error const& e);

}  // namespace zlb::web
