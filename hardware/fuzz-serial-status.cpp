// Fuzz target: a driver status file of any content, every line of every
// port read from it. The read must end and leave an inactive line false
// when the file does not show it.
#include "hardware/serial-port.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A root of its own, gone when the run ends.
  static const std::string root = [] {
    char dir[] = "/tmp/fuzz-serial-status-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    setenv("ZT_ROOT", dir, 1);
    std::filesystem::create_directories(std::string(dir) + "/proc/tty/driver");
    return std::string(dir);
  }();
  static const bool cleanup = std::atexit([] { std::filesystem::remove_all(root); }) == 0;
  (void)cleanup;
  const std::string path = root + "/proc/tty/driver/serial";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (int index = 0; index < 2; ++index)
    for (int line = -1; line <= 8; ++line) {
      bool state = false;
      if (!zthw::Serial::ReadLineStateFromProc("/proc/tty/driver/serial", index,
                                               static_cast<zthw::Serial::SerialPortLine>(line), state))
        std::abort();
      // A line can only read active when its port's digit and some token are there.
      if (state && (text.find(static_cast<char>('0' + index)) == std::string::npos)) std::abort();
    }
  return 0;
}
