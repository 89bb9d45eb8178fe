// Giving a buffer back.
#include "zlb/buffers/buffer.h"

namespace zlb::buffers {

void buffer::release() {
  zlb::os::interrupts_guard g;
  if (references == 0) return;
  if (--references == 0) {
    place = in_pool;
    home->push_back(*this);
  }
}

}  // namespace zlb::buffers
