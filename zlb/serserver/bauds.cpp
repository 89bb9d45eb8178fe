// The speed table: 0 to 460800 bit/s without 1800, in ascending order.
#include "zlb/serserver/bauds.h"

#include <termios.h>

namespace zlb::serserver {

// The array size comes from baud_rows, so a new speed needs that constant raised as well; the
// ascending order puts the highest speed in the last row.
const std::uint32_t bauds[baud_rows][2] = {
    {0, B0},           {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},       {1200, B1200},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
};

// Matches exactly, without rounding. Callers take 0 as "not a valid speed", which makes speed 0 a
// refusal too.
unsigned int get_baud(unsigned int speed) {
  for (auto const& row : bauds)
    if (row[0] == speed) return row[1];
  return 0;
}

unsigned int get_intbaud(unsigned int code) {
  for (auto const& row : bauds)
    if (row[1] == code) return row[0];
  return 0;
}

}  // namespace zlb::serserver
