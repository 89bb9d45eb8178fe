// The stored part of every callback.
#include "zlb/callbacks/functor.h"

namespace zlb::callbacks {

// One union holds either the plain function or the member pointer's bytes, and a null callee marks
// the first case; member and size are then ignored.
functor_base::functor_base(void const* callee, plain_function function, void const* member, unsigned int size)
    : callee_(callee) {
  if (callee == nullptr) {
    storage_.function = function;
    return;
  }
  if (size > storage_size) throw std::length_error("callbacks: member-function pointer too large");
  std::memcpy(storage_.member, member, size);
  std::memset(storage_.member + size, 0, storage_size - size);
}

}  // namespace zlb::callbacks
