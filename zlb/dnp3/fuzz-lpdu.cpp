// Fuzz target: link frame assembly on bytes cut into reads by the input
// itself. The input is consumed to its end in a bounded loop; every frame
// that comes out is at most 292 bytes, has good CRCs by the gateway's own
// parser, gives user data of the size its length byte says, and traces
// within its buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zlb/dnp3/lpdu.h"
#include "zlb/serial/dnp3-parser.h"

namespace dnp3 = zlb::dnp3;
namespace gw = zlb::serial::filter::dnp3;

namespace {

void check_frame(dnp3::Lpdu const& frame) {
  dnp3::Bytes const& bytes = frame.getBytes();
  if (bytes.size() < 10 || bytes.size() > static_cast<std::size_t>(dnp3::Lpdu::MAX_FRAME)) std::abort();
  if (dnp3::Lpdu::expectedLpduLength(frame.getLenField()) != bytes.size()) std::abort();
  std::vector<unsigned char> flat(bytes.begin(), bytes.end());
  gw::dnp_parser parser;
  int used = parser.data_in(flat.data(), static_cast<int>(flat.size()));
  if (!parser.complete || used != static_cast<int>(flat.size())) std::abort();
  dnp3::Lpdu::UserData data;
  frame.getUserData(data);
  if (data.data.size() + 5 != frame.getLenField()) std::abort();
  // The trace helpers stay within their buffers, however short.
  char line[64], text[3 * 292 + 1], tiny[5];
  frame.str(line, sizeof line);
  frame.str(tiny, sizeof tiny);
  frame.hex(text, sizeof text);
  if (std::strlen(text) != 3 * bytes.size()) std::abort();
  frame.hex(tiny, sizeof tiny);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dnp3::Lpdu frame;
  dnp3::Bytes input;
  std::size_t calls = 0;
  for (std::size_t at = 0; at < size;) {
    // Each read: a length byte, then that many bytes (at least one).
    std::size_t n = std::min<std::size_t>(data[at] % 64 + 1, size - at - 1);
    ++at;
    if (n == 0) break;
    input.insert(input.end(), data + at, data + at + n);
    at += n;
    while (!input.empty()) {
      // Every call completes a frame or takes a byte.
      if (++calls > 2 * size + 2) std::abort();
      std::size_t before = input.size();
      if (frame.buildFromBytes(input)) {
        check_frame(frame);
        frame.reset();
      } else if (input.size() == before) {
        std::abort();
      }
    }
  }
  return 0;
}
