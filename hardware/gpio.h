// One general-purpose I/O line, as the LED and serial-port classes drive it.
#pragma once

namespace zthw::Gpio {

class BasicGPIO {
 public:
  virtual ~BasicGPIO() = default;
  // true: an output; false: an input.
  virtual void Mode(bool output) = 0;
  virtual bool Mode() = 0;
  // The level: written for an output, read for an input.
  virtual void State(bool level) = 0;
  virtual bool State() = 0;
};

}  // namespace zthw::Gpio
