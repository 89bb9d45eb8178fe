// The Belvin3's two co-processors, which do the work that GPIO lines do on
// the other boards: the main board's drives the status LED; the radio
// board's drives the signal LED, the cellular module's power and reset, the
// SIM selector and the SIM switch, and is kept at the firmware version this
// program expects (reprogrammed from "/etc/3g.hex" when it reports another).
//
// For each: the protocol (the driver requests of platform/coprocessor-device.h,
// one system call each on a descriptor the threads share), the interface the
// boards call, and the LED behind its owner lock. A failed request writes one
// line and gives its failure value; nothing is retried.
#pragma once

#include "hardware/leds.h"
#include "hardware/locker.h"

#include <string>

namespace zthw::Atmel::Belvin3 {

namespace MainBoard::Rev1 {

class Protocol {
 public:
  // The only protocol version this program speaks.
  static constexpr unsigned PROTOCOL_VERSION = 1;

  Protocol() = default;
  virtual ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // Opens "/dev/varnomb" and reads the version; true when it is 1. A device
  // that does not answer is closed again; a wrong version leaves it open.
  bool Init();
  // Modes 0 (off), 2 and 3 (the two colours); any other sends nothing.
  bool SetStatusLEDMode(unsigned char mode);
  bool Close();

 private:
  int fd_ = -1;
};

class StatusLED : public Leds::LEDInterface, public Leds::LEDLockerInterface {
 public:
  // The protocol is not owned.
  StatusLED(std::string const& name, Protocol& protocol);

  // 0, 2, 3 and 6; mode 6 names no colour, so it sends nothing.
  bool SupportsMode(unsigned char mode) override;
  void Mode(unsigned char mode) override;
  void Mode(unsigned char mode, void const* owner) override;
  bool Lock(void const* owner) override;
  void Unlock(void const* owner) override;

 private:
  Protocol& protocol_;
  zt::qnv::Locker locker_;
};

class Interface {
 public:
  Interface();
  virtual ~Interface() = default;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  bool Init() { return protocol_.Init(); }
  bool Close() { return protocol_.Close(); }
  StatusLED* Status() { return &status_; }

 private:
  Protocol protocol_;
  StatusLED status_;
};

}  // namespace MainBoard::Rev1

namespace RadioBoard::Rev1 {

class Protocol {
 public:
  Protocol() = default;
  virtual ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // Opens "/dev/varno3g"; true when it opened.
  bool Init();
  bool Close();
  // The firmware version (the low byte of the version word); 0 when the
  // request fails.
  unsigned char Version();
  bool SetSignalLEDMode(unsigned char mode);
  bool SetSignalLEDConnectionDetails(unsigned char word);
  bool ModulePower(bool on);
  bool ResetModule();
  // False when the request fails.
  bool ModulePower();
  bool SelectSim(unsigned char index);
  // The selected SIM; 0 when the request fails.
  unsigned char Sim() const;
  // False when the request fails.
  bool ReadSimSwitchCurrent();
  bool ReadSimSwitchStored();

 private:
  bool Send(unsigned long request, unsigned word, const char* failure);
  // The word the co-processor answers, preset 0; false (after the line)
  // when the request fails.
  bool Read(unsigned long request, unsigned& word, const char* failure) const;

  int fd_ = -1;
};

class SignalLED : public Leds::LEDInterface,
                  public Leds::LEDLockerInterface,
                  public Leds::SignalLEDConnectionDetailsInterface {
 public:
  // The protocol is not owned.
  SignalLED(std::string const& name, Protocol& protocol);

  // 0, 2, 3, 6 and 7, each sent as it is.
  bool SupportsMode(unsigned char mode) override;
  void Mode(unsigned char mode) override;
  void Mode(unsigned char mode, void const* owner) override;
  bool Lock(void const* owner) override;
  void Unlock(void const* owner) override;
  // (flag ? 0x10 : 0) | (value & 0x0F).
  void ConnectionDetails(bool flag, unsigned char value) override;

 private:
  Protocol& protocol_;
  zt::qnv::Locker locker_;
};

class Interface {
 public:
  // The firmware version this program expects, and its image.
  static constexpr unsigned char FIRMWARE_VERSION = 2;
  static constexpr const char* FIRMWARE_IMAGE = "/etc/3g.hex";

  Interface();
  virtual ~Interface() = default;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Opens the device; a co-processor of another version is reprogrammed
  // from the image and must then report the expected one. True when the
  // co-processor runs the expected firmware.
  bool Init();
  bool Close() { return protocol_.Close(); }
  SignalLED* Signal() { return &signal_; }
  bool ModulePower() { return protocol_.ModulePower(); }
  bool ModulePower(bool on) { return protocol_.ModulePower(on); }
  bool ResetModule() { return protocol_.ResetModule(); }
  bool Sim(unsigned char index) { return protocol_.SelectSim(index); }
  unsigned char Sim() const { return protocol_.Sim(); }
  unsigned SimCount() const { return 2; }
  bool ReadSimSwitchCurrent() { return protocol_.ReadSimSwitchCurrent(); }
  bool ReadSimSwitchStored() { return protocol_.ReadSimSwitchStored(); }

 private:
  Protocol protocol_;
  SignalLED signal_;
};

}  // namespace RadioBoard::Rev1

}  // namespace zthw::Atmel::Belvin3
