// A GPIO line change and an LED mode change on the mapped register window,
// beside a plain store to the same mapped word, the cheapest change there
// is. Both stay within nanoseconds, far below a system call: a line change is
// one locked instruction, an LED change two of them behind the owner check's
// uncontended lock.
#include "hardware/hw-leds.h"
#include "hardware/ks8695.h"
#include "platform/memory-device.h"
#include "platform/testing/temp-root.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

namespace zk = zthw::ks8695;
namespace zl = zthw::Leds;

struct window {
  zt::platform::testing::temp_root root;
  zk::ks8695 chip;
  window() {
    root.write(zk::ks8695::MEMORY_DEVICE, std::string(zt::platform::MEMORY_FILE_SIZE, '\0'));
    chip.Init();
  }
};

void plain_store(benchmark::State& state) {
  window w;
  volatile std::uint32_t* data = w.chip.GpioData();
  std::uint32_t v = 0;
  for (auto _ : state) *data = (v ^= 1u << 14);
}

void gpio_line_change(benchmark::State& state) {
  window w;
  zk::ks8695Gpio line(&w.chip, 14);
  line.Mode(true);
  bool level = false;
  for (auto _ : state) line.State(level = !level);
}

void led_mode_change(benchmark::State& state) {
  window w;
  zk::ks8695Gpio a(&w.chip, 14), b(&w.chip, 15);
  a.Mode(true);
  b.Mode(true);
  zl::TwoToneLED led(a, b);
  zl::LocalTTLEDController status("Status", led);
  unsigned char mode = zl::MODE_A;
  for (auto _ : state) {
    status.Mode(mode);
    mode = mode == zl::MODE_A ? zl::MODE_B : zl::MODE_A;
  }
}

BENCHMARK(plain_store);
BENCHMARK(gpio_line_change);
BENCHMARK(led_mode_change);

}  // namespace

BENCHMARK_MAIN();
