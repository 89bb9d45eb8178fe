// Fuzz target: the DNP3 framer's parser on bytes cut into reads by the
// input itself. Whatever the bytes, every frame passed on is a whole link
// frame whose header and blocks all check, at most 292 bytes long, and the
// parser never takes more than it was given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zlb/serial/dnp3-framer.h"
#include "zlb/serial/dnp3-parser.h"
#include "zlb/serial/testing/handler-probe.h"

namespace dnp = zlb::serial::filter::dnp3;

namespace {

bool checks(unsigned char const* block, int data) {
  dnp::crc v = dnp::check_value(block, data);
  return block[data] == (v & 0xFF) && block[data + 1] == (v >> 8);
}

void check_frame(std::string const& f) {
  auto b = reinterpret_cast<unsigned char const*>(f.data());
  int size = static_cast<int>(f.size());
  if (size < 10 || size > dnp::MAX_FRAME || b[0] != 0x05 || b[1] != 0x64 || b[2] < 5) std::abort();
  if (dnp::frame_size(b[2]) != size || !checks(b, 8)) std::abort();
  for (int at = 10; at < size;) {
    int data = std::min(16, size - at - 2);
    if (data <= 0 || !checks(b + at, data)) std::abort();
    at += data + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zlb::serial::testing::handler_probe probe;
  dnp::framer framer(probe.store, "fuzz", probe.pool);
  probe.attach(framer);
  probe.clear();
  for (std::size_t at = 0; at < size;) {
    // Each read: a length byte, then that many bytes (at least one).
    std::size_t n = std::min<std::size_t>(data[at] % 64 + 1, size - at - 1);
    ++at;
    if (n == 0) break;
    auto h = probe.buffer(std::string(reinterpret_cast<char const*>(data + at), n));
    if (data[at - 1] & 0x80)
      framer.net_data_in(*h);
    else
      framer.serial_data_in(*h);
    at += n;
  }
  for (auto const& s : probe.to_net) check_frame(s.bytes);
  for (auto const& s : probe.to_serial) check_frame(s);

  // The parser alone: what it takes is within what it was given.
  dnp::dnp_parser parser;
  for (std::size_t at = 0; at < size;) {
    int used = parser.data_in(data + at, static_cast<int>(size - at));
    if (used < 0 || static_cast<std::size_t>(used) > size - at) std::abort();
    if (parser.complete) {
      check_frame(std::string(reinterpret_cast<char const*>(parser.frame()), parser.frame_size()));
      parser.reset();
    } else if (used == 0) {
      std::abort();
    }
    at += used;
  }
  return 0;
}
