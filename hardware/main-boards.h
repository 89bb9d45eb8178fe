// The main boards: how each printed-circuit board is wired, which GPIO lines
// of the system-on-chip drive its two front-panel LEDs, its module power
// lines, its reset switch and its console port's RI and DCD outputs, which
// Ethernet ports it powers and which serial ports it has. Products own their
// boards by value and forward to them.
//
// Construction records line numbers and names and touches no hardware;
// Init() sets the line directions and switches the LEDs off; Close() switches
// the LEDs off and releases the chip.
#pragma once

#include "hardware/hw-leds.h"
#include "hardware/ks8695.h"
#include "hardware/uarts.h"

#include <initializer_list>
#include <vector>

namespace zthw::Boards {

class KS8695MainBoard {
 public:
  virtual bool Init() = 0;
  virtual void Close() = 0;
  // The second pair of LAN ports.
  virtual void LANPowerControl(bool on) = 0;

 protected:
  ~KS8695MainBoard() = default;
};

// The operations of a main board that carries the module and the console
// port itself (the Belvin and Corvath lines).
class BaseModuleBoard : public KS8695MainBoard {
 public:
  virtual ~BaseModuleBoard() = default;
  virtual Leds::LEDInterface* StatusLED() = 0;
  virtual Leds::LEDInterface* SignalLED() = 0;
  virtual bool ModulePower() = 0;
  // The module power sequence; sleeps on the calling thread.
  virtual void ModulePower(bool on) = 0;
  // True while the reset switch is pressed (its line reads low).
  virtual bool ReadConfigResetSwitch() = 0;
  virtual zthw::Serial::HWSerialPort* Console() = 0;
};

namespace Belvin {
class BaseBelvin : public BaseModuleBoard {};
}  // namespace Belvin

namespace Corvath {
class BaseCorvath : public BaseModuleBoard {};
}  // namespace Corvath

// What every GPIO board has, in this order: the chip, the status LED on
// lines 14 (A) and 15 (B), the signal LED on lines 6 (A) and 7 (B).
class FrontPanel {
 public:
  static constexpr unsigned STATUS_A = 14, STATUS_B = 15, SIGNAL_A = 6, SIGNAL_B = 7;

  // How Init leaves the WAN port: powered down, or set to 100 Mbit/s full
  // duplex and powered up.
  enum class Wan { down, force_100_full_up };

  FrontPanel();
  FrontPanel(const FrontPanel&) = delete;
  FrontPanel& operator=(const FrontPanel&) = delete;

  // A board's Init: the chip; the LED lines and then the outputs given
  // become outputs, then the switch (when there is one) an input; the status
  // LED, then the signal LED; the first pair of LAN ports powered down; the
  // WAN port as asked. False when the chip or an LED fails; what was set up
  // before keeps its state.
  bool InitBoard(const std::vector<ks8695::ks8695Gpio*>& outputs, ks8695::ks8695Gpio* reset_switch, Wan wan);
  // Both LEDs off, then the chip released.
  void CloseBoard();

  ks8695::ks8695 chip;
  ks8695::ks8695Gpio status_a, status_b;
  Leds::TwoToneLED status_led;
  Leds::LocalTTLEDController status;
  ks8695::ks8695Gpio signal_a, signal_b;
  Leds::TwoToneLED signal_led;
  Leds::LocalTTLEDController signal;
};

// A GPIO main board of the Belvin or Corvath line: the front panel, the
// console's RI and DCD lines (4 and 5), the module lines, the reset switch and
// the console port "S0". ModulePower() is the level of line 13 on every such
// board; each revision has its own power sequence.
template <class Base>
class GpioMainBoard : public Base {
 public:
  static constexpr unsigned CONSOLE_RI = 4, CONSOLE_DCD = 5, MODULE_POWER = 13;

  GpioMainBoard(const GpioMainBoard&) = delete;
  GpioMainBoard& operator=(const GpioMainBoard&) = delete;

  bool Init() override;
  void Close() override;
  void LANPowerControl(bool on) override;
  Leds::LEDInterface* StatusLED() override;
  Leds::LEDInterface* SignalLED() override;
  bool ModulePower() override;
  using Base::ModulePower;
  bool ReadConfigResetSwitch() override;
  zthw::Serial::HWSerialPort* Console() override;
  virtual unsigned SerialCount() const;

 protected:
  // module: the module lines in the order Init makes them outputs.
  GpioMainBoard(std::initializer_list<unsigned> module, unsigned reset_switch, FrontPanel::Wan wan);
  // The module line with that number (one of those given).
  ks8695::ks8695Gpio& Line(unsigned line);

  FrontPanel panel_;
  ks8695::ks8695Gpio ri_, dcd_;
  std::vector<ks8695::ks8695Gpio> module_;
  ks8695::ks8695Gpio switch_;
  zthw::Serial::ks8695Uart console_;

 private:
  const FrontPanel::Wan wan_;
};

extern template class GpioMainBoard<Belvin::BaseBelvin>;
extern template class GpioMainBoard<Corvath::BaseCorvath>;

}  // namespace zthw::Boards
