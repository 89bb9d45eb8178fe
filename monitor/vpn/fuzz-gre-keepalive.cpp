// Any datagram judged as a tunnel's keepalive socket would read it.
#include <cstddef>
#include <cstdint>

#include "monitor/vpn/gre-packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > zt::qnv::Gre::RECEIVE_BUFFER) size = zt::qnv::Gre::RECEIVE_BUFFER;
  zt::qnv::Gre::ParseDatagram(data, size, 0x0A000001, 0xC0A8C802);
  return 0;
}
