// The unit's two kinds of serial port: an 8250-type UART (the expansion
// board's ports, DTE role) and the system-on-chip's own UART (the console
// port "/dev/ttyAM0", DCE role, whose RI and DCD outputs are GPIO lines of
// the chip). Their control lines come from the serial drivers' status files.
#pragma once

#include "hardware/ks8695.h"
#include "hardware/serial-port.h"

#include <atomic>
#include <string>

namespace zthw::Serial {

// The test both kinds run: the device opens (read/write, not blocking) and
// its driver describes a UART. true when it passed.
bool PostDevice(std::string const& device);

class UART8250 : public HWSerialPort, public RS232Interface {
 public:
  static constexpr const char* STATUS_FILE = "/proc/tty/driver/serial";

  // line: the port's number in the status file.
  UART8250(std::string const& display_name, std::string const& device_name, int line);

  bool Post() override;
  bool HardwareFault() const override { return fault_.load(); }
  SerialPortClass PortClass() const override { return DTE; }
  const std::string& DisplayName() const override { return display_name_; }
  const std::string& DeviceName() const override { return device_name_; }
  bool ControlLineState(SerialPortLine line) const override;

 private:
  const std::string display_name_;
  const std::string device_name_;
  const std::string status_file_;
  const int line_;
  std::atomic<bool> fault_{false};
};

class ks8695Uart : public HWSerialPort, public RS232Interface, public DCESerialPortInterface {
 public:
  static constexpr const char* DEVICE = "/dev/ttyAM0";
  static constexpr const char* STATUS_FILE = "/proc/tty/driver/serial_ks8695";

  // The RI and DCD lines belong to the board.
  ks8695Uart(std::string const& display_name, ks8695::ks8695Gpio* ri, ks8695::ks8695Gpio* dcd);

  bool Post() override;
  bool HardwareFault() const override { return fault_.load(); }
  SerialPortClass PortClass() const override { return DCE; }
  const std::string& DisplayName() const override { return display_name_; }
  const std::string& DeviceName() const override { return device_name_; }
  // RI and DCD as the outputs drive them (active low); the other lines from
  // the status file.
  bool ControlLineState(SerialPortLine line) const override;
  // The outputs are active low: on drives the line low.
  void RI(bool on) override;
  void DCD(bool on) override;

 private:
  const std::string display_name_;
  const std::string device_name_;
  const std::string status_file_;
  std::atomic<bool> fault_{false};
  ks8695::ks8695Gpio* ri_;
  ks8695::ks8695Gpio* dcd_;
};

}  // namespace zthw::Serial
