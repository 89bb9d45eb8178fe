// The serial ports' driver calls: opening a port, the driver's description
// of its UART (the TIOCGSERIAL request) and the drivers' status files under
// "/proc/tty/driver", which list each port's counters and active control
// lines.
//
// On a host the unit's ports are pseudo-terminals (made by socat or a test)
// at the unit's device paths under the root. A pseudo-terminal has no UART
// for the driver to describe, so the description answers for it as for a
// working 16550A. The status files are the unit's, under the root, in the
// kernel's form: a header line, then one line per port,
//   "1: uart:16550A port:000002F8 irq:3 tx:0 rx:0 RTS|DTR"
// ("/proc/tty/driver/serial" line n for "/dev/ttyS<n>", and
// "/proc/tty/driver/serial_ks8695" line 0 for the console port "/dev/ttyAM0").
#pragma once

#include <string_view>

namespace zt::platform {

inline constexpr const char* SERIAL_STATUS_8250 = "/proc/tty/driver/serial";
inline constexpr const char* SERIAL_STATUS_KS8695 = "/proc/tty/driver/serial_ks8695";

// The UART types the driver reports (its PORT_ numbers): 0 means no UART.
inline constexpr int SERIAL_TYPE_UNKNOWN = 0;
inline constexpr int SERIAL_TYPE_16550A = 4;

// What the driver tells of a port.
struct serial_description {
  int type = SERIAL_TYPE_UNKNOWN;  // SERIAL_TYPE_...
  int line = 0;                    // the port's number in its driver
};

// Opens a port of the unit ("/dev/ttyS0") for reading and writing, without
// blocking and without making it the controlling terminal: a descriptor, or
// -1 with errno set.
int serial_device_open(std::string_view device);
// The driver's description of the open port (TIOCGSERIAL): 0, or -1 with
// errno set (ENOTTY for a descriptor that is no serial port).
int serial_describe(int fd, serial_description& out);
void serial_device_close(int fd);

// Opens a driver status file of the unit for reading: a descriptor, or -1
// with errno set.
int serial_status_open(std::string_view file);

}  // namespace zt::platform
