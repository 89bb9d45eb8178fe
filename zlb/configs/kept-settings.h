// Settings kept to be put back: a part of the unit writes what it holds into
// its elements (a counted list writing every entry, dropping none), the
// store's values are noted, and putting the part back sets those values
// again and has the part read them.
#pragma once

#include <functional>

#include "zlb/configs/agent.h"

namespace zlb::configs {

// While one lives on a thread, the counted lists' saves there write every
// entry as it stands and drop or renumber none: a page's entries keep the
// indices it read.
class entries_held {
 public:
  entries_held();
  ~entries_held();
  entries_held(const entries_held&) = delete;
  entries_held& operator=(const entries_held&) = delete;
  static bool now();
};

// The restorer of a part: write runs now, read when the part is put back.
std::function<void()> keep_settings(agent& store, std::function<void()> write, std::function<void()> read);

}  // namespace zlb::configs
