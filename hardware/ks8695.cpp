// The system-on-chip's register window and its GPIO lines.
#include "hardware/ks8695.h"

#include "platform/interface-request.h"
#include "platform/memory-device.h"

#include <cerrno>
#include <cstring>
#include <iostream>

namespace zthw::ks8695 {

namespace {

// The Ethernet driver's device-private request that sets the WAN port's
// speed and duplex, on the WAN port's interface.
constexpr unsigned long WAN_PARAMETERS_REQUEST = 0x89FF;
constexpr const char* WAN_INTERFACE = "eth1";
constexpr std::size_t WAN_RECORD_SIZE = 20;

// The power-down bits of a LAN port pair within its register.
constexpr std::uint32_t LAN_BIT_A = 1u << 20;
constexpr std::uint32_t LAN_BIT_B = 1u << 4;
constexpr std::uint32_t WAN_BIT = 1u << 4;

// Shifting rather than copying memory fixes the byte order whatever the host's: v = 1 is stored as
// 01 00 00 00.
void put_le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t* plain(volatile std::uint32_t* reg) { return const_cast<std::uint32_t*>(reg); }

}  // namespace

// Close() gives up only the descriptor, so the mapping is removed here. The pointers become null
// before the unmap, yet a thread that already loaded one would still use it: users of the lines
// must have stopped by now.
ks8695::~ks8695() {
  Close();
  volatile std::uint8_t* w = window_.exchange(nullptr);
  gpio_data_.store(nullptr);
  gpio_mode_.store(nullptr);
  zt::platform::memory_device_unmap(const_cast<std::uint8_t*>(w), REGISTER_SIZE);
}

bool ks8695::Init() {
  // A mapped window is enough even after Close(), so the device is not opened again.
  if (window_.load(std::memory_order_acquire) != nullptr) return true;
  // A descriptor left by a failed mapping is kept, and the next attempt goes straight to mapping.
  if (fd_ < 0) {
    fd_ = zt::platform::memory_device_open(MEMORY_DEVICE);
    if (fd_ < 0) {
      std::cout << "ks8695: open mem failed: " << std::strerror(errno) << std::endl;
      return false;
    }
  }
  void* w = zt::platform::memory_device_map(fd_, REGISTER_BASE, REGISTER_SIZE);
  if (w == nullptr) {
    std::cout << "ks8695: Register Memory Map Failed." << std::endl;
    return false;
  }
  auto* bytes = static_cast<volatile std::uint8_t*>(w);
  // The window pointer is stored last: a thread that sees it non-null also sees both GPIO
  // pointers.
  gpio_data_.store(reinterpret_cast<volatile std::uint32_t*>(bytes + GPIO_DATA), std::memory_order_release);
  gpio_mode_.store(reinterpret_cast<volatile std::uint32_t*>(bytes + GPIO_MODE), std::memory_order_release);
  window_.store(bytes, std::memory_order_release);
  return true;
}

void ks8695::Close() {
  if (fd_ >= 0) {
    zt::platform::memory_device_close(fd_);
    fd_ = -1;
  }
}

// The offset counts bytes, so it is added before the cast to a word pointer. Before mapping the
// result is null, which SetBits and ClearBits ignore.
volatile std::uint32_t* ks8695::Register(unsigned long offset) const {
  volatile std::uint8_t* w = window_.load(std::memory_order_acquire);
  return w == nullptr ? nullptr : reinterpret_cast<volatile std::uint32_t*>(w + offset);
}

// An empty mask returns without touching the register, as for the pair that LANPowerControl was
// not asked to change.
void ks8695::SetBits(volatile std::uint32_t* reg, std::uint32_t bits) {
  if (reg != nullptr && bits != 0) __atomic_fetch_or(plain(reg), bits, __ATOMIC_SEQ_CST);
}

void ks8695::ClearBits(volatile std::uint32_t* reg, std::uint32_t bits) {
  if (reg != nullptr && bits != 0) __atomic_fetch_and(plain(reg), ~bits, __ATOMIC_SEQ_CST);
}

// For example, ports = 12 gives first = 0 and second = 0x100010, so only the second register
// changes.
void ks8695::LANPowerControl(unsigned ports, bool on) {
  std::uint32_t first = (ports & 1 ? LAN_BIT_A : 0) | (ports & 2 ? LAN_BIT_B : 0);
  std::uint32_t second = (ports & 4 ? LAN_BIT_A : 0) | (ports & 8 ? LAN_BIT_B : 0);
  // A set bit powers its port down.
  auto change = on ? &ClearBits : &SetBits;
  change(Register(LAN_POWER_1), first);
  change(Register(LAN_POWER_2), second);
}

void ks8695::WANPowerControl(bool on) {
  if (on)
    ClearBits(Register(WAN_POWER), WAN_BIT);
  else
    SetBits(Register(WAN_POWER), WAN_BIT);
}

// This goes through a socket, not the register window, so it works without Init().
bool ks8695::WANForce100FD() {
  int fd = zt::platform::private_request_socket();
  if (fd < 0) return false;
  // The driver's WAN-parameter record, little-endian words.
  unsigned char record[WAN_RECORD_SIZE] = {};
  // Bytes 1 and 3 stay zero from the initialiser, so the record starts 15 00 13 00, followed by
  // the words 0, 1, 1, 1.
  record[0] = 0x15;
  record[2] = 0x13;
  put_le32(record + 4, 0);
  put_le32(record + 8, 1);
  put_le32(record + 12, 1);
  put_le32(record + 16, 1);
  bool ok = zt::platform::interface_private_request(fd, WAN_INTERFACE, WAN_PARAMETERS_REQUEST, record,
                                                    sizeof record) == 0;
  // The socket is closed on success and failure alike, before the result is reported.
  zt::platform::private_request_close(fd);
  if (!ok) std::cout << "ks8695: ioctl: set wan parameters: failed" << std::endl;
  return ok;
}

ks8695Gpio::ks8695Gpio(ks8695 const* chip, unsigned line) : chip_(chip), line_(line) {}

// Init() publishes the two pointers one after the other, so both are checked.
bool ks8695Gpio::Ready() const {
  return chip_ != nullptr && chip_->GpioData() != nullptr && chip_->GpioMode() != nullptr;
}

void ks8695Gpio::Mode(bool output) {
  if (!Ready()) return;
  if (output)
    ks8695::SetBits(chip_->GpioMode(), Bit());
  else
    ks8695::ClearBits(chip_->GpioMode(), Bit());
}

bool ks8695Gpio::Mode() {
  if (!Ready()) return false;
  return (__atomic_load_n(plain(chip_->GpioMode()), __ATOMIC_SEQ_CST) & Bit()) != 0;
}

// Only the data bit changes, not the direction. For a line above 31 Bit() is 0, and nothing is
// written.
void ks8695Gpio::State(bool level) {
  if (!Ready()) return;
  if (level)
    ks8695::SetBits(chip_->GpioData(), Bit());
  else
    ks8695::ClearBits(chip_->GpioData(), Bit());
}

bool ks8695Gpio::State() {
  if (!Ready()) return false;
  return (__atomic_load_n(plain(chip_->GpioData()), __ATOMIC_SEQ_CST) & Bit()) != 0;
}

// The direction changes first; in the other order an output would briefly drive the line high.
void ks8695Gpio::SetFloating() {
  Mode(false);
  State(true);
}

}  // namespace zthw::ks8695
