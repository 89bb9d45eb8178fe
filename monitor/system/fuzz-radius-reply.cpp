// Fuzz target: any datagram as the answer to an Access-Request. The first
// octet says whether to make the length field and the Response
// Authenticator right (so that the walk over the attributes is reached);
// the rest is the reply.
#include "monitor/system/security-radius-packets.h"
#include "zlb/md5/sum.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace rad = zt::qnv::security::radius;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > rad::PACKET_BUFFER + 1) return 0;
  std::cout.setstate(std::ios::failbit);  // the refusals' lines
  static const std::string secret = "fuzz-secret";
  static const unsigned char request_authenticator[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const unsigned flags = data[0];
  std::vector<unsigned char> reply(data + 1, data + size);
  const unsigned short n = static_cast<unsigned short>(reply.size());
  if ((flags & 1) && n >= 4) {
    reply[2] = static_cast<unsigned char>(n >> 8);
    reply[3] = static_cast<unsigned char>(n);
  }
  if ((flags & 2) && n >= rad::HEADER_LENGTH) {
    zlb::md5::sum md5;
    md5.append(reply.data(), 4);
    md5.append(request_authenticator, 16);
    md5.append(reply.data() + rad::HEADER_LENGTH, n - rad::HEADER_LENGTH);
    md5.append(secret.data(), static_cast<int>(secret.size()));
    md5.finish(reply.data() + 4, 16);
  }
  rad::AccessAcceptPacket packet(3, secret);
  packet.SetRequestAuthenticator(request_authenticator, 16);
  unsigned short consumed = 0;
  // An empty vector has no octets to point at.
  unsigned char empty = 0;
  if (packet.Unpack(n ? reply.data() : &empty, n, consumed)) {
    if (consumed != n || n < rad::HEADER_LENGTH || reply[0] != rad::ACCESS_ACCEPT) std::abort();
  }
  return 0;
}
