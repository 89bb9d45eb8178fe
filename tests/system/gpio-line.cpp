// zt-gpio-line: sets one GPIO input line of the unit under $ZT_ROOT in its
// register window dev/mem, as the hardware would: one bit of the data
// register changed in one atomic step, so that nothing the running daemon
// changes in the same register at that moment is lost.
//   zt-gpio-line LINE high|low
#include "hardware/ks8695.h"
#include "platform/memory-device.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  char* end = nullptr;
  unsigned long line = argc == 3 ? std::strtoul(argv[1], &end, 10) : 32;
  bool high = argc == 3 && std::strcmp(argv[2], "high") == 0;
  if (argc != 3 || *end != '\0' || line > 31 || (!high && std::strcmp(argv[2], "low") != 0)) {
    std::cerr << "usage: zt-gpio-line LINE high|low" << std::endl;
    return 2;
  }
  using chip = zthw::ks8695::ks8695;
  int fd = zt::platform::memory_device_open(chip::MEMORY_DEVICE);
  void* window = fd < 0 ? nullptr : zt::platform::memory_device_map(fd, chip::REGISTER_BASE, chip::REGISTER_SIZE);
  if (window == nullptr) {
    std::cerr << "zt-gpio-line: no register window: " << std::strerror(errno) << std::endl;
    return 1;
  }
  auto* data = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(window) + chip::GPIO_DATA);
  const std::uint32_t bit = 1u << line;
  if (high)
    __atomic_fetch_or(data, bit, __ATOMIC_SEQ_CST);
  else
    __atomic_fetch_and(data, ~bit, __ATOMIC_SEQ_CST);
  zt::platform::memory_device_unmap(window, chip::REGISTER_SIZE);
  zt::platform::memory_device_close(fd);
  return 0;
}
