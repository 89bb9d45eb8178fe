// The SMS service of the cellular module: the module hooks of the SMS
// service (operating mode, status text, waking the status-port driver) and
// the shell's operations on the module's message stores.
#pragma once

#include <ostream>
#include <string>

#include "monitor/cellular/wls-common.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::wls_3g {

class manager;

namespace SMS {

class Service : public WlsCommon::SMS::Service {
 public:
  Service(zt::qnv::arena& a, manager& m);

  void PrintRxSms(zt::qnv::SMS::SmsMemory memory, int index, std::ostream& out) override;
  void PrintRxSmsQueue(zt::qnv::SMS::SmsMemory memory, zt::qnv::SMS::StatusOfMessageInMemory status,
                       std::ostream& out) override;
  bool delete_from_queue(zt::qnv::SMS::SmsMemory memory, int index) override;
  bool set_location(char const* write, char const* receive) override;
  bool get_location(std::string& out) override;
  void SetOperatingMode(WlsCommon::operating_modes mode) override;
  void ModuleStatus(std::string& s) override;
  void UpdateAtParserState() override;

 private:
  zt::qnv::arena& arena_;
  manager& manager_;
};

}  // namespace SMS
}  // namespace zt::qnv::wls_3g
