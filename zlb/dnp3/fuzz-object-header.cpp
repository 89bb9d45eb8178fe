// Fuzz target: object headers decoded one after another from any bytes.
// Decoding never throws, never takes more than it has, and a valid header
// always leaves a known mode with a prefix size that fits it.
#include <cstdint>
#include <cstdlib>

#include "zlb/dnp3/object-header.h"

namespace object = zlb::dnp3::object;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zlb::dnp3::Bytes input(data, data + size);
  while (!input.empty()) {
    std::size_t before = input.size();
    object::header h;
    try {
      h.decode(input);
    } catch (...) {
      std::abort();
    }
    if (input.size() > before) std::abort();
    if (h.mode < object::invalid || h.mode > object::variable) std::abort();
    if (h.mode == object::invalid) {
      // Only the three header bytes and whole fields before the gap go.
      if (before >= 3 && before - input.size() < 3) std::abort();
      break;
    }
    if (h.mode == object::count_with_index || h.mode == object::variable) {
      if (h.prefix_size != 1 && h.prefix_size != 2 && h.prefix_size != 4) std::abort();
    }
    if (h.mode == object::range && before - input.size() < 5) std::abort();
    // Skip some object bytes so the next header starts somewhere new.
    std::size_t skip = std::min<std::size_t>(h.count % 8, input.size());
    input.erase(input.begin(), input.begin() + static_cast<long>(skip));
  }
  return 0;
}
