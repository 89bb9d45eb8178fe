// The Corvath main boards' wiring and module power sequence.
#include "hardware/corvath-boards.h"

#include "zlb/os/time.h"

namespace zthw::Boards::Corvath {

namespace {
// Drives the module's two lines through timed power-on and power-off sequences, with the WAN port
// switched on first on the way up and switched off last on the way down.
constexpr unsigned long QUARTER_SECOND_US = 250000;
}  // namespace

CorvathBoard::CorvathBoard(bool float_line_12)
    : GpioMainBoard({13, 12}, 0, FrontPanel::Wan::force_100_full_up), float_line_12_(float_line_12) {}

void CorvathBoard::ModulePower(bool on) {
  if (on) panel_.chip.WANPowerControl(true);
  Line(12).Mode(true);
  Line(12).State(false);
  if (!on) {
    Line(13).Mode(true);
    Line(13).State(false);
    panel_.chip.WANPowerControl(false);
    return;
  }
  zlb::os::delay(QUARTER_SECOND_US);
  Line(13).Mode(true);
  Line(13).State(true);
  zlb::os::delay(QUARTER_SECOND_US);
  Line(12).State(true);
  zlb::os::delay(QUARTER_SECOND_US);
  Line(13).SetFloating();
  if (float_line_12_) Line(12).SetFloating();
}

Rev2::Rev2() : CorvathBoard(false) {}

Rev3::Rev3() : CorvathBoard(true) {}

}  // namespace zthw::Boards::Corvath
