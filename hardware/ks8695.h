// The system-on-chip's registers: the window of physical memory that holds
// them, the power of the Ethernet ports, and the general-purpose I/O lines
// (LEDs, module power, the reset switch, the console port's RI and DCD).
//
// Several threads change lines of the one GPIO data register (the monitor
// thread and the cellular manager through the LEDs, the module power
// sequences, the serial service through RI and DCD). Every change is one
// atomic read-modify-write of the whole register that touches only its own
// bits, so no change, nor an input the hardware sets meanwhile, is lost; and
// it is one locked instruction on the mapped register, never a system call.
#pragma once

#include "hardware/gpio.h"

#include <atomic>
#include <cstdint>

namespace zthw::ks8695 {

class ks8695 {
 public:
  static constexpr const char* MEMORY_DEVICE = "/dev/mem";
  // The register window: 64 KiB of physical memory.
  static constexpr unsigned long REGISTER_BASE = 0x03FF0000UL;
  static constexpr unsigned long REGISTER_SIZE = 0x10000UL;
  // Registers, as offsets into the window.
  static constexpr unsigned long GPIO_MODE = 0xE600;   // bit n set: line n is an output
  static constexpr unsigned long GPIO_DATA = 0xE608;   // bit n: the level of line n
  static constexpr unsigned long LAN_POWER_1 = 0xE874;  // bits 20, 4: power-down of LAN ports 1, 2
  static constexpr unsigned long LAN_POWER_2 = 0xE878;  // bits 20, 4: power-down of LAN ports 3, 4
  static constexpr unsigned long WAN_POWER = 0xEA10;    // bit 4: power-down of the WAN port

  ks8695() = default;
  virtual ~ks8695();
  ks8695(const ks8695&) = delete;
  ks8695& operator=(const ks8695&) = delete;

  // Opens the memory device and maps the window; true when the registers
  // can be reached. Once mapped, a further call keeps the mapping.
  bool Init();
  // Closes the memory device; the window stays mapped.
  void Close();
  // ports: bit 0 and 1 the first pair (bits 20 and 4 of the first
  // register), bit 2 and 3 the second pair (of the second register). on
  // clears the selected power-down bits, off sets them; the others stay.
  void LANPowerControl(unsigned ports, bool on);
  void WANPowerControl(bool on);
  // Sets the WAN port to 100 Mbit/s full duplex through the Ethernet
  // driver of "eth1"; true when the driver took the request.
  bool WANForce100FD();

  // The GPIO registers, null until Init succeeded.
  volatile std::uint32_t* GpioData() const { return gpio_data_.load(std::memory_order_acquire); }
  volatile std::uint32_t* GpioMode() const { return gpio_mode_.load(std::memory_order_acquire); }

  // Sets or clears bits of a register in one atomic step.
  static void SetBits(volatile std::uint32_t* reg, std::uint32_t bits);
  static void ClearBits(volatile std::uint32_t* reg, std::uint32_t bits);

 private:
  volatile std::uint32_t* Register(unsigned long offset) const;

  int fd_ = -1;
  std::atomic<volatile std::uint8_t*> window_{nullptr};
  std::atomic<volatile std::uint32_t*> gpio_data_{nullptr};
  std::atomic<volatile std::uint32_t*> gpio_mode_{nullptr};
};

// One GPIO line of the chip (0 to 31). The chip is not owned. Until the
// chip's registers are mapped every call does nothing and reads false.
class ks8695Gpio : public Gpio::BasicGPIO {
 public:
  ks8695Gpio(ks8695 const* chip, unsigned line);

  void Mode(bool output) override;
  bool Mode() override;
  void State(bool level) override;
  bool State() override;
  // An input with its data bit set.
  void SetFloating();

  unsigned Line() const { return line_; }
  // True once the chip's GPIO registers are mapped.
  bool Ready() const;

 private:
  std::uint32_t Bit() const { return line_ < 32 ? 1u << line_ : 0; }

  ks8695 const* chip_;
  unsigned line_;
};

}  // namespace zthw::ks8695
