// The NTP packet of the simple network time client (48 octets, RFC 4330):
// its fields, their wire form, the checks of a server's reply and the clock
// offset taken from the four timestamps.
#pragma once

#include <cstdint>

namespace zlb::sntp {

// Seconds from the NTP era's start (1900-01-01 00:00 UTC) to the Unix epoch.
inline constexpr std::uint32_t UNIX_EPOCH = 2208988800u;
inline constexpr int PACKET_SIZE = 48;
// Leap indicator 0, version 3, mode 3 (client).
inline constexpr unsigned char CLIENT_REQUEST = 0x1b;

// 32 bits of seconds since the era's start and 32 bits of fraction (units of
// 2^-32 s), in host order.
struct timestamp {
  std::uint32_t seconds = 0;
  std::uint32_t fraction = 0;

  bool is_zero() const { return seconds == 0 && fraction == 0; }
  bool operator==(const timestamp& other) const = default;
};

// The packet's fields in host order.
struct ntp_packet_small {
  unsigned char li_vn_mode = 0;  // leap indicator bits 7-6, version 5-3, mode 2-0
  unsigned char stratum = 0;
  unsigned char poll = 0;
  unsigned char precision = 0;
  std::uint32_t root_delay = 0;
  std::uint32_t root_dispersion = 0;
  std::uint32_t reference_id = 0;
  timestamp reference;
  timestamp originate;  // T1 in a reply
  timestamp receive;    // T2
  timestamp transmit;   // the request's sending time; T3 in a reply

  int leap() const { return li_vn_mode >> 6; }
  int version() const { return (li_vn_mode >> 3) & 7; }
  int mode() const { return li_vn_mode & 7; }
};

// The 48 octets of a packet, multi-octet fields in network order.
void encode(const ntp_packet_small& packet, unsigned char out[PACKET_SIZE]);
// The fields of the first 48 octets; false when fewer arrived.
bool decode(const unsigned char* data, int length, ntp_packet_small& out);

// A server's reply is valid when its version is 3 and its mode 4 (server),
// its transmit timestamp is not zero, and, unless lenient, its leap
// indicator is not 3 (unsynchronised) and its stratum is 1 to 14.
bool valid_reply(const ntp_packet_small& reply, bool lenient);

// The clock offset of a reply arriving at T4: theta = ((T2 - T1) + (T3 - T4))
// / 2 on signed 64-bit fixed-point values with 32 fractional bits, taken from
// halves so that nothing overflows. When the seconds of theta / 2 are -1, 0
// or 1, corrected receives T4 + theta and the answer is true; otherwise the
// offset is too large to trust and the answer is false.
bool corrected_time(const ntp_packet_small& reply, const timestamp& arrival, timestamp& corrected);

// A clock reading (seconds and microseconds of local wall time) as an NTP
// timestamp, the zone offset (seconds east of UTC) taken off.
timestamp to_timestamp(long long seconds, long microseconds, long zone_offset);
// The local wall-clock second of a timestamp: its seconds since the Unix
// epoch plus the zone offset. The fraction is dropped.
long long to_local_seconds(const timestamp& t, long zone_offset);

}  // namespace zlb::sntp
