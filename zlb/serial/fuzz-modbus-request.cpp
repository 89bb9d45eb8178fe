// Fuzz target: the Modbus framer's MBAP request parser on bytes cut into
// reads by the input, with a slave that never answers (the wait runs out
// when the input says). Whatever the bytes: each frame written to the line
// is a request with a correct CRC, at most 262 bytes; everything the client
// gets back is a well-formed exception; no more than 11 requests are held
// and no more than 12 packets are ever made.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zlb/serial/modbus-checks.h"
#include "zlb/serial/modbus-framer.h"
#include "zlb/serial/testing/handler-probe.h"

namespace mb = zlb::serial::filter::modbus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zlb::serial::testing::handler_probe probe;
  mb::framer framer(probe.store, "fuzz", probe.pool);
  probe.store.get("ss-modbus-framer-fuzz")->set("m=0;a=1");
  framer.update();
  probe.attach(framer);
  probe.clear();
  for (std::size_t at = 0; at < size;) {
    std::uint8_t control = data[at++];
    if (control & 0x80) {
      auto tick = probe.buffer();
      framer.serial_data_in(*tick);
      continue;
    }
    std::size_t n = std::min<std::size_t>(control % 100 + 1, size - at);
    if (n == 0) break;
    auto h = probe.buffer(std::string(reinterpret_cast<char const*>(data + at), n));
    framer.net_data_in(*h);
    at += n;
    if (framer.packets_in_queue() > mb::framer::held_limit || framer.packets_made() > mb::framer::held_limit + 1)
      std::abort();
  }
  for (auto const& f : probe.to_serial) {
    auto b = reinterpret_cast<unsigned char const*>(f.data());
    int n = static_cast<int>(f.size());
    if (n < 4 || n > 262) std::abort();
    std::uint16_t crc = mb::compute_crc(b, n - 2);
    if (b[n - 2] != (crc >> 8) || b[n - 1] != (crc & 0xFF)) std::abort();
  }
  for (auto const& r : probe.to_net) {
    auto b = reinterpret_cast<unsigned char const*>(r.bytes.data());
    if (r.bytes.size() != 9 || b[2] != 0 || b[3] != 0 || b[4] != 0 || b[5] != 3 || !(b[7] & 0x80)) std::abort();
    if (b[8] != mb::server_device_busy && b[8] != mb::gateway_target_failed) std::abort();
  }
  return 0;
}
