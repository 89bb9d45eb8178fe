// What the GPIO main boards share: the front panel and its start-up, the
// console lines, the reset switch and module-power reading.
#include "hardware/main-boards.h"

#include <cstdlib>

namespace zthw::Boards {

FrontPanel::FrontPanel()
    : chip(),
      status_a(&chip, STATUS_A),
      status_b(&chip, STATUS_B),
      status_led(status_a, status_b),
      status("Status", status_led),
      signal_a(&chip, SIGNAL_A),
      signal_b(&chip, SIGNAL_B),
      signal_led(signal_a, signal_b),
      signal("Signal", signal_led) {}

bool FrontPanel::InitBoard(const std::vector<ks8695::ks8695Gpio*>& outputs, ks8695::ks8695Gpio* reset_switch,
                           Wan wan) {
  if (!chip.Init()) return false;
  for (ks8695::ks8695Gpio* line : {&status_a, &status_b, &signal_a, &signal_b}) line->Mode(true);
  for (ks8695::ks8695Gpio* line : outputs) line->Mode(true);
  if (reset_switch != nullptr) reset_switch->Mode(false);
  if (!status.Init() || !signal.Init()) return false;
  chip.LANPowerControl(3, false);
  if (wan == Wan::down) {
    chip.WANPowerControl(false);
  } else {
    // A failure is the chip's to report; the board works on.
    chip.WANForce100FD();
    chip.WANPowerControl(true);
  }
  return true;
}

void FrontPanel::CloseBoard() {
  status.Close();
  signal.Close();
  chip.Close();
}

template <class Base>
GpioMainBoard<Base>::GpioMainBoard(std::initializer_list<unsigned> module, unsigned reset_switch, FrontPanel::Wan wan)
    : panel_(),
      ri_(&panel_.chip, CONSOLE_RI),
      dcd_(&panel_.chip, CONSOLE_DCD),
      switch_(&panel_.chip, reset_switch),
      console_("S0", &ri_, &dcd_),
      wan_(wan) {
  module_.reserve(module.size());
  for (unsigned line : module) module_.emplace_back(&panel_.chip, line);
}

template <class Base>
bool GpioMainBoard<Base>::Init() {
  // RI and DCD, then the module lines.
  std::vector<ks8695::ks8695Gpio*> outputs{&ri_, &dcd_};
  for (auto& line : module_) outputs.push_back(&line);
  return panel_.InitBoard(outputs, &switch_, wan_);
}

template <class Base>
void GpioMainBoard<Base>::Close() {
  panel_.CloseBoard();
}

template <class Base>
void GpioMainBoard<Base>::LANPowerControl(bool on) {
  panel_.chip.LANPowerControl(12, on);
}

template <class Base>
Leds::LEDInterface* GpioMainBoard<Base>::StatusLED() {
  return &panel_.status;
}

template <class Base>
Leds::LEDInterface* GpioMainBoard<Base>::SignalLED() {
  return &panel_.signal;
}

template <class Base>
bool GpioMainBoard<Base>::ModulePower() {
  return Line(MODULE_POWER).State();
}

template <class Base>
bool GpioMainBoard<Base>::ReadConfigResetSwitch() {
  // A line that cannot be read is no pressed switch.
  return switch_.Ready() && !switch_.State();
}

template <class Base>
zthw::Serial::HWSerialPort* GpioMainBoard<Base>::Console() {
  return &console_;
}

template <class Base>
unsigned GpioMainBoard<Base>::SerialCount() const {
  return 1;
}

template <class Base>
ks8695::ks8695Gpio& GpioMainBoard<Base>::Line(unsigned line) {
  for (auto& l : module_)
    if (l.Line() == line) return l;
  // Every board's sequences name only its own lines.
  std::abort();
}

template class GpioMainBoard<Belvin::BaseBelvin>;
template class GpioMainBoard<Corvath::BaseCorvath>;

}  // namespace zthw::Boards
