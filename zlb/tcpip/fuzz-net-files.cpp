// Fuzz target: the line reader and the line tests over any file content.
// Every byte but line ends and zeros comes out once, in order, in lines of
// at most 511 bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zlb/tcpip/net-config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("fuzz-net-files", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
      lseek(fd, 0, SEEK_SET) != 0)
    std::abort();

  std::string expected;
  for (std::size_t i = 0; i < size; ++i)
    if (data[i] != 0 && data[i] != '\r' && data[i] != '\n') expected += static_cast<char>(data[i]);

  using namespace zlb::tcpip;
  line_reader reader;
  std::string seen;
  char* line = nullptr;
  int r;
  std::size_t lines = 0;
  while ((r = reader.read_line(fd, &line)) == 1) {
    const std::size_t n = std::strlen(line);
    if (n > line_reader::SIZE - 1 || ++lines > size + 2) std::abort();
    seen.append(line, n);
    std::string a, b, c;
    unsigned long type;
    net_files::line_sets(line, "hostname");
    net_files::quoted_value(line, "hostname", a);
    net_files::inet_line(line, a, b);
    net_files::nameserver_line(line, a);
    net_files::route_fields(line, type, a, b, c);
    net_files::rc_safe(line);
    net_files::device_name(line);
  }
  if (r != 0 || seen != expected) std::abort();
  return 0;
}
