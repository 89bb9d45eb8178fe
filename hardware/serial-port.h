// A physical serial port as the serial server, the cellular pass-through and
// the web pages see it: its device, its name for users, whether it passed its
// test, its role (DTE or DCE) and its RS-232 control lines; on a DCE-role
// port also the RI and DCD outputs. Products hand the ports out; callers reach
// the line interfaces by a run-time cast from HWSerialPort.
#pragma once

#include <string>

namespace zthw::Serial {

enum SerialPortClass : int { DTE = 0, DCE = 1 };

// "dte", "dce", or "Unknown" for any other value.
const char* SerialPortClassStr(SerialPortClass c);

// The lines (and counters) of a port, each with the token that stands for it
// in the driver's status file.
enum SerialPortLine : int {
  LINE_TX = 0,   // "TX"
  LINE_RX = 1,   // "RX"
  LINE_RTS = 2,  // "RTS"
  LINE_CTS = 3,  // "CTS"
  LINE_DTR = 4,  // "DTR"
  LINE_DSR = 5,  // "DSR"
  LINE_DCD = 6,  // "CD"
  LINE_RI = 7,   // "RI"
};

class HWSerialPort {
 public:
  virtual ~HWSerialPort() = default;
  // Tests the port (its device opens and the driver has a UART for it);
  // true when it passed.
  virtual bool Post() = 0;
  // The result of the last test: true when it failed (false before any).
  virtual bool HardwareFault() const = 0;
  virtual SerialPortClass PortClass() const = 0;
  virtual const std::string& DisplayName() const = 0;
  virtual const std::string& DeviceName() const = 0;
};

class RS232Interface {
 public:
  virtual ~RS232Interface() = default;
  // True while the line is active.
  virtual bool ControlLineState(SerialPortLine line) const = 0;
};

// The outputs of a port in the DCE role.
class DCESerialPortInterface {
 public:
  virtual ~DCESerialPortInterface() = default;
  virtual void RI(bool on) = 0;
  virtual void DCD(bool on) = 0;
};

// Reads a driver status file (a unit path): when the line of port index
// (the line starting with that digit) shows the token of line, sets state
// true; otherwise leaves it. False when the file cannot be opened. Callers
// preset state to false.
bool ReadLineStateFromProc(std::string const& file, int index, SerialPortLine line, bool& state);

}  // namespace zthw::Serial
