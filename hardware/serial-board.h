// The expansion serial board: two 8250-type ports, port 0 on "/dev/ttyS0"
// and port 1 on "/dev/ttyS1", lines 0 and 1 of the 8250 driver's status file.
#pragma once

#include "hardware/uarts.h"

#include <string>

namespace zthw::Boards::Serial {

class Rev3 {
 public:
  // The display names of port 0, then port 1.
  Rev3(std::string const& name0, std::string const& name1);
  Rev3(const Rev3&) = delete;
  Rev3& operator=(const Rev3&) = delete;

  // Port 0 or 1, else null.
  zthw::Serial::HWSerialPort* SerialPort(unsigned index);
  // Port 0, then port 1, compared; null when neither matches.
  zthw::Serial::HWSerialPort* SerialPortByDeviceName(std::string const& name);
  zthw::Serial::HWSerialPort* SerialPortByDisplayName(std::string const& name);

 private:
  zthw::Serial::UART8250 port0_;
  zthw::Serial::UART8250 port1_;
};

}  // namespace zthw::Boards::Serial
