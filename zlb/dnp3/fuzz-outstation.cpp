// Fuzz target: whole request fragments from a master through an outstation
// with points of every kind, with ticks and events between them. Only the
// codecs' integer errors leave receive, the lock is never left held, every
// frame sent is whole and every response fits one fragment.
//
// Input: repeated [length][control][length bytes of fragment]; the control
// byte's low 3 bits are ticks, bit 3 raises events, bits 4-5 pick the
// datalink and so the master.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

#include "platform/clock.h"
#include "zlb/dnp3/test-outstation.h"

namespace dnp3 = zlb::dnp3;
namespace t = zlb::dnp3::testing;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Time writes are recorded under a root of our own, never the host's.
  static char root[] = "/tmp/fuzz-dnp3-outstation-XXXXXX";
  if (!mkdtemp(root)) std::abort();
  setenv("ZT_ROOT", root, 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  static zt::platform::simulated_clock clock(true);
  zt::platform::use_clock(&clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  t::bench rig(8, 2, 3, 10, 500, 2);
  std::string id = "T:10.0.0.9";
  rig.os.set_persistent_channel(1, 2, id, t::MASTER_ADDRESS);
  t::binary_input bi0(rig.os, 1), bi1(rig.os, 0);
  t::analog_input ai(rig.os, -5);
  t::binary_output bo(rig.os, 1);
  t::analog_output ao(rig.os, 300);
  t::counter c0(rig.os, 7, false), c1(rig.os, 70000, true);
  bi1.assign_class(2);
  ai.assign_class(3);
  bo.set_unsolicit_enabled(true);

  for (std::size_t at = 0; at + 2 <= size;) {
    std::size_t n = std::min<std::size_t>(data[at] % 250, size - at - 2);
    std::uint8_t control = data[at + 1];
    at += 2;
    dnp3::Bytes fragment(data + at, data + at + n);
    at += n;
    int link = (control >> 4) & 0x03;
    if (link > 2) link = 2;
    if (control & 0x08) {
      bi0.value = !bi0.value;
      bi0.new_event();
      bi1.new_event();
      ai.value = ai.value + 1;
      ai.new_event();
      bo.new_event();
      c1.new_event();
    }
    try {
      rig.send(fragment, link, link == 2 ? id : "T:10.0.0." + std::to_string(link + 1));
    } catch (int) {
      // A request cut inside an object: no response, the stack goes on.
    }
    if (rig.os.lock.is_locked()) std::abort();
    rig.tick(control & 0x07);
    for (int l = 0; l < 3; ++l)
      for (auto const& response : rig.responses(l))
        if (response.size() > dnp3::transport::MAX_FRAGMENT || response.size() < 4) std::abort();
    for (auto const& f : rig.wire)
      if (!f.from_master && (f.bytes.size() > static_cast<std::size_t>(dnp3::Lpdu::MAX_FRAME) ||
                             dnp3::Lpdu::expectedLpduLength(f.bytes[2]) != f.bytes.size()))
        std::abort();
    for (int c = 0; c < 2; ++c)
      if (rig.os.get_channel(c)->events.size() > 9) std::abort();
  }
  return 0;
}
