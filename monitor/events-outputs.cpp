// Output words and the limited hand-over of a firing mask.
#include "monitor/events-outputs.h"

#include <cstring>

#include "monitor/utils.h"

namespace zt::qnv::events {

namespace {
const char* const words[output_count] = {"snmp", "dnp3", "sms", "email"};
}

const char* output_word(outputs o) { return o < output_count ? words[o] : nullptr; }

bool output_from_word(const char* word, outputs& o) {
  if (word == nullptr) return false;
  for (unsigned i = 0; i < output_count; ++i) {
    if (std::strcmp(word, words[i]) == 0) {
      o = static_cast<outputs>(i);
      return true;
    }
  }
  return false;
}

unsigned long send_outputs(unsigned long mask, const output_limits& limits, output_sender& sender) {
  unsigned long sent = 0;
  for (unsigned i = 0; i < output_count; ++i) {
    auto o = static_cast<outputs>(i);
    if ((mask & output_bit(o)) == 0) continue;
    // The limiter is asked only for an output that fires, so that it counts
    // real messages.
    if (limits.channel[i] != nullptr && !limits.channel[i]->can_event()) continue;
    sender.send(o);
    sent |= output_bit(o);
  }
  return sent;
}

}  // namespace zt::qnv::events
