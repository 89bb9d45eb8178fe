// Fuzz target: the Modbus framer's answer parser, RTU or ASCII as the first
// byte says, with three requests queued and the slave's bytes (cut into
// reads, with the wait running out between them) taken from the input.
// Whatever the slave says: each request gets at most one response, in
// order, carrying its own transaction, unit and function; a response's
// length field counts the bytes after it; nothing is sent more than the
// retries allow.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zlb/serial/modbus-framer.h"
#include "zlb/serial/testing/handler-probe.h"

namespace mb = zlb::serial::filter::modbus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static zlb::serial::testing::handler_probe probe;
  mb::framer framer(probe.store, "fuzz", probe.pool);
  probe.store.get("ss-modbus-framer-fuzz")->set(data[0] & 1 ? "m=1;a=2" : "m=0;a=2");
  framer.update();
  probe.attach(framer);
  probe.clear();
  unsigned char unit = data[1] % 4;
  unsigned char function = data[2] % 25;
  std::string requests;
  for (unsigned char tid = 1; tid <= 3; ++tid)
    requests += std::string{0, static_cast<char>(tid), 0, 0, 0, 6, static_cast<char>(unit),
                            static_cast<char>(function), 0, 0, 0, 2};
  auto r = probe.buffer(requests);
  framer.net_data_in(*r);
  for (std::size_t at = 3; at < size;) {
    std::uint8_t control = data[at++];
    if (control & 0x80) {
      auto tick = probe.buffer();
      framer.serial_data_in(*tick);
      continue;
    }
    std::size_t n = std::min<std::size_t>(control % 64 + 1, size - at);
    if (n == 0) break;
    auto h = probe.buffer(std::string(reinterpret_cast<char const*>(data + at), n));
    framer.serial_data_in(*h);
    at += n;
  }
  if (probe.to_serial.size() > 9) std::abort();
  // A broadcast is answered by nobody.
  if (unit == mb::framer::broadcast_unit && !probe.to_net.empty()) std::abort();
  if (probe.to_net.size() > 3) std::abort();
  unsigned char expected = 1;
  for (auto const& out : probe.to_net) {
    auto b = reinterpret_cast<unsigned char const*>(out.bytes.data());
    std::size_t n = out.bytes.size();
    if (n < 8 || b[0] != 0 || b[1] != expected++ || b[2] != 0 || b[3] != 0) std::abort();
    if (static_cast<std::size_t>(b[4] << 8 | b[5]) != n - 6) std::abort();
    if (b[6] != unit || (b[7] & 0x7F) != function) std::abort();
  }
  return 0;
}
