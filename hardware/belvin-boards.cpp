// The Belvin main boards' wiring and module power sequences.
#include "hardware/belvin-boards.h"

#include "zlb/os/time.h"

namespace zthw::Boards::Belvin {

namespace {
constexpr unsigned long HALF_SECOND_US = 500000;
constexpr unsigned long TWO_SECONDS_US = 2000000;
constexpr unsigned long SETTLE_US = 1500000;
}  // namespace

Rev1::Rev1() : GpioMainBoard({12, 13}, 10, FrontPanel::Wan::down) {}

void Rev1::ModulePower(bool on) {
  Line(13).State(false);
  zlb::os::delay(TWO_SECONDS_US);
  Line(12).State(false);
  zlb::os::delay(HALF_SECOND_US);
  if (!on) return;
  zlb::os::delay(HALF_SECOND_US);
  Line(12).State(true);
  zlb::os::delay(HALF_SECOND_US);
  Line(13).State(true);
  zlb::os::delay(SETTLE_US);
}

Rev3::Rev3() : GpioMainBoard({12, 13, 10}, 2, FrontPanel::Wan::down) {}

void Rev3::ModulePower(bool on) {
  Line(13).State(false);
  zlb::os::delay(TWO_SECONDS_US);
  Line(12).State(false);
  zlb::os::delay(HALF_SECOND_US);
  Line(10).State(false);
  if (!on) return;
  Line(10).State(true);
  zlb::os::delay(HALF_SECOND_US);
  Line(12).State(true);
  zlb::os::delay(HALF_SECOND_US);
  Line(13).State(true);
  zlb::os::delay(SETTLE_US);
}

}  // namespace zthw::Boards::Belvin
