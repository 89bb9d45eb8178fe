// The Belvin3's main board.
#include "hardware/belvin3-boards.h"

namespace zthw::Boards::Belvin3::Rev1 {

MainBoard::MainBoard()
    : chip_(),
      coprocessor_(),
      ri_(&chip_, CONSOLE_RI),
      dcd_(&chip_, CONSOLE_DCD),
      switch_(&chip_, RESET_SWITCH),
      console_("S0", &ri_, &dcd_) {}

bool MainBoard::Init() {
  if (!chip_.Init()) return false;
  chip_.LANPowerControl(3, false);
  chip_.WANPowerControl(false);
  // High first: the outputs are active low, and must not pulse on.
  for (ks8695::ks8695Gpio* line : {&ri_, &dcd_}) {
    line->State(true);
    line->Mode(true);
  }
  return coprocessor_.Init();
}

void MainBoard::Close() { chip_.Close(); }

void MainBoard::LANPowerControl(bool on) { chip_.LANPowerControl(12, on); }

Leds::LEDInterface* MainBoard::StatusLED() { return coprocessor_.Status(); }

bool MainBoard::ReadConfigResetSwitch() {
  // A line that cannot be read is no pressed switch.
  return switch_.Ready() && !switch_.State();
}

zthw::Serial::HWSerialPort* MainBoard::Console() { return &console_; }

}  // namespace zthw::Boards::Belvin3::Rev1
