// The Belvin3's co-processors: their requests, their LEDs and the radio
// co-processor's firmware check.
#include "hardware/belvin3-coprocessors.h"

#include "hardware/atmel-programmer.h"
#include "platform/coprocessor-device.h"

#include <iostream>

namespace zthw::Atmel::Belvin3 {

namespace zp = zt::platform;

namespace {

// Shifting puts the low byte first whatever the host's byte order: 0x20 becomes 20 00 00 00. The
// buffer must have room for four bytes.
void put_le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t get_le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void line(const char* text) { std::cout << text << std::endl; }

// One request with a word buffer; false when there is no device or the
// request fails.
bool word_request(int fd, unsigned long request, unsigned char (&word)[zp::COPROCESSOR_WORD_BUFFER]) {
  // The descriptor is tested first, so a request after a failed open or a Close does not reach the
  // driver. The same buffer carries the argument in and the answer out.
  return fd >= 0 && zp::coprocessor_device_request(fd, request, word) == 0;
}

// The descriptor is forgotten even when the close fails, so a second call, such as the
// destructor's after an explicit Close, only returns false.
bool close_device(int& fd) {
  bool ok = fd >= 0 && zp::coprocessor_device_close(fd) == 0;
  fd = -1;
  return ok;
}

}  // namespace

namespace MainBoard::Rev1 {

namespace {
// The LED-mode words of the main board's co-processor.
constexpr std::uint32_t LED_OFF_WORD = 0x00;
// These words are not the mode numbers; SetStatusLEDMode translates, whereas the radio
// co-processor gets the mode number itself.
constexpr std::uint32_t LED_B_WORD = 0x10;
constexpr std::uint32_t LED_A_WORD = 0x20;
}  // namespace

Protocol::~Protocol() { Close(); }

bool Protocol::Init() {
  // A repeated Init must release the old descriptor first, or the open below would overwrite it
  // and leak it.
  if (fd_ >= 0) Close();
  fd_ = zp::coprocessor_device_open(zp::MAINBOARD_COPROCESSOR);
  if (fd_ < 0) {
    line("Unable to open Mainboard Driver");
    return false;
  }
  unsigned char word[zp::COPROCESSOR_WORD_BUFFER] = {};
  if (!word_request(fd_, zp::COPROCESSOR_READ_VERSION, word)) {
    line("Unable to read Mainboard Version");
    Close();
    return false;
  }
  if (get_le32(word) != PROTOCOL_VERSION) {
    line("Hardware Protocol does not match");
    return false;
  }
  return true;
}

bool Protocol::SetStatusLEDMode(unsigned char mode) {
  std::uint32_t value;
  switch (mode) {
    case Leds::MODE_OFF:
      value = LED_OFF_WORD;
      break;
    case Leds::MODE_B:
      value = LED_B_WORD;
      break;
    case Leds::MODE_A:
      value = LED_A_WORD;
      break;
    // StatusLED lets the lockable mode through, and it ends here without a request or a message.
    // Returning also means that value is set whenever the code below uses it.
    default:
      return false;
  }
  unsigned char word[zp::COPROCESSOR_WORD_BUFFER] = {};
  put_le32(word, value);
  if (word_request(fd_, zp::COPROCESSOR_SET_LED_MODE, word)) return true;
  line("Unable to set Status LED Mode");
  return false;
}

bool Protocol::Close() { return close_device(fd_); }

StatusLED::StatusLED(std::string const& name, Protocol& protocol) : protocol_(protocol), locker_(name) {}

bool StatusLED::SupportsMode(unsigned char mode) {
  return mode == Leds::MODE_OFF || mode == Leds::MODE_B || mode == Leds::MODE_A || mode == Leds::MODE_LOCKABLE;
}

void StatusLED::Mode(unsigned char mode) { Mode(mode, nullptr); }

void StatusLED::Mode(unsigned char mode, void const* owner) {
  // An unsupported mode or a refused owner is dropped silently, and the request's own result is
  // not passed on, so the caller cannot tell whether the LED changed.
  if (SupportsMode(mode) && locker_.ValidateLock(owner)) protocol_.SetStatusLEDMode(mode);
}

bool StatusLED::Lock(void const* owner) { return locker_.Lock(owner); }

void StatusLED::Unlock(void const* owner) { locker_.Unlock(owner); }

// The LED keeps a reference to protocol_, which is declared before it and so is built first and
// destroyed last. Swapping the two members would break that order.
Interface::Interface() : status_("Status", protocol_) {}

}  // namespace MainBoard::Rev1

namespace RadioBoard::Rev1 {

Protocol::~Protocol() { Close(); }

// Opening is the only condition here; the version is left to Interface::Init, which needs an open
// device of the wrong version to start an upgrade.
bool Protocol::Init() {
  if (fd_ >= 0) Close();
  fd_ = zp::coprocessor_device_open(zp::RADIO_COPROCESSOR);
  if (fd_ >= 0) return true;
  line("Unable to open 3GBoard Driver");
  return false;
}

bool Protocol::Close() { return close_device(fd_); }

bool Protocol::Send(unsigned long request, unsigned value, const char* failure) {
  unsigned char word[zp::COPROCESSOR_WORD_BUFFER] = {};
  put_le32(word, value);
  if (word_request(fd_, request, word)) return true;
  line(failure);
  return false;
}

bool Protocol::Read(unsigned long request, unsigned& value, const char* failure) const {
  unsigned char word[zp::COPROCESSOR_WORD_BUFFER] = {};
  // On failure value is left untouched, so the 0 that each caller presets remains.
  if (!word_request(fd_, request, word)) {
    line(failure);
    return false;
  }
  value = get_le32(word);
  return true;
}

unsigned char Protocol::Version() {
  unsigned word = 0;
  // The failure value 0 differs from FIRMWARE_VERSION (2), so Interface::Init treats an unanswered
  // version request like a wrong version and starts the upgrade.
  if (!Read(zp::COPROCESSOR_READ_VERSION, word, "Unable to read 3GBoard Version")) return 0;
  return static_cast<unsigned char>(word & 0xFF);
}

bool Protocol::SetSignalLEDMode(unsigned char mode) {
  return Send(zp::COPROCESSOR_SET_LED_MODE, mode, "Unable to set Signal LED Mode");
}

bool Protocol::SetSignalLEDConnectionDetails(unsigned char word) {
  return Send(zp::RADIO_SET_CONNECTION_DETAILS, word, "Unable to set Signal LED Conn Details");
}

bool Protocol::ModulePower(bool on) {
  return Send(zp::RADIO_SET_MODULE_POWER, on ? 1 : 0, "Unable to set Module Power state");
}

bool Protocol::ResetModule() {
  // This request takes no word, so it goes to the driver directly with a null argument and needs
  // its own descriptor test.
  if (fd_ >= 0 && zp::coprocessor_device_request(fd_, zp::RADIO_RESET_MODULE, nullptr) == 0) return true;
  line("Unable to Reset Module");
  return false;
}

bool Protocol::ModulePower() {
  unsigned word = 0;
  // False stands both for a module that is off and for a failed request; only the printed line
  // tells them apart.
  return Read(zp::RADIO_READ_MODULE_POWER, word, "Unable to read Module Power state") && word != 0;
}

bool Protocol::SelectSim(unsigned char index) { return Send(zp::RADIO_SELECT_SIM, index, "Unable to select SIM"); }

unsigned char Protocol::Sim() const {
  unsigned word = 0;
  if (!Read(zp::RADIO_READ_SIM, word, "Unable to read Selected Sim index")) return 0;
  return static_cast<unsigned char>(word);
}

bool Protocol::ReadSimSwitchCurrent() {
  unsigned word = 0;
  return Read(zp::RADIO_READ_SIM_SWITCH, word, "Unable to read Sim Switch") && word != 0;
}

bool Protocol::ReadSimSwitchStored() {
  unsigned word = 0;
  return Read(zp::RADIO_READ_SIM_SWITCH_STORED, word, "Unable to check Sim Switch toggle") && word != 0;
}

SignalLED::SignalLED(std::string const& name, Protocol& protocol) : protocol_(protocol), locker_(name) {}

bool SignalLED::SupportsMode(unsigned char mode) {
  return mode == Leds::MODE_OFF || mode == Leds::MODE_B || mode == Leds::MODE_A || mode == Leds::MODE_LOCKABLE ||
         mode == Leds::MODE_RADIO;
}

void SignalLED::Mode(unsigned char mode) { Mode(mode, nullptr); }

void SignalLED::Mode(unsigned char mode, void const* owner) {
  if (SupportsMode(mode) && locker_.ValidateLock(owner)) protocol_.SetSignalLEDMode(mode);
}

bool SignalLED::Lock(void const* owner) { return locker_.Lock(owner); }

void SignalLED::Unlock(void const* owner) { locker_.Unlock(owner); }

void SignalLED::ConnectionDetails(bool flag, unsigned char value) {
  // The mask keeps a large value out of the flag's bit: true with 0x2B gives 0x10 | 0x0B = 0x1B,
  // and false with 0x10 gives 0.
  protocol_.SetSignalLEDConnectionDetails(static_cast<unsigned char>((flag ? 0x10 : 0) | (value & 0x0F)));
}

Interface::Interface() : signal_("Signal", protocol_) {}

bool Interface::Init() {
  if (!protocol_.Init()) return false;
  // The test is for equality, so a co-processor with a higher version is reprogrammed too.
  if (protocol_.Version() == FIRMWARE_VERSION) return true;
  // Without the cast the stream would print the unsigned char as a control character instead of
  // the digit 2.
  std::cout << "Upgrading RF Atmel to version " << static_cast<int>(FIRMWARE_VERSION) << std::endl;
  // The programmer opens the device for itself.
  protocol_.Close();
  // The result is not used: the version that the reopened device reports decides whether the
  // upgrade worked.
  zthw::Atmel::UpgradeAtmelFirmware(zp::RADIO_COPROCESSOR, FIRMWARE_IMAGE);
  if (protocol_.Init() && protocol_.Version() == FIRMWARE_VERSION) {
    line("RF Atmel upgrade successful");
    return true;
  }
  line("RF Atmel upgrade failed");
  return false;
}

}  // namespace RadioBoard::Rev1

}  // namespace zthw::Atmel::Belvin3
