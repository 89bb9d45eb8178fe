// The expansion serial board's ports.
#include "hardware/serial-board.h"

namespace zthw::Boards::Serial {

// Owns two ports by value and hands out pointers into itself, so they are valid only while the
// board lives. Lookups compare exact names and give null when nothing matches.
Rev3::Rev3(std::string const& name0, std::string const& name1)
    : port0_(name0, "/dev/ttyS0", 0), port1_(name1, "/dev/ttyS1", 1) {}

// This index follows the ttyS number, not the product's order: ExpansionProduct's port 2, "S2", is
// index 0 here.
zthw::Serial::HWSerialPort* Rev3::SerialPort(unsigned index) {
  switch (index) {
    case 0:
      return &port0_;
    case 1:
      return &port1_;
    default:
      return nullptr;
  }
}

zthw::Serial::HWSerialPort* Rev3::SerialPortByDeviceName(std::string const& name) {
  if (port0_.DeviceName() == name) return &port0_;
  if (port1_.DeviceName() == name) return &port1_;
  return nullptr;
}

zthw::Serial::HWSerialPort* Rev3::SerialPortByDisplayName(std::string const& name) {
  if (port0_.DisplayName() == name) return &port0_;
  if (port1_.DisplayName() == name) return &port1_;
  return nullptr;
}

}  // namespace zthw::Boards::Serial
