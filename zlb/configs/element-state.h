// How a configuration element's value got there.
#pragma once

#include <cstdint>

namespace zlb::configs {

enum element_state : std::int32_t {
  undefined = 0,  // new with an empty default, or never set
  defaulted = 1,  // set to its default, which differs from the stored value
  valid = 2,      // equals the stored value, or was set to a value of its own
  corrupt = 3,    // a record with this key was refused
  updated = 4,    // differs from the stored value after a load, undo or update
  committed = 5,  // stored := value
};

// The letter shown for a state: one of "udvCuc", '?' outside the range.
char state_letter(element_state s);

}  // namespace zlb::configs
