// The exception of the buffer module.
#include "zlb/buffers/error.h"

namespace zlb::buffers {

std::ostream& operator<<(std::ostream& out, error const& e) { return out << e.where() << ": " << e.what(); }

}  // namespace zlb::buffers
