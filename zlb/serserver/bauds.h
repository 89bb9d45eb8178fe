// The line speeds the serial server accepts and their terminal speed codes.
// Every piece that sets or reports a port's speed goes through these two
// look-ups, so this table is the unit's one list of valid speeds.
#pragma once

#include <cstdint>

namespace zlb::serserver {

inline constexpr int baud_rows = 19;

// Each row: the speed in bit/s, then the termios speed code for it.
extern const std::uint32_t bauds[baud_rows][2];

// The speed code of a listed speed; 0 for any other (speed 0 included).
unsigned int get_baud(unsigned int speed);
// The speed of a listed code; 0 for any other.
unsigned int get_intbaud(unsigned int code);

}  // namespace zlb::serserver
