// Fuzz target: any datagram as a server's reply, decoded, checked in both
// modes and taken through the offset computation against an arrival time
// read from its first octets.
#include "zlb/sntp/packet.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  zlb::sntp::timestamp arrival;
  std::memcpy(&arrival.seconds, data, 4);
  std::memcpy(&arrival.fraction, data + 4, 4);
  zlb::sntp::ntp_packet_small reply;
  if (!zlb::sntp::decode(data + 8, static_cast<int>(size - 8), reply)) return 0;
  const bool strict = zlb::sntp::valid_reply(reply, false);
  const bool lenient = zlb::sntp::valid_reply(reply, true);
  // Whatever passes the strict checks passes the lenient ones.
  if (strict && !lenient) std::abort();
  zlb::sntp::timestamp corrected;
  if (zlb::sntp::corrected_time(reply, arrival, corrected)) {
    // An accepted offset is within a few seconds of the arrival.
    std::int64_t a = static_cast<std::int64_t>((static_cast<std::uint64_t>(arrival.seconds) << 32) | arrival.fraction);
    std::int64_t c =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(corrected.seconds) << 32) | corrected.fraction);
    std::int64_t d = static_cast<std::int64_t>(static_cast<std::uint64_t>(c) - static_cast<std::uint64_t>(a));
    if (d < -(std::int64_t{3} << 32) || d > (std::int64_t{5} << 32)) std::abort();
  }
  return 0;
}
