// How the web layer's exception prints.
#include "zlb/web/error.h"

namespace zlb::web {

std::ostream& operator<<(std::ostream& out, error const& e) {
  out << e.where();
  if (!e.what().empty()) out << ": " << e.what();
  return out;
}

}  // namespace zlb::web
