// Fuzz target: the basic framer with settings and reads taken from the
// input. Whatever the settings, once the line has been silent every byte
// read has gone to the network exactly once and in order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zlb/buffers/handle.h"
#include "zlb/buffers/pool.h"
#include "zlb/configs/agent.h"
#include "zlb/serial/basic-framer.h"

namespace zs = zlb::serial;

namespace {

// Cuts the input after its first eight bytes into serial reads for a new framer, gathers in sent
// what comes out towards the network, and compares that with read, its own copy of the input. The
// store and the pool are static and serve every input; the framer and both strings start anew each
// time.
struct network {
  std::string sent;
  void data(zlb::buffers::handle& h) {
    if (!h.holds_buffer()) return;
    sent.append(reinterpret_cast<char*>(h[0]), static_cast<std::size_t>(h.get_data_fill()));
    h.release();
  }
  void line(zlb::buffers::handle& h) { h.release(); }
  int status(zs::message&) { return 1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  static zlb::configs::agent store("/nonexistent/fuzz", 1, 100, false, false, false);
  static zlb::buffers::pool pool("fuzz");
  static bool ready = false;
  if (!ready) {
    zlb::buffers::pool_setup table[] = {{64, 25}, {512, 80}, {2048, 15}, {-1, 0}};
    pool.initialise(table);
    ready = true;
  }
  char record[160];
  // All seven settings are written on each run, so none carries over from the input before. Bytes
  // 0x34 and 0x12 give 0x1234 = 4660, and 4660 % 2200 makes p=260; a and b run from -1 to 254.
  std::snprintf(record, sizeof record, "p=%d;s=%d;u=%d;o=%d;a=%d;b=%d;w=%d", (data[0] | data[1] << 8) % 2200,
                data[2] * 4, data[3], data[4] % 4, static_cast<int>(data[5]) - 1, static_cast<int>(data[6]) - 1,
                data[7] % 6);
  zs::filter::basic_framer framer(store, "fuzz", pool);
  store.get("ss-basic-framer-fuzz")->set(record);
  framer.update();
  framer.start();
  network net;
  zs::data_callback out = zlb::callbacks::make(&out, net, &network::data);
  zs::data_callback line = zlb::callbacks::make(&line, net, &network::line);
  zs::status_callback status = zlb::callbacks::make(&status, net, &network::status);
  framer.install_callbacks(out, line, status);

  std::string read;
  for (std::size_t at = 8; at < size;) {
    // A length byte of 205 asks for 205 % 200 + 1 = 6 bytes, or fewer if the input ends sooner. As
    // the last byte of the input it leaves n at 0, which ends the loop.
    std::size_t n = std::min<std::size_t>(data[at] % 200 + 1, size - at - 1);
    ++at;
    if (n == 0) break;
    zlb::buffers::handle h(pool);
    h.copy(data + at, static_cast<int>(n));
    read.append(reinterpret_cast<const char*>(data + at), n);
    framer.serial_data_in(h);
    at += n;
  }
  zlb::buffers::handle silence(pool);
  // An empty buffer tells a filter that its timer expired, so bytes still held back must come out
  // before the comparison.
  silence.request(1, true);
  silence.set_data_fill(0);
  framer.serial_data_in(silence);
  if (net.sent != read) std::abort();
  return 0;
}
