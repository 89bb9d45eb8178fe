// Fuzz target: the receive path of one connection, datalink then transport,
// on bytes cut into reads by the input itself, with keepalive ticks between
// reads. Nothing throws, every frame sent back is a whole frame of at most
// 292 bytes, neither the frame under assembly nor the fragment grows past
// its cap, and every call takes input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zlb/dnp3/datalink.h"
#include "zlb/dnp3/transport.h"

namespace dnp3 = zlb::dnp3;

namespace {

struct wire {
  void sent(int, dnp3::Lpdu const& frame) {
    if (frame.getBytes().size() > static_cast<std::size_t>(dnp3::Lpdu::MAX_FRAME)) std::abort();
    if (dnp3::Lpdu::expectedLpduLength(frame.getLenField()) != frame.getBytes().size()) std::abort();
    ++frames;
  }
  std::size_t frames = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wire out;
  dnp3::datalink::transmit_functor callback = zlb::callbacks::make(&callback, out, &wire::sent);
  dnp3::datalink link(&callback, 0);
  link.setup(1, 0xFFFF, 10, 500, false);
  link.reset(true);
  dnp3::transport::function transport;
  transport.set_datalink(link);
  std::string id = "T:127.0.0.1";
  dnp3::Bytes input;
  std::size_t calls = 0, ticks = 0;
  try {
    for (std::size_t at = 0; at < size;) {
      std::uint8_t control = data[at++];
      std::size_t n = std::min<std::size_t>(control % 64 + 1, size - at);
      input.insert(input.end(), data + at, data + at + n);
      at += n;
      for (int t = 0; t < (control >> 6); ++t, ++ticks) link.tick();
      while (!input.empty()) {
        if (++calls > size + 1) std::abort();
        std::size_t before = input.size();
        dnp3::Lpdu::UserData& user = link.receive(input, id);
        if (input.size() >= before) std::abort();
        if (link.rx_frame.getBytes().size() > static_cast<std::size_t>(dnp3::Lpdu::MAX_FRAME)) std::abort();
        std::uint16_t from;
        if (!user.data.empty() && transport.receive(from, user)) {
          // A whole fragment: send it back as the outstation's answer would go.
          dnp3::Bytes reply = transport.fragment;
          transport.transmit(from, reply);
        }
        if (transport.fragment.size() > dnp3::transport::MAX_FRAGMENT) std::abort();
      }
    }
  } catch (...) {
    std::abort();
  }
  // One answer per frame taken, the segments of an echoed fragment (at most
  // nine), a keepalive request per tick.
  if (out.frames > 10 * calls + ticks) std::abort();
  return 0;
}
