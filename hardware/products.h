// The products: each the whole hardware of one unit, a thin composition that
// owns its boards by value and forwards each operation to the board that
// does it.
//
//   UnknownKS8695::Rev  the placeholder board; no serial ports, no module
//                       power, no reset switch
//   Belvin1::Rev1/Rev3  the Belvin board of that revision; port 0 "S0"
//                       "/dev/ttyAM0"; one SIM
//   Belvin2::Rev1/Rev2  the Belvin board of revision 1 or 3 and the expansion
//                       serial board: ports 0 "S0" "/dev/ttyAM0", 1 "S1"
//                       "/dev/ttyS1", 2 "S2" "/dev/ttyS0"; one SIM
//   Corvath1::Rev2/Rev3 the Corvath board of that revision; port 0 "S0"
//                       "/dev/ttyAM0"; no SIM support
//   Belvin3::Rev1::QNVBelvin3  the Belvin3 main board, then its radio board;
//                       port 0 "S0" "/dev/ttyAM0"; two SIMs and the SIM switch
//                       on the radio co-processor
//
// Port 0 is the main board's console port, in the DCE role; the expansion
// ports are DTE-role ports, named so that index n is the port "S<n>".
#pragma once

#include "hardware/belvin-boards.h"
#include "hardware/belvin3-boards.h"
#include "hardware/corvath-boards.h"
#include "hardware/mixins.h"
#include "hardware/modem.h"
#include "hardware/serial-board.h"
#include "hardware/unknown-board.h"

namespace zthw::Modems {

// A product of one GPIO main board, whose console port is its only port.
template <class Board>
class MainBoardProduct : public QNV {
 public:
  bool Init() override { return board_.Init(); }
  void Close() override { board_.Close(); }
  Leds::LEDInterface* StatusLED() override { return board_.StatusLED(); }
  Leds::LEDInterface* SignalLED() override { return board_.SignalLED(); }
  void PowerOnModule() override { board_.ModulePower(true); }
  void PowerOffModule() override { board_.ModulePower(false); }
  bool ModulePower() override { return board_.ModulePower(); }
  bool ReadConfigResetSwitch() override { return board_.ReadConfigResetSwitch(); }
  void LANPowerControl(bool on) override { board_.LANPowerControl(on); }
  unsigned SerialCount() const override { return board_.SerialCount(); }
  Serial::HWSerialPort* SerialPort(unsigned index) override { return index == 0 ? board_.Console() : nullptr; }
  Serial::HWSerialPort* SerialPortByDeviceName(std::string const& name) override {
    return board_.Console()->DeviceName() == name ? board_.Console() : nullptr;
  }
  Serial::HWSerialPort* SerialPortByDisplayName(std::string const& name) override {
    return board_.Console()->DisplayName() == name ? board_.Console() : nullptr;
  }

 protected:
  Board board_;
};

// A GPIO main board with the expansion serial board, whose ports need no
// start-up of their own.
template <class Board>
class ExpansionProduct : public MainBoardProduct<Board> {
 public:
  ExpansionProduct() : expansion_("S2", "S1") {}

  unsigned SerialCount() const override { return this->board_.SerialCount() + 2; }
  Serial::HWSerialPort* SerialPort(unsigned index) override {
    switch (index) {
      case 0:
        return this->board_.Console();
      case 1:
        return expansion_.SerialPort(1);
      case 2:
        return expansion_.SerialPort(0);
      default:
        return nullptr;
    }
  }
  Serial::HWSerialPort* SerialPortByDeviceName(std::string const& name) override {
    if (auto* port = MainBoardProduct<Board>::SerialPortByDeviceName(name)) return port;
    return expansion_.SerialPortByDeviceName(name);
  }
  Serial::HWSerialPort* SerialPortByDisplayName(std::string const& name) override {
    if (auto* port = MainBoardProduct<Board>::SerialPortByDisplayName(name)) return port;
    return expansion_.SerialPortByDisplayName(name);
  }

