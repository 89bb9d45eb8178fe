// The placeholder product.
#include "hardware/products.h"

namespace zthw::Modems::UnknownKS8695 {

// Operations that reach hardware go straight to the board held by value, and Init returns the
// board's own result unchanged.
bool Rev::Init() { return board_.Init(); }

void Rev::Close() { board_.Close(); }

Leds::LEDInterface* Rev::StatusLED() { return board_.StatusLED(); }

Leds::LEDInterface* Rev::SignalLED() { return board_.SignalLED(); }

void Rev::LANPowerControl(bool on) { board_.LANPowerControl(on); }

}  // namespace zthw::Modems::UnknownKS8695
