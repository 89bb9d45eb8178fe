// The four alarm channels every event owner drives, their modes, and the
// hand-over of a firing mask to the owner's senders under per-channel limits.
#pragma once

#include <cstdint>

namespace zt::qnv {
class rate_limit;
}

namespace zt::qnv::events {

// Output i fires as bit i of a mask.
enum outputs : std::uint32_t {
  output_snmp = 0,   // SNMP notification
  output_dnp3 = 1,   // DNP3 event
  output_sms = 2,    // SMS message
  output_email = 3,  // e-mail message
};
inline constexpr unsigned output_count = 4;

inline constexpr unsigned long output_bit(outputs o) { return 1UL << o; }

// When an output fires; a stored mode may hold any value, and only these
// three fire.
enum states : std::uint32_t {
  fires_never = 0,
  fires_on_raise = 1,
  fires_on_clear = 2,
  fires_on_both = 3,
};

// The word the web area uses for an output ("snmp", "dnp3", "sms",
// "email"); null above 3.
const char* output_word(outputs o);
// The output a word names; false for any other word.
bool output_from_word(const char* word, outputs& o);

// What an owner does to send one output of its alarm.
class output_sender {
 public:
  virtual ~output_sender() = default;
  virtual void send(outputs o) = 0;
};

// The limiter an owner applies to each channel before sending, indexed by
// output. Null lets the channel through: it has no limit, or its sender
// limits itself (the SMS and e-mail services count against the daemon's
// limiters on their own, so an owner leaves those slots empty rather than
// counting a message twice).
struct output_limits {
  zt::qnv::rate_limit* channel[output_count] = {};
};

// Sends each output of the mask, in the order 0 to 3, that its limiter lets
// pass; an output refused by its limiter is dropped. Bits above 3 are
// ignored. Returns the mask of the outputs sent.
unsigned long send_outputs(unsigned long mask, const output_limits& limits, output_sender& sender);

}  // namespace zt::qnv::events
