// NTP packets: wire form, reply checks and the offset computation.
#include "zlb/sntp/packet.h"

#include <arpa/inet.h>

#include <cstring>

namespace zlb::sntp {

namespace {

// Copying through memcpy lets p have any alignment, as the fields are written straight into an
// octet buffer.
void put32(unsigned char* p, std::uint32_t v) {
  v = htonl(v);
  std::memcpy(p, &v, 4);
}

std::uint32_t get32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

void put_timestamp(unsigned char* p, const timestamp& t) {
  put32(p, t.seconds);
  put32(p + 4, t.fraction);
}

timestamp get_timestamp(const unsigned char* p) { return timestamp{get32(p), get32(p + 4)}; }

// The timestamp as a signed fixed-point number: the 64 bits as they stand.
std::int64_t fixed(const timestamp& t) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.seconds) << 32) | t.fraction);
}

}  // namespace

// The array size in the parameter is not enforced: out must have room for all 48 octets.
void encode(const ntp_packet_small& p, unsigned char out[PACKET_SIZE]) {
  out[0] = p.li_vn_mode;
  out[1] = p.stratum;
  out[2] = p.poll;
  out[3] = p.precision;
  put32(out + 4, p.root_delay);
  put32(out + 8, p.root_dispersion);
  put32(out + 12, p.reference_id);
  put_timestamp(out + 16, p.reference);
  put_timestamp(out + 24, p.originate);
  put_timestamp(out + 32, p.receive);
  put_timestamp(out + 40, p.transmit);
}

bool decode(const unsigned char* data, int length, ntp_packet_small& p) {
  // A negative length, as from a failed read, is refused here too, and p is then left untouched.
  // Octets past the 48th are ignored.
  if (data == nullptr || length < PACKET_SIZE) return false;
  p.li_vn_mode = data[0];
  p.stratum = data[1];
  p.poll = data[2];
  p.precision = data[3];
  p.root_delay = get32(data + 4);
  p.root_dispersion = get32(data + 8);
  p.reference_id = get32(data + 12);
  p.reference = get_timestamp(data + 16);
  p.originate = get_timestamp(data + 24);
  p.receive = get_timestamp(data + 32);
  p.transmit = get_timestamp(data + 40);
  return true;
}

bool valid_reply(const ntp_packet_small& r, bool lenient) {
  if (!lenient && r.leap() == 3) return false;
  if (r.version() != 3 || r.mode() != 4) return false;
  if (!lenient && (r.stratum < 1 || r.stratum > 14)) return false;
  // A fraction alone counts as a time, so 0 seconds with fraction 5 passes.
  return !r.transmit.is_zero();
}

bool corrected_time(const ntp_packet_small& reply, const timestamp& arrival, timestamp& corrected) {
  const std::int64_t t1 = fixed(reply.originate), t2 = fixed(reply.receive), t3 = fixed(reply.transmit),
                     t4 = fixed(arrival);
  // Each half-difference fits; their sum overflows only for timestamps
  // decades apart, whose offset is no small one.
  std::int64_t theta;
  // With T2 - T1 = 2 s and T3 - T4 = 5 s this gives 1 + 2.5 = 3.5 s.
  if (__builtin_add_overflow(t2 / 2 - t1 / 2, t3 / 2 - t4 / 2, &theta)) return false;
  const std::int64_t half = theta / 2;
  // The shift rounds down, so the accepted range is lopsided: theta = 3.5 s halves to 1.75,
  // seconds 1, and passes, while -3 s halves to -1.5, seconds -2, and is refused.
  const std::int64_t half_seconds = half >> 32;  // floor, as the upper 32 bits read signed
  if (half_seconds < -1 || half_seconds > 1) return false;
  // Unsigned addition wraps, which carries a time past the era's end on to second 0 and lets a
  // negative theta subtract.
  const std::uint64_t sum = static_cast<std::uint64_t>(t4) + static_cast<std::uint64_t>(theta);
  corrected.seconds = static_cast<std::uint32_t>(sum >> 32);
  corrected.fraction = static_cast<std::uint32_t>(sum);
  return true;
}

timestamp to_timestamp(long long seconds, long microseconds, long zone_offset) {
  timestamp t;
  t.seconds = static_cast<std::uint32_t>(seconds - zone_offset + UNIX_EPOCH);
  if (microseconds < 0) microseconds = 0;
  // A full 1000000 would scale to 2^32 and be cut to fraction 0; 500000 gives 0x80000000.
  if (microseconds > 999999) microseconds = 999999;
  t.fraction = static_cast<std::uint32_t>((static_cast<std::uint64_t>(microseconds) << 32) / 1000000u);
  return t;
}

long long to_local_seconds(const timestamp& t, long zone_offset) {
  // Widened before the subtraction so that times before 1970 come out negative instead of
  // wrapping.
  return static_cast<long long>(t.seconds) - UNIX_EPOCH + zone_offset;
}

}  // namespace zlb::sntp
