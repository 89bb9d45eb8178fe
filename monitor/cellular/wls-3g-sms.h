// The SMS service of the cellular module: the module hooks of the SMS
// service (operating mode, status text, waking the status-port driver),
// the modem emulators' commands on the module's message stores, and the
// shell's operations on them.
#pragma once

#include <ostream>
#include <string>

#include "monitor/cellular/at-parser.h"
#include "monitor/cellular/wls-common.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::wls_3g {

class manager;
class SmsReceive;

namespace SMS {

// What the store commands need of the status-port driver: one command
// line answered (or timed out), and the receive cache.
class store_driver {
 public:
  virtual ~store_driver() = default;
  virtual ATCommandResponse send_at_command(std::string const& command, std::string& response) = 0;
  virtual SmsReceive& sms_receive() = 0;
};

class Service : public WlsCommon::SMS::Service {
 public:
  Service(zt::qnv::arena& a, manager& m);
  // A service on a store, unit and driver of the caller's, without a
  // manager (the module hooks then do nothing).
  Service(zlb::configs::agent& store, WlsCommon::SMS::host& outside, store_driver& driver);
  ~Service() override;

  void attach_ports(std::vector<emulator_port> const& ports) override;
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
  using command_context = zlb::serial::modem::command_context;
  int AtCommandCPMS(command_context& c);
  int AtCommandCMGL(command_context& c);
  int AtCommandCMGR(command_context& c);
  int AtCommandDeleteSms(command_context& c);
  int AtCommandCutthrough(command_context& c);
  // Sends a command line rebuilt by a handler; false unless "ok".
  bool pass(std::string const& command, std::string& response);

  zlb::serial::modem::command_handler cpms_, cmgl_, cmgr_, cmgd_, cutthrough_;
  zt::qnv::arena* arena_ = nullptr;
  manager* manager_ = nullptr;
  std::unique_ptr<store_driver> own_driver_;
  store_driver* driver_;
};

}  // namespace SMS
}  // namespace zt::qnv::wls_3g
