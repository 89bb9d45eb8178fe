// The port roles' names and the control lines read from a driver's status
// file.
#include "hardware/serial-port.h"

#include "platform/serial-port.h"
#include "zlb/buffers/lines.h"

#include <unistd.h>

#include <cerrno>

namespace zthw::Serial {

namespace {

// The tokens of the status file, by line. "CD" is the kernel's name of DCD.
constexpr const char* TOKENS[] = {"TX", "RX", "RTS", "CTS", "DTR", "DSR", "CD", "RI"};
constexpr std::size_t CHUNK = 64;

// An unknown line has no token, and so never reads active.
const char* token_of(SerialPortLine line) {
  if (line < LINE_TX || line > LINE_RI) return "";
  return TOKENS[line];
}

}  // namespace

const char* SerialPortClassStr(SerialPortClass c) {
  switch (c) {
    case DTE:
      return "dte";
    case DCE:
      return "dce";
  }
  return "Unknown";
}

bool ReadLineStateFromProc(std::string const& file, int index, SerialPortLine line, bool& state) {
  const std::string token = token_of(line);
  int fd = zt::platform::serial_status_open(file);
  if (fd < 0) return false;
  const char digit = static_cast<char>('0' + index);
  std::string buffer, text;
  bool at_eof = false;
  while (!at_eof) {
    char chunk[CHUNK];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      at_eof = true;
    else
      buffer.append(chunk, static_cast<std::size_t>(n));
    bool found = false;
    // A last line without its end of line counts as well.
    while (!found && zt::qnv::read_line_until_eof(at_eof, buffer, text))
      found = !text.empty() && text[0] == digit && !token.empty() && text.find(token) != std::string::npos;
    if (found) {
      state = true;
      break;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace zthw::Serial
