// Building and judging the GRE keepalive's datagrams.
#include "monitor/vpn/gre-packet.h"

#include <cstring>

namespace zt::qnv::Gre {

namespace {

// Writes and reads the datagrams at fixed offsets in network byte order, while addresses and
// lengths are passed in host order. BuildKeepalive lays one IPv4 and GRE packet inside another
// with the addresses swapped, and ParseDatagram recognises both the inner packet coming back and
// the same nesting sent by the peer. Its checks run from length to header to addresses, each
// making the reads after it valid.
constexpr std::size_t IP_HEADER = 20;
constexpr std::size_t GRE_HEADER = 4;
constexpr std::uint16_t GRE_TYPE_IPV4 = 0x0800;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return (static_cast<std::uint32_t>(get16(p)) << 16) | get16(p + 2); }

// An IPv4 header of 20 bytes carrying GRE, its checksum filled in.
void ip_header(std::uint8_t* p, std::uint16_t total, std::uint32_t source, std::uint32_t destination) {
  std::memset(p, 0, IP_HEADER);
  p[0] = 0x45;
  put16(p + 2, total);
  p[8] = 255;
  p[9] = GRE_PROTOCOL;
  put32(p + 12, source);
  put32(p + 16, destination);
  // Comes last, since the sum covers the fields above and needs its own two bytes still zero from
  // the memset.
  put16(p + 10, InternetChecksum(p, IP_HEADER));
}

}  // namespace

std::uint16_t InternetChecksum(const std::uint8_t* bytes, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += get16(bytes + i);
  if (len % 2 != 0) sum += static_cast<std::uint32_t>(bytes[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void BuildKeepalive(std::uint32_t local, std::uint32_t remote, std::uint8_t out[KEEPALIVE_SIZE]) {
  ip_header(out, KEEPALIVE_SIZE, local, remote);
  put16(out + 20, 0);
  put16(out + 22, GRE_TYPE_IPV4);
  ip_header(out + 24, REPLY_SIZE, remote, local);
  // Type 0 in the inner GRE header is what ParseDatagram later takes for a reply.
  put16(out + 44, 0);
  put16(out + 46, 0);
}

ParseResult ParseDatagram(const std::uint8_t* bytes, std::size_t len, std::uint32_t local, std::uint32_t remote) {
  ParseResult r;
  if (len < IP_HEADER + GRE_HEADER) {
    r.verdict = Verdict::TooShort;
    return r;
  }
  r.total_length = get16(bytes + 2);
  r.protocol = bytes[9];
  // Also catches a datagram cut by the read: one of 2000 bytes arrives as 1500 and no longer
  // matches its own length field.
  if (r.total_length != len) {
    r.verdict = Verdict::BadLength;
    return r;
  }
  // Options make the header longer: the GRE header follows them.
  const std::size_t header = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
  // The low half of the first byte counts 32-bit words: 0x46 means 24 bytes, 0x4F means 60, which
  // a 24-byte datagram cannot hold.
  if (header < IP_HEADER || header + GRE_HEADER > len) {
    r.verdict = Verdict::BadHeader;
    return r;
  }
  if (r.protocol != GRE_PROTOCOL) {
    r.verdict = Verdict::BadProtocol;
    return r;
  }
  if (get32(bytes + 12) != remote || get32(bytes + 16) != local) {
    r.verdict = Verdict::Foreign;
    return r;
  }
  const std::uint8_t* gre = bytes + header;
  const std::uint16_t type = get16(gre + 2);
  if (type == 0) {
    r.verdict = Verdict::Reply;
    return r;
  }
  r.verdict = Verdict::Traffic;
  // May point at the very end of the datagram, so the exact length test must stay ahead of the
  // inner reads in the condition below.
  const std::uint8_t* inner = gre + GRE_HEADER;
  // The peer's keepalive: a 24-byte packet from us back to the peer,
  // itself a bare GRE header of type 0.
  if (type == GRE_TYPE_IPV4 && len == header + GRE_HEADER + REPLY_SIZE && get16(inner + 2) == REPLY_SIZE && inner[9] == GRE_PROTOCOL && get32(inner + 12) == local &&
      get32(inner + 16) == remote && get16(inner + 22) == 0) {
    r.verdict = Verdict::PeerKeepalive;
    std::memcpy(r.reply, inner, REPLY_SIZE);
  }
  return r;
}

}  // namespace zt::qnv::Gre
