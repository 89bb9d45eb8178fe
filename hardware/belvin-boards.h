// The Belvin main boards. Rev1: module lines 12 and 13, reset switch on
// line 10. Rev3: module lines 12, 13 and 10, reset switch on line 2. Both
// power the WAN port down at start-up.
#pragma once

#include "hardware/main-boards.h"

namespace zthw::Boards::Belvin {

class Rev1 : public GpioMainBoard<BaseBelvin> {
 public:
  Rev1();
  using GpioMainBoard::ModulePower;
  // Off: line 13 low, 2 s, line 12 low, 0.5 s (2.5 s). On: the same, then
  // 0.5 s, line 12 high, 0.5 s, line 13 high, 1.5 s (5 s).
  void ModulePower(bool on) override;
};

class Rev3 : public GpioMainBoard<BaseBelvin> {
 public:
  Rev3();
  using GpioMainBoard::ModulePower;
  // Off: line 13 low, 2 s, line 12 low, 0.5 s, line 10 low (2.5 s). On: the
  // same, then line 10 high, 0.5 s, line 12 high, 0.5 s, line 13 high, 1.5 s
  // (5 s).
  void ModulePower(bool on) override;
};

}  // namespace zthw::Boards::Belvin