 protected:
  Boards::Serial::Rev3 expansion_;
};

// One SIM holder: SIM 0 is always the selected one.
class SingleSim : public Mixin::SimSupport {
 public:
  unsigned SimCount() const override { return 1; }
  bool Sim(unsigned char index) override { return index == 0; }
  unsigned char Sim() const override { return 0; }

 protected:
  ~SingleSim() = default;
};

namespace UnknownKS8695 {
class Rev : public QNV {
 public:
  bool Init() override;
  void Close() override;
  Leds::LEDInterface* StatusLED() override;
  Leds::LEDInterface* SignalLED() override;
  void PowerOnModule() override {}
  void PowerOffModule() override {}
  bool ModulePower() override { return false; }
  bool ReadConfigResetSwitch() override { return false; }
  void LANPowerControl(bool on) override;
  unsigned SerialCount() const override { return 0; }
  Serial::HWSerialPort* SerialPort(unsigned) override { return nullptr; }
  Serial::HWSerialPort* SerialPortByDeviceName(std::string const&) override { return nullptr; }
  Serial::HWSerialPort* SerialPortByDisplayName(std::string const&) override { return nullptr; }

 private:
  Boards::UnknownKS8695::Rev board_;
};
}  // namespace UnknownKS8695

namespace Belvin1 {
class Rev1 : public MainBoardProduct<Boards::Belvin::Rev1>, public SingleSim {};
class Rev3 : public MainBoardProduct<Boards::Belvin::Rev3>, public SingleSim {};
}  // namespace Belvin1

namespace Belvin2 {
class Rev1 : public ExpansionProduct<Boards::Belvin::Rev1>, public SingleSim {};
class Rev2 : public ExpansionProduct<Boards::Belvin::Rev3>, public SingleSim {};
}  // namespace Belvin2

namespace Belvin3::Rev1 {
class QNVBelvin3 : public QNV, public Mixin::SimSupport, public Mixin::ReadSimSwitch {
 public:
  // The main board first; the radio board only when it came up.
  bool Init() override { return main_.Init() && radio_.Init(); }
  void Close() override {
    main_.Close();
    radio_.Close();
  }
  Leds::LEDInterface* StatusLED() override { return main_.StatusLED(); }
  Leds::LEDInterface* SignalLED() override { return radio_.SignalLED(); }
  void PowerOnModule() override { radio_.ModulePower(true); }
  void PowerOffModule() override { radio_.ModulePower(false); }
  bool ModulePower() override { return radio_.ModulePower(); }
  bool ReadConfigResetSwitch() override { return main_.ReadConfigResetSwitch(); }
  void LANPowerControl(bool on) override { main_.LANPowerControl(on); }
  unsigned SerialCount() const override { return 1; }
  Serial::HWSerialPort* SerialPort(unsigned index) override { return index == 0 ? main_.Console() : nullptr; }
  Serial::HWSerialPort* SerialPortByDeviceName(std::string const& name) override {
    return main_.Console()->DeviceName() == name ? main_.Console() : nullptr;
  }
  Serial::HWSerialPort* SerialPortByDisplayName(std::string const& name) override {
    return main_.Console()->DisplayName() == name ? main_.Console() : nullptr;
  }
  unsigned SimCount() const override { return radio_.SimCount(); }
  bool Sim(unsigned char index) override { return radio_.Sim(index); }
  unsigned char Sim() const override { return radio_.Sim(); }
  bool ReadSimSwitchCurrent() override { return radio_.ReadSimSwitchCurrent(); }
  bool ReadSimSwitchStored() override { return radio_.ReadSimSwitchStored(); }

 private:
  Boards::Belvin3::Rev1::MainBoard main_;
  Boards::Belvin3::Rev1::RadioBoard radio_;
};
}  // namespace Belvin3::Rev1

namespace Corvath1 {
class Rev2 : public MainBoardProduct<Boards::Corvath::Rev2> {};
class Rev3 : public MainBoardProduct<Boards::Corvath::Rev3> {};
}  // namespace Corvath1

}  // namespace zthw::Modems
