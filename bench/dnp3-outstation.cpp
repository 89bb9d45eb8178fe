// The DNP3 outstation through one channel: class 0 reads and event reads
// (with their confirms) per second, from request frame to response frames,
// and the memory that a full event list on each of 4 channels takes.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "zlb/dnp3/test-bytes.h"
#include "zlb/dnp3/test-outstation.h"

namespace dnp3 = zlb::dnp3;
namespace t = zlb::dnp3::testing;

namespace {

// Twenty points of each kind, as a unit with a few I/O boards might publish.
struct unit {
  explicit unit(int events) : rig(events) {
    for (int i = 0; i < 20; ++i) {
      bi.push_back(std::make_unique<t::binary_input>(rig.os, i & 1));
      ai.push_back(std::make_unique<t::analog_input>(rig.os, i * 100));
      bo.push_back(std::make_unique<t::binary_output>(rig.os, 0));
      ao.push_back(std::make_unique<t::analog_output>(rig.os, i));
      counters.push_back(std::make_unique<t::counter>(rig.os, i * 1000, true));
    }
  }
  t::bench rig;
  std::vector<std::unique_ptr<t::binary_input>> bi;
  std::vector<std::unique_ptr<t::analog_input>> ai;
  std::vector<std::unique_ptr<t::binary_output>> bo;
  std::vector<std::unique_ptr<t::analog_output>> ao;
  std::vector<std::unique_ptr<t::counter>> counters;
};

dnp3::Bytes request(unsigned sequence, char const* rest) {
  dnp3::Bytes out = t::hex(rest);
  out.push_front(static_cast<unsigned char>(0x01));
  out.push_front(static_cast<unsigned char>(0xC0 | (sequence & 0x0F)));
  return out;
}

template <class F>
double per_second(int n, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f(i);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return n / took.count();
}

}  // namespace

int main() {
  zt::platform::simulated_clock clock(true);
  zt::platform::use_clock(&clock);

  unit u(100);
  std::size_t bytes = 0;
  double class0 = per_second(20000, [&](int i) {
    u.rig.send(request(static_cast<unsigned>(i), "3c 01 06"));
    for (auto const& r : u.rig.responses()) bytes = r.size();
    u.rig.clear_wire();
  });
  std::printf("class 0 reads (100 points, %zu-byte response): %.0f per second\n", bytes, class0);

  double events = per_second(20000, [&](int i) {
    for (int k = 0; k < 10; ++k) {
      u.ai[static_cast<std::size_t>(k)]->value = i + k;
      u.ai[static_cast<std::size_t>(k)]->new_event();
    }
    u.rig.send(request(static_cast<unsigned>(i), "3c 02 06"));
    for (auto const& r : u.rig.responses()) bytes = r.size();
    dnp3::Bytes confirm{static_cast<unsigned char>(0xC0 | (i & 0x0F)), 0x00};
    u.rig.send(confirm);
    u.rig.clear_wire();
  });
  std::printf("event reads (10 class 1 events and their confirm, %zu-byte response): %.0f per second\n", bytes,
              events);

  // Full lists: 101 events (the limit and one more) on each of 4 channels.
  std::size_t before = mallinfo2().uordblks;
  {
    unit full(100);
    std::size_t empty = mallinfo2().uordblks;
    for (int i = 0; i < 101; ++i) full.ai[0]->new_event();
    std::size_t filled = mallinfo2().uordblks;
    std::printf("4 x 101 events: %zu bytes on the heap (%zu per event, sizeof(event) %zu); the outstation itself %zu\n",
                filled - empty, (filled - empty) / 404, sizeof(dnp3::event), empty - before);
  }
  zt::platform::use_clock(nullptr);
  return 0;
}
