// Fuzz target: the factory data device's storage of any content, read as the
// daemon reads it at start. The reader must end with every field in range:
// a serial number of at most 31 characters, a known module type, a
// boot-loader version that prints as digits.
#include "hardware/factory-config.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

namespace fc = zt::qnv::FactoryConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A root of its own, gone when the run ends.
  static const std::string root = [] {
    char dir[] = "/tmp/fuzz-factory-config-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    setenv("ZT_ROOT", dir, 1);
    std::filesystem::create_directories(std::string(dir) + "/dev");
    std::cout.rdbuf(nullptr);  // the reader's complaints
    return std::string(dir);
  }();
  static const bool cleanup = std::atexit([] { std::filesystem::remove_all(root); }) == 0;
  (void)cleanup;
  int fd = ::open((root + "/dev/qnvconf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);

  fc::Parser p;
  bool whole = p.ReadConfig();
  if (p.serial_number.size() > fc::MAX_SERIAL_NUMBER) std::abort();
  if (p.module_type > fc::MAX_MODULE_TYPE) std::abort();
  for (char c : p.BootloaderVersion())
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') std::abort();
  for (unsigned n = 0; n < 8; ++n) {
    unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
    unsigned char before[6] = {1, 2, 3, 4, 5, 6};
    if (!p.ReadMacAddress(n, mac) && std::memcmp(mac, before, sizeof mac) != 0) std::abort();
  }
  (void)whole;
  return 0;
}
