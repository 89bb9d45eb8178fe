// The Belvin3's boards. Its main board keeps only the console port's RI and
// DCD lines (4 and 5) and the reset switch (line 10) on GPIO lines; the
// status LED belongs to the main board's co-processor. The radio board holds
// the signal LED, the cellular module's power and the SIMs, all behind the
// radio co-processor (hardware/belvin3-coprocessors.h).
#pragma once

#include "hardware/belvin3-coprocessors.h"
#include "hardware/main-boards.h"

namespace zthw::Boards::Belvin3 {

class BaseBelvin3 : public KS8695MainBoard {
 public:
  virtual Leds::LEDInterface* StatusLED() = 0;
  // True while the reset switch is pressed (its line reads low).
  virtual bool ReadConfigResetSwitch() = 0;
  virtual zthw::Serial::HWSerialPort* Console() = 0;

 protected:
  ~BaseBelvin3() = default;
};

class BaseBelvin3Radio {
 public:
  virtual ~BaseBelvin3Radio() = default;
  virtual Leds::LEDInterface* SignalLED() = 0;
  virtual bool ModulePower() = 0;
  virtual void ModulePower(bool on) = 0;
  virtual bool ReadSimSwitchCurrent() = 0;
  virtual bool ReadSimSwitchStored() = 0;
};

namespace Rev1 {

class MainBoard : public BaseBelvin3 {
 public:
  static constexpr unsigned CONSOLE_RI = 4, CONSOLE_DCD = 5, RESET_SWITCH = 10;

  MainBoard();
  MainBoard(const MainBoard&) = delete;
  MainBoard& operator=(const MainBoard&) = delete;

  // The chip; the first LAN pair and the WAN port powered down; RI, then
  // DCD, set high (inactive) before each becomes an output; then the
  // co-processor, whose answer is the result.
  bool Init() override;
  // The chip only.
  void Close() override;
  // The second pair of LAN ports.
  void LANPowerControl(bool on) override;
  Leds::LEDInterface* StatusLED() override;
  bool ReadConfigResetSwitch() override;
  zthw::Serial::HWSerialPort* Console() override;

 private:
  ks8695::ks8695 chip_;
  Atmel::Belvin3::MainBoard::Rev1::Interface coprocessor_;
  ks8695::ks8695Gpio ri_, dcd_, switch_;
  zthw::Serial::ks8695Uart console_;
};

class RadioBoard : public BaseBelvin3Radio {
 public:
  RadioBoard() = default;
  RadioBoard(const RadioBoard&) = delete;
  RadioBoard& operator=(const RadioBoard&) = delete;

  bool Init() { return coprocessor_.Init(); }
  void Close() { coprocessor_.Close(); }
  Leds::LEDInterface* SignalLED() override { return coprocessor_.Signal(); }
  bool ModulePower() override { return coprocessor_.ModulePower(); }
  void ModulePower(bool on) override { coprocessor_.ModulePower(on); }
  bool ReadSimSwitchCurrent() override { return coprocessor_.ReadSimSwitchCurrent(); }
  bool ReadSimSwitchStored() override { return coprocessor_.ReadSimSwitchStored(); }
  unsigned char Sim() const { return coprocessor_.Sim(); }
  bool Sim(unsigned char index) { return coprocessor_.Sim(index); }
  unsigned SimCount() const { return coprocessor_.SimCount(); }

 private:
  Atmel::Belvin3::RadioBoard::Rev1::Interface coprocessor_;
};

}  // namespace Rev1

}  // namespace zthw::Boards::Belvin3
