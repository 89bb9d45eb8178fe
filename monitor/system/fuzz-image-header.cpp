// Fuzz target: what the image check reads of a firmware header, the release
// rules of the restricted module on its release text, and the header reader
// and digest over the input as a whole image file.
#include "monitor/system/upgrader-service.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  unsigned char header[zt::qnv::upgrader::HEADER_SIZE] = {};
  std::memcpy(header, data, size < sizeof header ? size : sizeof header);
  auto h = zt::qnv::upgrader::parse_header(header);
  if (h.name.size() > zt::qnv::upgrader::NAME_SIZE || h.release.size() > zt::qnv::upgrader::RELEASE_SIZE ||
      h.date.size() != 10)
    __builtin_trap();
  zt::qnv::upgrader::release_supports_restricted_module(h.release);

  int fd = ::memfd_create("image", 0);
  if (fd < 0) return 0;
  if (::write(fd, data, size) == static_cast<ssize_t>(size) && ::lseek(fd, 0, SEEK_SET) == 0) {
    unsigned char read[zt::qnv::upgrader::HEADER_SIZE];
    const bool whole = zt::qnv::upgrader::read_header(fd, read);
    if (whole != (size >= sizeof read)) __builtin_trap();
    // A file that reads to its end is never a read error.
    if (whole && zt::qnv::upgrader::check_digest(fd, read) == zt::qnv::upgrader::digest_result::read_error)
      __builtin_trap();
  }
  ::close(fd);
  return 0;
}
