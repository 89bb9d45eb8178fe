// The monitor thread's LEDs over the product's status and signal LEDs:
// each change is an unowned mode change, so it is dropped while another
// part of the system (the reset-button handler) holds the LED.
#pragma once

#include "hardware/modem.h"
#include "monitor/service-links.h"

namespace zt::qnv {

class product_leds : public monitor_leds {
 public:
  // The product is not owned.
  explicit product_leds(zthw::Modems::QNV& product) : product_(product) {}

  void set_status(int mode) override { set(product_.StatusLED(), mode); }
  void set_signal(int mode) override { set(product_.SignalLED(), mode); }

 private:
  static void set(zthw::Leds::LEDInterface* led, int mode) {
    if (led != nullptr && mode >= 0 && mode <= 255) led->Mode(static_cast<unsigned char>(mode));
  }
  zthw::Modems::QNV& product_;
};

}  // namespace zt::qnv
