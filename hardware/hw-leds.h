// The LEDs of the GPIO boards: a two-colour LED on a pair of GPIO lines, and
// its controller with an owner lock.
#pragma once

#include "hardware/gpio.h"
#include "hardware/leds.h"
#include "hardware/locker.h"

#include <string>

namespace zthw::Leds {

// Lines A then B, not owned; line A lit is mode 3, line B lit mode 2.
class TwoToneLED {
 public:
  TwoToneLED(Gpio::BasicGPIO& a, Gpio::BasicGPIO& b);

  bool SupportsMode(unsigned char mode) const;
  // 0: both low; 2: B high; 3: A high. Any other mode changes nothing.
  void Set(unsigned mode);
  // Both lines must already be outputs (an assertion report and false
  // otherwise); switches the LED off.
  bool Init();
  bool Close();

 private:
  Gpio::BasicGPIO& a_;
  Gpio::BasicGPIO& b_;
};

// An LED's modes behind its owner lock, named "Status" or "Signal". The
// owner check and the change are two steps: an owner that takes the lock
// between them can see one last unowned change go through.
class LocalTTLEDController : public LEDInterface, public LEDLockerInterface {
 public:
  LocalTTLEDController(std::string const& name, TwoToneLED& led);

  bool SupportsMode(unsigned char mode) override;
  void Mode(unsigned char mode) override;
  bool Lock(void const* owner) override;
  void Unlock(void const* owner) override;
  void Mode(unsigned char mode, void const* owner) override;

  bool Init();
  bool Close();

 private:
  TwoToneLED& led_;
  zt::qnv::Locker locker_;
};

}  // namespace zthw::Leds
