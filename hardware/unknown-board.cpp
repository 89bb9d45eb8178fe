// The placeholder board.
#include "hardware/unknown-board.h"

namespace zthw::Boards::UnknownKS8695 {

// Forwards every board call to the one panel member, so the LED pointers handed out stay valid
// only as long as this object.
bool Rev::Init() { return panel_.InitBoard({}, nullptr, FrontPanel::Wan::down); }

void Rev::Close() { panel_.CloseBoard(); }

Leds::LEDInterface* Rev::StatusLED() { return &panel_.status; }

Leds::LEDInterface* Rev::SignalLED() { return &panel_.signal; }

void Rev::LANPowerControl(bool on) { panel_.chip.LANPowerControl(12, on); }

}  // namespace zthw::Boards::UnknownKS8695
