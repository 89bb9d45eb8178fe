// Fuzz target: a HEX file of any content, read through, then read byte by
// byte from the programmer's two start addresses as an upgrade would. Every
// read must end, and a byte must only come from a record that holds it.
#include "hardware/atmel-programmer.h"
#include "hardware/utils-intel-hex.h"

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
    char dir[] = "/tmp/fuzz-intel-hex-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    setenv("ZT_ROOT", dir, 1);
    std::filesystem::create_directories(std::string(dir) + "/etc");
    return std::string(dir);
  }();
  static const bool cleanup = std::atexit([] { std::filesystem::remove_all(root); }) == 0;
  (void)cleanup;
  int fd = ::open((root + "/etc/3g.hex").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);

  zt::qnv::utils::intel_hex::IntelHexFileManager hex;
  if (!hex.Init("/etc/3g.hex")) std::abort();
  hex.ReadsThrough();
  for (unsigned start : {zthw::Atmel::FIRST_PASS_ADDRESS, zthw::Atmel::SECOND_PASS_ADDRESS}) {
    if (!hex.SetReadAddress(start)) continue;
    unsigned char byte = 0;
    // A file holds at most a few bytes per input byte of data.
    for (std::size_t n = 0; hex.ReadByte(byte); ++n)
      if (n > size) std::abort();
  }
  // Single lines as the reader takes them.
  zt::qnv::utils::intel_hex::IntelHexLine line;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (line.ParseLine(text)) {
    if (line.RecordType() >= 6 || line.Data().size() != 2 * line.ByteCount()) std::abort();
    unsigned char b = 0;
    if (line.ReadByteAddress(line.LoadAddress() + line.ByteCount(), b)) std::abort();
  }
  return 0;
}
