// The serial drivers' calls on a host: the unit's ports and status files
// under the root, pseudo-terminals described as working UARTs, their lines
// and counters kept in their status-file entries.
#include "platform/serial-port.h"

#include "platform/root.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/host-record.h"

namespace zt::platform {

namespace {

// The kernel's majors of pseudo-terminal slaves (UNIX98_PTY_SLAVE_MAJOR and
// the seven after it).
constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;

// Decides in the calls below between the kernel's ioctls and the status file. A descriptor that
// fstat refuses counts as no pseudo-terminal, so the real call then fails with its own errno.
bool is_pseudo_terminal(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned m = major(st.st_rdev);
  return m >= PTY_SLAVE_MAJOR_FIRST && m <= PTY_SLAVE_MAJOR_LAST;
}

// The driver's default closing wait, in hundredths of a second.
constexpr unsigned short DEFAULT_CLOSING_WAIT = 3000;

// Guards both maps below and each read, change and rewrite of a status file. read_entry and
// write_entry do not take it: their callers must hold it already, and it is not recursive.
std::mutex status_lock;

// Closing waits set on pseudo-terminals, by device.
std::map<std::string, unsigned short>& closing_waits() {
  static std::map<std::string, unsigned short> waits;
  return waits;
}

// What a pseudo-terminal cannot hold: the character size and parity asked
// for, and the settings last recorded, by device.
constexpr tcflag_t KEPT_BITS = CSIZE | PARENB | PARODD | CMSPAR;
// The bits are what the caller asked for, not what the terminal holds. The recorded text lets a
// repeated setting go unrecorded.
struct kept_settings {
  tcflag_t bits = CS8;
  std::string recorded;
};
// Keyed by the device's base name and not by descriptor, so the settings outlive a close and are
// found again after the next open.
std::map<std::string, kept_settings>& kept() {
  static std::map<std::string, kept_settings> settings;
  return settings;
}

// The B* codes are not the speeds themselves, hence the table. A code that is not in it gives 0,
// the same as B0.
unsigned speed_of(speed_t code) {
  static const struct {
    speed_t code;
    unsigned speed;
  } speeds[] = {{B0, 0},         {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
                {B150, 150},     {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},
                {B1800, 1800},   {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
                {B38400, 38400}, {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
                {B500000, 500000}, {B921600, 921600}};
  for (auto const& s : speeds)
    if (s.code == code) return s.speed;
  return 0;
}

// "9600 7O2 crtscts ixon ixoff", as the settings read.
std::string settings_text(termios const& t) {
  // For example, B9600 with CS7, PARENB, PARODD and CSTOPB gives "9600 7O2".
  std::string text = std::to_string(speed_of(cfgetospeed(&t))) + " ";
  switch (t.c_cflag & CSIZE) {
    case CS5:
      text += '5';
      break;
    case CS6:
      text += '6';
      break;
    case CS7:
      text += '7';
      break;
    default:
      text += '8';
  }
  // PARODD counts only together with PARENB; alone it still reads as 'N'.
  text += !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
  text += t.c_cflag & CSTOPB ? '2' : '1';
  if (t.c_cflag & CRTSCTS) text += " crtscts";
  if (t.c_iflag & IXON) text += " ixon";
  if (t.c_iflag & IXOFF) text += " ixoff";
  return text;
}


std::string base_name(std::string_view device) {
  auto slash = device.rfind('/');
  return std::string(slash == std::string_view::npos ? device : device.substr(slash + 1));
}

// The kernel prints the lines in this order, each name after a '|'.
struct line_name {
  int bit;
  const char* name;
};
constexpr line_name line_names[] = {{TIOCM_RTS, "RTS"}, {TIOCM_CTS, "CTS"}, {TIOCM_DTR, "DTR"},
                                    {TIOCM_DSR, "DSR"}, {TIOCM_CAR, "CD"},  {TIOCM_RNG, "RI"}};

// Tells the lines at the end of an entry from an ordinary field: "RTS|DTR" is one, "oe:0" is not
// because of its colon. Every name must be known, so an entry's unknown last word is kept as a
// field and written back unchanged.
bool is_lines_token(std::string const& token) {
  if (token.empty() || token.find(':') != std::string::npos) return false;
  std::stringstream in(token);
  std::string name;
  while (std::getline(in, name, '|')) {
    bool known = false;
    for (auto const& l : line_names) known = known || name == l.name;
    if (!known) return false;
  }
  return true;
}

// Unknown names are passed over without a sign, so callers ask is_lines_token first.
int lines_of(std::string const& token) {
  int bits = 0;
  std::stringstream in(token);
  std::string name;
  while (std::getline(in, name, '|'))
    for (auto const& l : line_names)
      if (name == l.name) bits |= l.bit;
  return bits;
}

// The order is that of the table, whatever order the bits were set in. Bits without a name are
// left out, and no named bit gives an empty text.
std::string lines_text(int bits) {
  std::string out;
  for (auto const& l : line_names)
    if (bits & l.bit) {
      if (!out.empty()) out += '|';
      out += l.name;
    }
  return out;
}

// One entry of a status file, where it is in its file.
struct status_entry : serial_status_entry_line {
  std::string file;              // host path
  std::vector<std::string> all;  // every line of the file
  std::size_t index = 0;         // the entry's line
};

// Reads the entry of the device; false with errno ENOTTY when the device has
// none, or when its file or entry is missing.
bool read_entry(std::string_view device, status_entry& e) {
  std::string file;
  int number = 0;
  if (!serial_status_entry(device, file, number)) {
    errno = ENOTTY;
    return false;
  }
  e.file = unit_path(file);
  std::ifstream in(e.file);
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    serial_status_entry_line parsed;
    // The first entry with the number wins. Reading goes on after it, because write_entry puts the
    // whole file back from the collected lines.
    if (!found && serial_status_entry_line::parse(line, parsed) && parsed.number == number) {
      found = true;
      // Taken before the line is added below, so it is this line's own position.
      e.index = e.all.size();
      // Assigns the parsed part only; the path, the collected lines and the index stay.
      static_cast<serial_status_entry_line&>(e) = parsed;
    }
    e.all.push_back(line);
  }
  // A file that cannot be opened ends here too, as the loop then reads nothing.
  if (!found) {
    errno = ENOTTY;
    return false;
  }
  return true;
}

// Writes the entry back with new output lines: the file is replaced as a
// whole, so a reader never sees half of it.
bool write_entry(status_entry& e, int lines) {
  // Kept so that the entry's lines can be put back when the file could not be replaced.
  int before = e.lines;
  e.lines = lines;
  e.all[e.index] = e.text();
  // Beside the old file, since rename works only within one file system. The fixed name is enough
  // because callers hold status_lock.
  std::string temp = e.file + ".new";
  {
    // The stream lives in a block of its own so that it is flushed and closed before the rename
    // gives the new file the old one's name.
    std::ofstream out(temp, std::ios::trunc);
    for (auto const& l : e.all) out << l << '\n';
    if (!out) {
      e.lines = before;
      errno = EIO;
      return false;
    }
  }
  if (::rename(temp.c_str(), e.file.c_str()) != 0) {
    e.lines = before;
    return false;
  }
  return true;
}

// RTS and DTR are the port's outputs; the other lines belong to the peer.
int change_lines(std::string_view device, int bits, bool raise) {
  // Held from the read to the record. Otherwise two threads changing different lines could each
  // write back an old copy and lose the other's change.
  std::lock_guard<std::mutex> g(status_lock);
  status_entry e;
  if (!read_entry(device, e)) return -1;
  int outputs = bits & (TIOCM_RTS | TIOCM_DTR);
  // Raising RTS and CTS on an entry with CTS|DSR adds RTS alone, giving RTS|CTS|DSR.
  int now = raise ? (e.lines | outputs) : (e.lines & ~outputs);
  // Nothing changed, so the file is not rewritten and nothing is recorded.
  if (now == e.lines) return 0;
  if (!write_entry(e, now)) return -1;
  // Recorded after the write, so a failed change leaves no record. The text names all lines now
  // set, the peer's included.
  host_record("serial " + base_name(device) + " lines " + (lines_text(now).empty() ? "none" : lines_text(now)));
  return 0;
}

}  // namespace

int serial_device_open(std::string_view device) {
  // O_NONBLOCK keeps the open from waiting for a carrier, O_NOCTTY keeps the port from becoming
  // the daemon's controlling terminal, and O_CLOEXEC keeps it out of the programs the daemon
  // starts.
  return ::open(unit_path(device).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int serial_describe(int fd, serial_description& out) {
  if (is_pseudo_terminal(fd)) {
    out.type = SERIAL_TYPE_16550A;
    out.line = 0;
    return 0;
  }
  struct serial_struct info {};
  if (::ioctl(fd, TIOCGSERIAL, &info) < 0) return -1;
  out.type = info.type;
  out.line = info.line;
  return 0;
}

void serial_device_close(int fd) {
  // A negative descriptor is ignored, so the result of a failed open may be passed.
  if (fd >= 0) ::close(fd);
}

int serial_status_open(std::string_view file) { return ::open(unit_path(file).c_str(), O_RDONLY | O_CLOEXEC); }

bool serial_status_entry_line::parse(std::string_view text, serial_status_entry_line& out) {
  std::string line(text);
  std::stringstream words(line);
  std::string first;
  if (!(words >> first) || first.size() < 2 || first.back() != ':') return false;
  char* end = nullptr;
  long n = std::strtol(first.c_str(), &end, 10);
  // The number must reach right up to the colon: in "12:" strtol stops at index 2, the last
  // character, while "1x:" stops too early and is refused.
  if (end != first.c_str() + first.size() - 1 || n < 0 || n > 9999) return false;
  // Cleared only once the number is accepted. A refused line leaves out as it was, and an accepted
  // one keeps no fields of an earlier parse.
  out = serial_status_entry_line();
  out.number = static_cast<int>(n);
  std::string w;
  while (words >> w) out.fields.push_back(w);
  // Only the last word can be the lines. It is taken out of the fields, or text() would print it
  // twice.
  if (!out.fields.empty() && is_lines_token(out.fields.back())) {
    out.lines = lines_of(out.fields.back());
    out.fields.pop_back();
  }
  return true;
}

std::string serial_status_entry_line::text() const {
  std::string line = std::to_string(number) + ":";
  for (auto const& f : fields) line += ' ' + f;
  std::string names = lines_text(lines);
  if (!names.empty()) line += ' ' + names;
  return line;
}

std::string serial_status_entry_line::field(std::string_view key) const {
  // The colon belongs to the prefix, so a key does not match a longer one that begins with it.
  std::string prefix = std::string(key) + ":";
  for (auto const& f : fields)
    if (f.compare(0, prefix.size(), prefix) == 0) return f.substr(prefix.size());
  return {};
}

unsigned long serial_status_entry_line::number_field(std::string_view key, int base) const {
  std::string v = field(key);
  // An absent field reads as 0, so callers cannot tell it from a real zero.
  return v.empty() ? 0 : std::strtoul(v.c_str(), nullptr, base);
}

int serial_get_attributes(int fd, std::string_view device, termios& settings) {
  if (::tcgetattr(fd, &settings) != 0) return -1;
  if (!is_pseudo_terminal(fd)) return 0;
  std::lock_guard<std::mutex> g(status_lock);
  auto found = kept().find(base_name(device));
  // Only the character size and parity are replaced; speed, stop bits and flow control are the
  // terminal's own. Before the first serial_set_attributes for the device, all of them are.
  if (found != kept().end()) settings.c_cflag = (settings.c_cflag & ~KEPT_BITS) | found->second.bits;
  return 0;
}

int serial_set_attributes(int fd, std::string_view device, termios const& settings) {
  if (!is_pseudo_terminal(fd)) return ::tcsetattr(fd, TCSANOW, &settings);
  termios held = settings;
  // The terminal gets 8 data bits and no parity, and the rest as asked. What was asked for is kept
  // only once the terminal has taken this.
  held.c_cflag = (held.c_cflag & ~KEPT_BITS) | CS8;
  if (::tcsetattr(fd, TCSANOW, &held) != 0) return -1;
  std::lock_guard<std::mutex> g(status_lock);
  std::string name = base_name(device);
  kept_settings& k = kept()[name];
  k.bits = settings.c_cflag & KEPT_BITS;
  std::string text = settings_text(settings);
  // Only a change that shows in the text is recorded; a different VMIN, for instance, is not. The
  // first setting always is, as the recorded text starts empty.
  if (text != k.recorded) {
    k.recorded = text;
    host_record("serial " + name + " settings " + text);
  }
  return 0;
}

bool serial_status_entry(std::string_view device, std::string& file, int& entry) {
  std::string name = base_name(device);
  if (name == "ttyAM0") {
    file = SERIAL_STATUS_KS8695;
    entry = 0;
    return true;
  }
  // At least one character must follow "ttyS": strtol reads an empty text as 0 and would turn
  // "ttyS" into entry 0.
  if (name.size() > 4 && name.compare(0, 4, "ttyS") == 0) {
    char* end = nullptr;
    long n = std::strtol(name.c_str() + 4, &end, 10);
    if (*end == '\0' && n >= 0 && n < 64) {
      file = SERIAL_STATUS_8250;
      entry = static_cast<int>(n);
      return true;
    }
  }
  return false;
}

int serial_get_modem_lines(int fd, std::string_view device, int& bits) {
  if (!is_pseudo_terminal(fd)) return ::ioctl(fd, TIOCMGET, &bits);
  std::string file;
  int entry = 0;
  if (!serial_status_entry(device, file, entry)) {
    // A port with no driver status file (a USB function): its far end
    // keeps the lines in a file of its own.
    std::ifstream in(unit_path(std::string(SERIAL_LINES_DIR) + "/" + base_name(device)));
    std::string token;
    // No file means a port without lines and is an error, while an empty file means that no line
    // is set.
    if (!in) {
      errno = ENOTTY;
      return -1;
    }
    in >> token;
    bits = is_lines_token(token) ? lines_of(token) : 0;
    return 0;
  }
  std::lock_guard<std::mutex> g(status_lock);
  status_entry e;
  if (!read_entry(device, e)) return -1;
  bits = e.lines;
  return 0;
}

int serial_raise_modem_lines(int fd, std::string_view device, int bits) {
  if (!is_pseudo_terminal(fd)) return ::ioctl(fd, TIOCMBIS, &bits);
  return change_lines(device, bits, true);
}

int serial_drop_modem_lines(int fd, std::string_view device, int bits) {
  if (!is_pseudo_terminal(fd)) return ::ioctl(fd, TIOCMBIC, &bits);
  return change_lines(device, bits, false);
}

int serial_get_counters(int fd, std::string_view device, serial_icounter_struct& counts) {
  if (!is_pseudo_terminal(fd)) return ::ioctl(fd, TIOCGICOUNT, &counts);
  std::lock_guard<std::mutex> g(status_lock);
  status_entry e;
  if (!read_entry(device, e)) return -1;
  // Counters that are not filled from the entry below stay 0.
  std::memset(&counts, 0, sizeof counts);
  counts.tx = static_cast<int>(e.number_field("tx"));
  counts.rx = static_cast<int>(e.number_field("rx"));
  counts.frame = static_cast<int>(e.number_field("fe"));
  counts.parity = static_cast<int>(e.number_field("pe"));
  counts.brk = static_cast<int>(e.number_field("brk"));
  counts.overrun = static_cast<int>(e.number_field("oe"));
  counts.buf_overrun = static_cast<int>(e.number_field("bo"));
  return 0;
}

int serial_get_info(int fd, std::string_view device, serial_struct& info) {
  if (!is_pseudo_terminal(fd)) return ::ioctl(fd, TIOCGSERIAL, &info);
  std::lock_guard<std::mutex> g(status_lock);
  status_entry e;
  if (!read_entry(device, e)) return -1;
  std::memset(&info, 0, sizeof info);
  std::string uart = e.field("uart");
  info.type = uart == "16550A" ? PORT_16550A : uart == "16550" ? PORT_16550 : uart == "16450" ? PORT_16450 : PORT_UNKNOWN;
  std::string file;
  // Called again for the entry number alone. It cannot fail here, as read_entry has already
  // accepted the device.
  serial_status_entry(device, file, info.line);
  info.port = static_cast<unsigned int>(e.number_field("port", 16));
  info.irq = static_cast<int>(e.number_field("irq"));
  info.baud_base = 115200;
  auto found = closing_waits().find(base_name(device));
  info.closing_wait = found == closing_waits().end() ? DEFAULT_CLOSING_WAIT : found->second;
  return 0;
}

int serial_set_info(int fd, std::string_view device, serial_struct const& info) {
  if (!is_pseudo_terminal(fd)) return ::ioctl(fd, TIOCSSERIAL, &info);
  std::lock_guard<std::mutex> g(status_lock);
  status_entry e;
  // Read only to make sure that the port has an entry; nothing is written back to it. Of info only
  // the closing wait is kept, so changes to its other fields are not seen by serial_get_info.
  if (!read_entry(device, e)) return -1;
  std::string name = base_name(device);
  auto& waits = closing_waits();
  auto found = waits.find(name);
  // A port never set counts as having the default, so setting 3000 first records nothing, while 20
  // does.
  unsigned short before = found == waits.end() ? DEFAULT_CLOSING_WAIT : found->second;
  waits[name] = info.closing_wait;
  if (before != info.closing_wait)
    host_record("serial " + name + " closing_wait " + std::to_string(info.closing_wait));
  return 0;
}

}  // namespace zt::platform
