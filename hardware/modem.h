// A product: the whole hardware of one unit seen through one interface (its
// LEDs, the power of its cellular or DSL module, the configuration reset
// switch, the power of its LAN ports and its serial ports). Board selection
// makes exactly one, which lives as long as the process. The pointers it
// hands out point into it and stay valid as long.
#pragma once

#include "hardware/leds.h"
#include "hardware/serial-port.h"

#include <string>

namespace zthw::Modems {

class QNV {
 public:
  virtual ~QNV() = default;
  // Brings the hardware up; true on success.
  virtual bool Init() = 0;
  // Releases it: LEDs off, devices closed.
  virtual void Close() = 0;
  virtual Leds::LEDInterface* StatusLED() = 0;
  virtual Leds::LEDInterface* SignalLED() = 0;
  // The module power sequences; they sleep on the calling thread (up to 5 s).
  virtual void PowerOnModule() = 0;
  virtual void PowerOffModule() = 0;
  virtual bool ModulePower() = 0;
  // True while the configuration reset switch is pressed.
  virtual bool ReadConfigResetSwitch() = 0;
  virtual void LANPowerControl(bool on) = 0;
  virtual unsigned SerialCount() const = 0;
  // Null beyond the last port, or when no port matches.
  virtual Serial::HWSerialPort* SerialPort(unsigned index) = 0;
  virtual Serial::HWSerialPort* SerialPortByDeviceName(std::string const& name) = 0;
  virtual Serial::HWSerialPort* SerialPortByDisplayName(std::string const& name) = 0;
};

}  // namespace zthw::Modems
