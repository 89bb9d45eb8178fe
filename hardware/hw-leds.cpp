// Two-colour LEDs on GPIO lines and their lockable controllers.
#include "hardware/hw-leds.h"

#include "zlb/log/report.h"

namespace zthw::Leds {

// Turns LED modes into levels on two GPIO lines, and lets a controller pass a mode on only when
// its lock check accepts the caller. The LED and the controller hold references, so the lines must
// outlive the LED and the LED its controller. Init expects both lines to be outputs already and
// sets them low.
TwoToneLED::TwoToneLED(Gpio::BasicGPIO& a, Gpio::BasicGPIO& b) : a_(a), b_(b) {}

bool TwoToneLED::SupportsMode(unsigned char mode) const { return mode == MODE_OFF || mode == MODE_B || mode == MODE_A; }

void TwoToneLED::Set(unsigned mode) {
  switch (mode) {
    case MODE_OFF:
      a_.State(false);
      b_.State(false);
      break;
    case MODE_B:
      a_.State(false);
      b_.State(true);
      break;
    case MODE_A:
      a_.State(true);
      b_.State(false);
      break;
    // An unknown mode leaves both lines at their present levels.
    default:
      break;
  }
}

bool TwoToneLED::Init() {
  if (!ZT_ASSERT(a_.Mode() && b_.Mode())) return false;
  a_.State(false);
  b_.State(false);
  return true;
}

bool TwoToneLED::Close() {
  Set(MODE_OFF);
  return true;
}

LocalTTLEDController::LocalTTLEDController(std::string const& name, TwoToneLED& led) : led_(led), locker_(name) {}

bool LocalTTLEDController::SupportsMode(unsigned char mode) { return led_.SupportsMode(mode) || mode == MODE_LOCKABLE; }

// A call without an owner gets no shortcut: null goes through the same lock check.
void LocalTTLEDController::Mode(unsigned char mode) { Mode(mode, nullptr); }

bool LocalTTLEDController::Lock(void const* owner) { return locker_.Lock(owner); }

void LocalTTLEDController::Unlock(void const* owner) { locker_.Unlock(owner); }

void LocalTTLEDController::Mode(unsigned char mode, void const* owner) {
  if (SupportsMode(mode) && locker_.ValidateLock(owner)) led_.Set(mode);
}

bool LocalTTLEDController::Init() { return led_.Init(); }

bool LocalTTLEDController::Close() { return led_.Close(); }

}  // namespace zthw::Leds
