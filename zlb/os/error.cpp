// The OS layer's exception and the system error texts it carries.
#include "zlb/os/error.h"

#include <cstring>

namespace zlb::os {

std::ostream& operator<<(std::ostream& out, const error& e) {
  return out << e.where() << ": " << e.what();
}

std::string system_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns either buf or a static text.
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace zlb::os
