// The control lines, error counters and driver settings of the unit's serial
// ports. On a real UART these are the kernel's ioctls (TIOCMGET, TIOCMBIS,
// TIOCMBIC, TIOCGICOUNT, TIOCGSERIAL, TIOCSSERIAL). A pseudo-terminal, which
// stands for a port on a host, has none of them: its lines and counters are
// then its entry in the driver's status file under the root, in the kernel's
// own form, which the board reads too and tests write:
//
//   proc/tty/driver/serial         entry "n:" for ttyS<n>
//   proc/tty/driver/serial_ks8695  entry "0:" for ttyAM0
//
//   1: uart:16550A port:000002F8 irq:3 tx:0 rx:0 fe:0 pe:0 brk:0 oe:0 RTS|DTR
//
// Raising or dropping RTS or DTR rewrites the entry and is recorded; CTS,
// DSR, CD and RI and the counters are read as the file holds them.
//
// A pseudo-terminal also keeps 8 data bits and no parity whatever it is
// asked (and refuses a change of either): its terminal settings go through
// here too, so that the character size and parity asked for are kept beside
// it, reported back as set, and recorded with the rest of the settings.
#pragma once

#include <linux/serial.h>
#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

namespace zt::platform {

inline constexpr const char* SERIAL_STATUS_FILE = "/proc/tty/driver/serial";

inline constexpr const char* SERIAL_KS8695_STATUS_FILE = "/proc/tty/driver/serial_ks8695";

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
