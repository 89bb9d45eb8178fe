// A front-panel LED's modes and its owner lock.
//
// Modes: 0 off, 2 the LED's B colour, 3 its A colour; 6 is accepted by every
// LED controller (a caller asks SupportsMode(6) before it casts an LED to
// LEDLockerInterface), 7 by the radio board's signal LED only. Patterns are
// made by the callers, which change modes on a timer.
//
// While nobody holds an LED only changes without an owner take effect; while
// somebody holds it only the holder's. Changes that do not pass are dropped.
#pragma once

namespace zthw::Leds {

inline constexpr unsigned char MODE_OFF = 0;
inline constexpr unsigned char MODE_B = 2;
inline constexpr unsigned char MODE_A = 3;
inline constexpr unsigned char MODE_LOCKABLE = 6;
inline constexpr unsigned char MODE_RADIO = 7;

class LEDInterface {
 public:
  virtual ~LEDInterface() = default;
  virtual bool SupportsMode(unsigned char mode) = 0;
  // A change without an owner.
  virtual void Mode(unsigned char mode) = 0;
};

class LEDLockerInterface {
 public:
  virtual ~LEDLockerInterface() = default;
  // Takes the LED for owner; false (after a line) when it is held or owner
  // is null.
  virtual bool Lock(void const* owner) = 0;
  virtual void Unlock(void const* owner) = 0;
  // A change that takes effect only while owner holds the LED (or, with a
  // null owner, while nobody does).
  virtual void Mode(unsigned char mode, void const* owner) = 0;
};

// The radio board's signal LED also takes the details of the cellular
// connection it shows.
class SignalLEDConnectionDetailsInterface {
 public:
  virtual ~SignalLEDConnectionDetailsInterface() = default;
  virtual void ConnectionDetails(bool flag, unsigned char value) = 0;
};

}  // namespace zthw::Leds
