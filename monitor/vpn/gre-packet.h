// The GRE keepalive's packets: the 48-byte keepalive (an outer IPv4+GRE
// header to the peer around an inner IPv4+GRE packet back to us, so a peer
// that only decapsulates returns it) and the verdict on a received datagram.
// Plain functions on bytes, without state or sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zt::qnv::Gre {

inline constexpr std::size_t KEEPALIVE_SIZE = 48;
inline constexpr std::size_t REPLY_SIZE = 24;
// The largest datagram read; anything longer is truncated by the read.
inline constexpr std::size_t RECEIVE_BUFFER = 1500;
inline constexpr int GRE_PROTOCOL = 47;

// The Internet checksum of len bytes (ones' complement of the folded sum of
// big-endian 16-bit words; an odd last byte is padded with zero).
std::uint16_t InternetChecksum(const std::uint8_t* bytes, std::size_t len);

// The keepalive from local to remote (host byte order addresses).
void BuildKeepalive(std::uint32_t local, std::uint32_t remote, std::uint8_t out[KEEPALIVE_SIZE]);

enum class Verdict {
  TooShort,      // bad packet
  BadLength,     // bad packet: total length is not the datagram's
  BadHeader,     // bad packet: header length below 20 or beyond the datagram
  BadProtocol,   // bad packet
  Foreign,       // another tunnel's: ignored, not counted
  Reply,         // our keepalive returned: a reply received
  Traffic,       // other GRE traffic from the peer: a packet received
  PeerKeepalive  // the peer's keepalive: a packet received, answered
};

struct ParseResult {
  Verdict verdict = Verdict::TooShort;
  // Of the IP header: for the debug lines.
  unsigned total_length = 0;
  unsigned protocol = 0;
  // The bytes to send back for a peer's keepalive.
  std::uint8_t reply[REPLY_SIZE] = {};
};

// Judges one received datagram (IP header included) of a tunnel from
// local to remote. The IP header length comes from the datagram's own IHL;
// nothing beyond len is read.
ParseResult ParseDatagram(const std::uint8_t* bytes, std::size_t len, std::uint32_t local, std::uint32_t remote);

// True for the verdicts the link counts as the peer's sign of life.
inline bool Accepted(Verdict v) {
  return v == Verdict::Reply || v == Verdict::Traffic || v == Verdict::PeerKeepalive;
}

}  // namespace zt::qnv::Gre
