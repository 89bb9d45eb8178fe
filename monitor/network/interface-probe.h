// What the interface registry reads of the kernel: a device's flags and
// addresses (interface ioctls) and its traffic counters ("/proc/net/dev").
// Both are the kernel's own, never under the unit root. Tests put a fake in
// the kernel's place.
#pragma once

#include <cstdint>
#include <string>

namespace zt::qnv::interface {

// The readings of one device. A request that fails reads as 0.
struct device_reading {
  bool flags_ok = false;
  unsigned flags = 0;
  std::uint32_t address = 0;      // host order
  std::uint32_t destination = 0;  // point-to-point devices only
  std::uint32_t netmask = 0;
  unsigned char hw_address[6] = {};
};

// The traffic counters of one line of "/proc/net/dev", as the kernel's
// 32-bit readings.
struct device_counters {
  unsigned rx_bytes = 0;
  unsigned rx_packets = 0;
  unsigned tx_bytes = 0;
  unsigned tx_packets = 0;
};

class probe {
 public:
  virtual ~probe() = default;
  // Opens the socket the ioctls go through; false when it cannot be made.
  virtual bool begin() = 0;
  virtual void end() = 0;
  // Between begin and end: the flags, the address and, on a point-to-point
  // device, the peer address; with full also the netmask and the hardware
  // address.
  virtual void read(const std::string& device, bool full, device_reading& out) = 0;
  // The counters of the device's line; false when no line names it.
  virtual bool counters(const std::string& device, device_counters& out) = 0;
};

// The kernel itself.
class kernel_probe : public probe {
 public:
  kernel_probe() = default;
  ~kernel_probe() override;
  bool begin() override;
  void end() override;
  void read(const std::string& device, bool full, device_reading& out) override;
  bool counters(const std::string& device, device_counters& out) override;

 private:
  int socket_ = -1;
};

// The kernel's flags the registry looks at: up and running (both mean a
// link), and a point-to-point device.
inline constexpr unsigned LINK_FLAGS = 0x41;
inline constexpr unsigned POINT_TO_POINT = 0x10;

// Reads the counters of one "/proc/net/dev" line whose name (before ':')
// is the device: fields 0, 1, 8 and 9 after the ':'. False when the line is
// not the device's or has too few fields.
bool parse_net_dev_line(const std::string& line, const std::string& device, device_counters& out);

}  // namespace zt::qnv::interface
