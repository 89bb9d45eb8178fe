// Fuzz target: the echo reply check of the ICMP poller, which reads every
// ICMP datagram the unit receives. Input: two bytes of awaited identifier,
// then the datagram. A datagram taken as the reply must be sound, and a copy
// of it is never taken again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "monitor/network/icmp-poller.h"
#include "monitor/utils.h"

namespace ct = zt::qnv::ConnectionTester;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  unsigned short awaited = static_cast<unsigned short>(data[0] << 8 | data[1]);
  // A copy of its own, so that reading past the end is seen.
  std::vector<unsigned char> datagram(data + 2, data + size);
  const unsigned long remote = 0x0A000002;
  bool match = ct::IsAwaitedEchoReply(datagram.data(), datagram.size(), remote, awaited);
  if (match) {
    std::size_t header = (datagram[0] & 0x0F) * 4u;
    if (datagram.size() < header + 8 || (datagram[2] << 8 | datagram[3]) != static_cast<int>(datagram.size()))
      std::abort();
    if (zt::qnv::CalculateCheck(datagram.data(), static_cast<unsigned>(header)) != 0) std::abort();
  }
  ct::ICMPPoller poller(awaited, "10.0.0.2");
  poller.CheckPacket(datagram.data(), datagram.size());
  poller.CheckPacket(datagram.data(), datagram.size());
  // The poller awaits 10.0.0.2 only once it has polled; never more than one
  // reply for one identifier.
  if (poller.Stats().Value(ct::STAT_REPLIES_RECEIVED) > 1) std::abort();
  return 0;
}
