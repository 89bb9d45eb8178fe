// Test helpers of the hardware layer: the register file of a unit root,
// mapped by the test as another program would map it, so a test reads the
// lines the code set and sets inputs itself; and a clock that notes the GPIO
// lines at every wait of a power sequence.
#pragma once

#include "hardware/ks8695.h"
#include "platform/clock.h"
#include "platform/memory-device.h"
#include "platform/testing/temp-root.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace zthw::testing {

using chip = zthw::ks8695::ks8695;

// dev/mem under the root: the chip's 64 KiB register window, all zero but
// for the data bits given (inputs a test holds high).
class register_file {
 public:
  explicit register_file(const zt::platform::testing::temp_root& root, std::uint32_t data = 0) {
    std::filesystem::create_directories(root("/dev"));
    root.write(chip::MEMORY_DEVICE, std::string(zt::platform::MEMORY_FILE_SIZE, '\0'));
    int fd = ::open(root(chip::MEMORY_DEVICE).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("register_file: open");
    void* p = ::mmap(nullptr, zt::platform::MEMORY_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) throw std::runtime_error("register_file: mmap");
    base_ = static_cast<std::uint8_t*>(p);
    write(chip::GPIO_DATA, data);
  }
  ~register_file() { ::munmap(base_, zt::platform::MEMORY_FILE_SIZE); }
  register_file(const register_file&) = delete;
  register_file& operator=(const register_file&) = delete;

  std::uint32_t read(unsigned long offset) const {
    return __atomic_load_n(reinterpret_cast<std::uint32_t*>(base_ + offset), __ATOMIC_SEQ_CST);
  }
  void write(unsigned long offset, std::uint32_t value) {
    __atomic_store_n(reinterpret_cast<std::uint32_t*>(base_ + offset), value, __ATOMIC_SEQ_CST);
  }
  std::uint32_t data() const { return read(chip::GPIO_DATA); }
  std::uint32_t mode() const { return read(chip::GPIO_MODE); }
  bool level(unsigned line) const { return (data() >> line) & 1; }
  bool output(unsigned line) const { return (mode() >> line) & 1; }
  // What the hardware does to an input: one bit changed, atomically.
  void set_input(unsigned line, bool high) {
    auto* word = reinterpret_cast<std::uint32_t*>(base_ + chip::GPIO_DATA);
    if (high)
      __atomic_fetch_or(word, 1u << line, __ATOMIC_SEQ_CST);
    else
      __atomic_fetch_and(word, ~(1u << line), __ATOMIC_SEQ_CST);
  }

 private:
  std::uint8_t* base_ = nullptr;
};

inline std::uint32_t bits(std::initializer_list<unsigned> lines) {
  std::uint32_t b = 0;
  for (unsigned l : lines) b |= 1u << l;
  return b;
}

// A clock whose sleeps return at once: each notes its length and the GPIO
// registers as they were when it began.
class sequence_clock : public zt::platform::clock {
 public:
  struct wait {
    std::chrono::milliseconds length;
    std::uint32_t data, mode;
  };
  explicit sequence_clock(const register_file& regs) : regs_(regs) {}

  std::chrono::nanoseconds monotonic() override { return now_; }
  timespec wall() override { return timespec{0, 0}; }
  void sleep(std::chrono::nanoseconds d) override {
    waits.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(d), regs_.data(), regs_.mode()});
    now_ += d;
  }
  bool simulated() const override { return true; }

  std::vector<wait> waits;

 private:
  const register_file& regs_;
  std::chrono::nanoseconds now_{std::chrono::hours(1)};
};

}  // namespace zthw::testing
