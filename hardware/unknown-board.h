// The placeholder board of an unrecognised unit of the platform: the two
// front-panel LEDs and the LAN ports of a generic board, nothing else.
#pragma once

#include "hardware/main-boards.h"

namespace zthw::Boards::UnknownKS8695 {

class Rev {
 public:
  Rev() = default;
  Rev(const Rev&) = delete;
  Rev& operator=(const Rev&) = delete;

  // The LED lines, the LEDs off, the first LAN pair and the WAN port down.
  bool Init();
  void Close();
  Leds::LEDInterface* StatusLED();
  Leds::LEDInterface* SignalLED();
  // The second pair of LAN ports.
  void LANPowerControl(bool on);

 private:
  FrontPanel panel_;
};

}  // namespace zthw::Boards::UnknownKS8695
