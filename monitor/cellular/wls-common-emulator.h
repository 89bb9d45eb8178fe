// A serial port's SMS settings for its modem emulator's text-mode SMS
// commands: the +CNMI indications and +CSMP send parameters, saved with
// AT&W and restored with ATZ, in the record "wls-sms-<port>"; and the
// character set and message store, which are not saved.
#pragma once

#include <string>

#include "monitor/cellular/sms-parser.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/serial/persistent-variable.h"

namespace zlb::serial::modem {
class emulator;
}

namespace zt::qnv::WlsCommon::SMS {

enum SmsCharacterSet : int;

class ModemEmulator {
 public:
  ModemEmulator(zlb::configs::agent& store, int index);
  ModemEmulator(ModemEmulator const&) = delete;
  ModemEmulator& operator=(ModemEmulator const&) = delete;

  // Joins the emulator's AT&W group and reads the record.
  void Init(zlb::serial::modem::emulator& em);
  void Update();
  void Finalise();
  // The older keys of "wls-sms": each value 0 or more sets saved and current.
  void SetPersistentUnsolSmsConfig(int values[5]);
  // -1 leaves a value as it is.
  void SetUnsolSmsConfig(int mode, int mt, int bm, int ds, int bfr);
  bool SetAtCSMPParameters(int fo, int vp, int pid, int dcs);
  // fo, vp, pid, dcs for 0..3; -1 otherwise.
  int GetAtCSMPParameter(int i) const;

  zlb::serial::PersistentVariable<int> mode{0}, mt{0}, bm{0}, ds{0}, bfr{1};
  zlb::serial::PersistentVariable<int> fo{1}, vp{0}, pid{0}, dcs{0};
  SmsCharacterSet charset{};
  zt::qnv::SMS::SmsMemory store = zt::qnv::SMS::SMS_MEMORY_SM;

 private:
  zlb::configs::element element_;
};

}  // namespace zt::qnv::WlsCommon::SMS
