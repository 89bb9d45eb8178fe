// The serial ports' test and control lines.
#include "hardware/uarts.h"

#include "platform/serial-port.h"

namespace zthw::Serial {

// Tests a port through its device and reads its control lines from the driver's status file again
// on each call. Post keeps the inverted outcome in fault_, which HardwareFault reports until the
// next test. The console port takes RI and DCD from its GPIO lines instead of the file.
bool PostDevice(std::string const& device) {
  int fd = zt::platform::serial_device_open(device);
  if (fd < 0) return false;
  zt::platform::serial_description d;
  // A device node can open with no UART behind it; the unknown type then fails the test.
  bool ok = zt::platform::serial_describe(fd, d) == 0 && d.type != zt::platform::SERIAL_TYPE_UNKNOWN;
  zt::platform::serial_device_close(fd);
  return ok;
}

UART8250::UART8250(std::string const& display_name, std::string const& device_name, int line)
    : display_name_(display_name), device_name_(device_name), status_file_(STATUS_FILE), line_(line) {}

bool UART8250::Post() {
  fault_.store(!PostDevice(device_name_));
  return !fault_.load();
}

bool UART8250::ControlLineState(SerialPortLine line) const {
  bool state = false;
  // If the file cannot be opened, state stays false and the line reads inactive.
  ReadLineStateFromProc(status_file_, line_, line, state);
  return state;
}

ks8695Uart::ks8695Uart(std::string const& display_name, ks8695::ks8695Gpio* ri, ks8695::ks8695Gpio* dcd)
    : display_name_(display_name), device_name_(DEVICE), status_file_(STATUS_FILE), ri_(ri), dcd_(dcd) {}

bool ks8695Uart::Post() {
  fault_.store(!PostDevice(device_name_));
  return !fault_.load();
}

bool ks8695Uart::ControlLineState(SerialPortLine line) const {
  // Active low; a line that cannot be read is inactive.
  if (line == LINE_RI) return ri_ != nullptr && ri_->Ready() && !ri_->State();
  if (line == LINE_DCD) return dcd_ != nullptr && dcd_->Ready() && !dcd_->State();
  bool state = false;
  ReadLineStateFromProc(status_file_, 0, line, state);
  return state;
}

void ks8695Uart::RI(bool on) {
  // RI(true) writes false to the pin, which ControlLineState inverts back to true; without a GPIO
  // line nothing happens.
  if (ri_ != nullptr) ri_->State(!on);
}

void ks8695Uart::DCD(bool on) {
  if (dcd_ != nullptr) dcd_->State(!on);
}

}  // namespace zthw::Serial
