// An event generator: turns observations of a condition (present or absent)
// into one-shot alarm firings on four outputs, with an optional hold-off
// before the raise and owner-fixed inhibits per direction. It only computes
// which outputs fire; the owner sends them (see send_outputs).
//
//   idle    --present, no hold-off----------> raised   fires the raise mask
//   idle    --present, hold-off-------------> pending  (hold-off starts)
//   pending --present, hold-off not over----> pending
//   pending --present, hold-off over--------> raised   fires the raise mask
//   pending --absent------------------------> idle     fires nothing (no raise fired)
//   raised  --absent------------------------> idle     fires the clear mask
//
// The hold-off is looked at only when an observation arrives. The state is
// not saved; only the four output modes live in the configuration element.
#pragma once

#include <atomic>
#include <cstdint>

#include "monitor/events-outputs.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"

namespace zt::qnv::events {

class generator {
 public:
  enum alarm_state : std::uint32_t {
    idle = 0,     // the condition is absent
    pending = 1,  // present, the hold-off is running
    raised = 2,   // the raise has fired
  };

  // Inserts the element "event-gen-" + name (empty default) into the store.
  // The masks (bit i: output i never fires in that direction) and the
  // hold-off in seconds (0: none) are the owner's and are not stored.
  generator(zlb::configs::agent& store, const char* name, unsigned long raise_inhibit, unsigned long clear_inhibit,
            unsigned long holdoff_seconds);
  virtual ~generator();
  generator(const generator&) = delete;
  generator& operator=(const generator&) = delete;

  alarm_state get_state() const { return state_.load(std::memory_order_relaxed); }

  // The mode of an output; 0 above output 3.
  states get_event_output(outputs o) const;
  // Any mode value is kept; an output above 3 is ignored.
  void set_event_output(outputs o, states mode);
  // Bit o of the raise mask (raise true) or the clear mask; false from 32 on.
  bool get_inhibit_state(outputs o, bool raise) const;

  // Feeds one observation; the mask of the outputs to fire now.
  unsigned long set_state(bool present);

  // Reads the modes from the element: keys "a" to "d" are outputs 0 to 3;
  // a missing key keeps that output's mode, other keys are ignored.
  void update();
  // Writes the four modes to the element.
  void finalise();

  zlb::configs::element& config() { return element_; }

 private:
  unsigned long fire_mask(bool raise) const;
  // The record "a=%d;b=%d;c=%d;d=%d": outputs 0 to 3.
  zlb::configs::field_table fields();

  zlb::configs::element element_;
  // Modes are set by the web area while the owner's thread feeds the
  // generator, so they and the state are atomics; the pending second is
  // touched only by the feeding thread.
  std::atomic<std::uint32_t> modes_[output_count];
  const std::uint32_t raise_inhibit_;
  const std::uint32_t clear_inhibit_;
  const std::uint32_t holdoff_;
  unsigned long pending_since_ = 0;
  std::atomic<alarm_state> state_{idle};
};

}  // namespace zt::qnv::events
