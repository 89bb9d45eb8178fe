// The exception of the tar extractor.
#include "zlb/untar/error.h"

#include <ostream>

namespace zlb::untar {

error::error(std::string const& message) : std::runtime_error("untar: " + message), message_(message) {}

std::ostream& operator<<(std::ostream& out, error const& e) { return out << e.what(); }

}  // namespace zlb::untar
