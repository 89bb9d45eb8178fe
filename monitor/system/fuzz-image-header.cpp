// Fuzz target: what the image check reads of a firmware header, and the
// release rules of the restricted module on its release text.
#include "monitor/system/upgrader-service.h"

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
  return 0;
}
