// A capture file of one DNP3 conversation over TCP port 20000 for the
// stack's capture writers: raw IPv4 records with TCP segments whose
// checksums and sequence numbers are right, so that tshark reads them as
// the real thing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace zlb::dnp3::testing {

using bytes = std::vector<unsigned char>;

inline void put16(bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
inline void put32(bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

inline std::uint16_t checksum(bytes const& b, std::size_t from, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < n; i += 2) sum += (b[from + i] << 8) | (i + 1 < n ? b[from + i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// One side of the TCP connection.
struct side {
  std::uint32_t ip;
  std::uint16_t port;
  std::uint32_t seq;
};

class capture {
 public:
  explicit capture(std::FILE* out) : out_(out) {
    // Written big-endian; the magic number tells readers so.
    bytes h;
    put32(h, 0xA1B2C3D4u);
    put16(h, 2);
    put16(h, 4);
    put32(h, 0);
    put32(h, 0);
    put32(h, 65535);
    put32(h, 101);  // raw IPv4
    write(h);
  }

  void segment(side& from, side const& to, std::uint8_t flags, bytes const& payload) {
    bytes p;
    std::size_t total = 40 + payload.size();
    // IPv4
    p.push_back(0x45);
    p.push_back(0);
    put16(p, static_cast<unsigned>(total));
    put16(p, id_++);
    put16(p, 0x4000);
    p.push_back(64);
    p.push_back(6);
    put16(p, 0);
    put32(p, from.ip);
    put32(p, to.ip);
    std::uint16_t ip_sum = checksum(p, 0, 20);
    p[10] = static_cast<unsigned char>(ip_sum >> 8);
    p[11] = static_cast<unsigned char>(ip_sum);
    // TCP
    put16(p, from.port);
    put16(p, to.port);
    put32(p, from.seq);
    put32(p, flags & 0x10 ? to.seq : 0);
    p.push_back(0x50);
    p.push_back(flags);
    put16(p, 65535);
    put16(p, 0);
    put16(p, 0);
    p.insert(p.end(), payload.begin(), payload.end());
    std::uint32_t pseudo = (from.ip >> 16) + (from.ip & 0xFFFF) + (to.ip >> 16) + (to.ip & 0xFFFF) + 6 +
                           static_cast<std::uint32_t>(total - 20);
    std::uint16_t tcp_sum = checksum(p, 20, total - 20, pseudo);
    p[36] = static_cast<unsigned char>(tcp_sum >> 8);
    p[37] = static_cast<unsigned char>(tcp_sum);
    from.seq += static_cast<std::uint32_t>(payload.size()) + ((flags & 0x03) ? 1 : 0);

    bytes record;
    put32(record, 1800000000u);
    put32(record, usec_ += 1000);
    put32(record, static_cast<std::uint32_t>(p.size()));
    put32(record, static_cast<std::uint32_t>(p.size()));
    write(record);
    std::fwrite(p.data(), 1, p.size(), out_);
  }

 private:
  void write(bytes const& b) { std::fwrite(b.data(), 1, b.size(), out_); }

  std::FILE* out_;
  unsigned id_ = 1;
  std::uint32_t usec_ = 0;
};

}  // namespace zlb::dnp3::testing
