// Fuzz target: the dial-on-demand daemon's monitor output, read in pieces
// of the sizes the input's first byte picks. Events never carry a line end,
// and unfinished text stays bounded.
#include <cstdint>
#include <cstdlib>

#include "monitor/network/diald-manager.h"
#include "monitor/network/diald-monitor.h"

namespace zd = zt::qnv::diald;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t piece = data[0] % 64 + 1;
  zd::monitor_reader reader;
  const char* text = reinterpret_cast<const char*>(data + 1);
  std::size_t left = size - 1;
  while (left > 0) {
    std::size_t n = left < piece ? left : piece;
    for (const auto& e : reader.take(text, n)) {
      if (e.text.find_first_of("\r\n") != std::string::npos) std::abort();
      if (e.kind == zd::monitor_event::STATE) {
        if (e.text.empty()) std::abort();
        int s = zd::diald_state_from_name(e.text);
        if (s < 0 || s > zd::STATE_UNKNOWN) std::abort();
        if (zd::diald_state_description(s) == nullptr) std::abort();
      }
    }
    text += n;
    left -= n;
  }
  if (reader.section() < 0 || reader.section() > 3) std::abort();
  return 0;
}
