// Event generators: the raise and clear steps, hold-off and the stored modes.
#include "monitor/events-generator.h"

#include <string>

#include "zlb/os/time.h"

namespace zt::qnv::events {

// Turns present and absent observations into masks of outputs to fire, at most one per change of
// state. set_state moves between idle, pending and raised and takes the mask from fire_mask, which
// reads the modes at that moment. update and finalise carry the modes from and to the element
// through one field table. Modes may be set from another thread, but set_state loads the state and
// stores it later, so only one thread may feed it.
generator::generator(zlb::configs::agent& store, const char* name, unsigned long raise_inhibit,
                     unsigned long clear_inhibit, unsigned long holdoff_seconds)
    : raise_inhibit_(static_cast<std::uint32_t>(raise_inhibit)),
      clear_inhibit_(static_cast<std::uint32_t>(clear_inhibit)),
      holdoff_(static_cast<std::uint32_t>(holdoff_seconds)) {
  for (auto& m : modes_) m.store(fires_never, std::memory_order_relaxed);
  std::string key = std::string("event-gen-") + (name != nullptr ? name : "");
  element_.insert(store, key.c_str(), "");
}

generator::~generator() = default;

states generator::get_event_output(outputs o) const {
  if (o >= output_count) return fires_never;
  return static_cast<states>(modes_[o].load(std::memory_order_relaxed));
}

void generator::set_event_output(outputs o, states mode) {
  if (o >= output_count) return;
  modes_[o].store(mode, std::memory_order_relaxed);
}

bool generator::get_inhibit_state(outputs o, bool raise) const {
  // Shifting a 32-bit value by 32 or more is undefined, so such indexes are answered first.
  if (o >= 32) return false;
  return (((raise ? raise_inhibit_ : clear_inhibit_) >> o) & 1U) != 0;
}

unsigned long generator::fire_mask(bool raise) const {
  const std::uint32_t inhibit = raise ? raise_inhibit_ : clear_inhibit_;
  const std::uint32_t direction = raise ? fires_on_raise : fires_on_clear;
  unsigned long mask = 0;
  for (unsigned i = 0; i < output_count; ++i) {
    std::uint32_t mode = modes_[i].load(std::memory_order_relaxed);
    // Only the modes 1 to 3 fire; any other stored value never does.
    bool fires = mode == direction || mode == fires_on_both;
    if (fires && ((inhibit >> i) & 1U) == 0) mask |= 1UL << i;
  }
  return mask;
}

unsigned long generator::set_state(bool present) {
  alarm_state now = state_.load(std::memory_order_relaxed);
  if (present) {
    // A raise that lasts fires once; only an absent observation arms it again.
    if (now == raised) return 0;
    if (holdoff_ != 0) {
      if (now == idle) {
        pending_since_ = zlb::os::uptime();
        state_.store(pending, std::memory_order_relaxed);
        return 0;
      }
      // The start second is left alone while pending, so repeated observations do not lengthen the
      // wait: pending since 100 with a hold-off of 30 fires at the first observation from 130 on.
      if (zlb::os::elapsed(pending_since_) < holdoff_) return 0;
    }
    unsigned long mask = fire_mask(true);
    // Stored even when the mask is 0, so that the later clear can still fire.
    state_.store(raised, std::memory_order_relaxed);
    return mask;
  }
  if (now == idle) return 0;
  if (now == pending) {
    // The raise never fired: there is nothing to clear.
    state_.store(idle, std::memory_order_relaxed);
    return 0;
  }
  unsigned long mask = fire_mask(false);
  state_.store(idle, std::memory_order_relaxed);
  return mask;
}

zlb::configs::field_table generator::fields() {
  using zlb::configs::unsigned_number;
  return {unsigned_number('a', modes_[0]), unsigned_number('b', modes_[1]), unsigned_number('c', modes_[2]),
          unsigned_number('d', modes_[3])};
}

void generator::update() { zlb::configs::read_fields(element_, fields()); }

void generator::finalise() { zlb::configs::write_fields(element_, fields()); }

}  // namespace zt::qnv::events
