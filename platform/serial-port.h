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
//
// The lines, counters and settings of an open port go through here too. On
// a UART they are the kernel's ioctls (TIOCMGET, TIOCMBIS, TIOCMBIC,
// TIOCGICOUNT, TIOCGSERIAL, TIOCSSERIAL) and terminal settings. A
// pseudo-terminal has none of the ioctls: its lines and counters are its
// line of the status file, which RTS and DTR rewrite (each change recorded)
// while CTS, DSR, CD, RI and the counters are read as the file holds them
// (tests write them). A pseudo-terminal of a port that has no status file
// (a USB modem function, "/dev/ttyUSB2") reads its lines from
// SERIAL_LINES_DIR/<device name>, one word in the kernel's names ("CD|DSR",
// empty for none), which the far end of the line writes; without the file
// the lines cannot be read (ENOTTY). It also keeps 8 data bits and no parity whatever it is
// asked (and refuses a change of either): the character size and parity
// asked for are kept beside it, reported back as set, and recorded with the
// rest of its settings.
#pragma once

#include <linux/serial.h>
#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

namespace zt::platform {

inline constexpr const char* SERIAL_STATUS_8250 = "/proc/tty/driver/serial";
inline constexpr const char* SERIAL_STATUS_KS8695 = "/proc/tty/driver/serial_ks8695";
inline constexpr const char* SERIAL_LINES_DIR = "/var/run/serial-lines";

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

// One port's entry of a status file: its fields ("uart:16550A", "tx:0",
// ...) and its control lines (TIOCM_* bits), as the kernel prints them.
struct serial_status_entry_line {
  int number = -1;  // the entry's "n:"
  std::vector<std::string> fields;
  int lines = 0;

  // False for a line that is no entry (no "n:" first).
  static bool parse(std::string_view text, serial_status_entry_line& out);
  // Back in the kernel's form: "n: fields... RTS|DTR".
  std::string text() const;
  // A field's value ("16550A" for "uart"); empty when absent.
  std::string field(std::string_view key) const;
  unsigned long number_field(std::string_view key, int base = 10) const;
};

// The status file and entry number of a port's device ("/dev/ttyS1" gives the
// serial file, entry 1); false for a device that has no entry.
bool serial_status_entry(std::string_view device, std::string& file, int& entry);

// Each returns 0, or -1 with errno set. `device` is the unit path the
// descriptor was opened by. Bits are the kernel's TIOCM_* values.
int serial_get_modem_lines(int fd, std::string_view device, int& bits);
int serial_raise_modem_lines(int fd, std::string_view device, int bits);
int serial_drop_modem_lines(int fd, std::string_view device, int bits);
int serial_get_counters(int fd, std::string_view device, serial_icounter_struct& counts);
int serial_get_info(int fd, std::string_view device, serial_struct& info);
int serial_set_info(int fd, std::string_view device, serial_struct const& info);
// tcgetattr and tcsetattr (TCSANOW) of the line.
int serial_get_attributes(int fd, std::string_view device, termios& settings);
int serial_set_attributes(int fd, std::string_view device, termios const& settings);

}  // namespace zt::platform
