// A serial port's SMS settings for its modem emulator's text-mode SMS
// commands: the +CNMI indications and +CSMP send parameters, saved with
// AT&W and restored with ATZ, in the record "wls-sms-<port>"; and the
// character set and message store, which are not saved.
//
// The port's commands change them on the serial loop, the cellular loop
// reads them for every received message, the configuration is read and
// written on other threads: every access takes the one lock the service
// gives (its own mutex).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "monitor/cellular/sms-parser.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/persistent-variable.h"

namespace zlb::serial::modem {
class emulator;
}

namespace zt::qnv::WlsCommon::SMS {

enum SmsCharacterSet : int;

class ModemEmulator {
 public:
  // The current +CNMI values.
  struct indications {
    int mode, mt, bm, ds, bfr;
  };

  ModemEmulator(zlb::configs::agent& store, int index, zlb::os::mutex& lock);
  ~ModemEmulator();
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
  indications unsolicited() const;
  bool SetAtCSMPParameters(int fo, int vp, int pid, int dcs);
  // fo, vp, pid, dcs for 0..3; -1 otherwise.
  int GetAtCSMPParameter(int i) const;
  SmsCharacterSet charset() const;
  void set_charset(SmsCharacterSet set);
  zt::qnv::SMS::SmsMemory store() const;
  void set_store(zt::qnv::SMS::SmsMemory memory);

 private:
  // AT&W and ATZ of the emulator, under the lock.
  class saved_settings;
  std::vector<zlb::serial::PersistentVariable<int>*> variables();
  zlb::configs::field_table fields();

  zlb::os::mutex& lock_;
  zlb::serial::PersistentVariable<int> mode_{0}, mt_{0}, bm_{0}, ds_{0}, bfr_{1};
  zlb::serial::PersistentVariable<int> fo_{1}, vp_{0}, pid_{0}, dcs_{0};
  SmsCharacterSet charset_{};
  zt::qnv::SMS::SmsMemory store_ = zt::qnv::SMS::SMS_MEMORY_SM;
  zlb::configs::element element_;
  std::unique_ptr<saved_settings> saved_;
};

}  // namespace zt::qnv::WlsCommon::SMS
