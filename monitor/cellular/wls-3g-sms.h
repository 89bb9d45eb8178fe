// The SMS service of the cellular module: the module hooks of the SMS
// service (operating mode, status text, waking the status-port driver),
// the modem emulators' commands on the module's message stores, and the
// shell's operations on them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "monitor/cellular/at-parser.h"
#include "monitor/cellular/wls-common.h"

namespace zt::qnv {
class arena;
}
namespace zlb::async {
class core;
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
  // The module's answers to the ports' store commands are then awaited off
  // this loop, which goes on serving the other ports; without one they are
  // awaited in the handler.
  void set_serial_loop(zlb::async::core& loop);
  // Ends the waits for answers; before the driver goes.
  void stop_requests();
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
  // What a handler makes of the module's answer: its response, false for
  // ERROR.
  using finish = std::function<bool(std::string const& answer, std::string& response)>;
  // Sends the command and answers the port with what finish makes of the
  // answer: now, or (with a loop) later, the command pending meanwhile.
  int request(command_context& c, int port, zlb::serial::modem::command_handler* handler,
              std::string const& command, finish done);
  // A byte typed, or the cancel, while the port waits: -5 or 0; 1 when the
  // port is not waiting.
  int waiting(command_context& c, int port);
  void requests();

  struct pending_request {
    int port;
    unsigned serial;
    zlb::serial::modem::command_handler* handler;
    std::string command;
    finish done;
  };
  std::vector<zlb::serial::modem::emulator*> emulators_of_ports_;
  zlb::async::core* loop_ = nullptr;
  std::mutex requests_lock_;
  std::condition_variable requests_wake_;
  std::deque<pending_request> queue_;
  // Per port, the serial number of the request it waits for; 0 none.
  std::vector<unsigned> waiting_;
  unsigned serial_ = 0;
  bool stopping_ = false;
  std::thread worker_;

  zlb::serial::modem::command_handler cpms_, cmgl_, cmgr_, cmgd_, cutthrough_;
  zt::qnv::arena* arena_ = nullptr;
  manager* manager_ = nullptr;
  std::unique_ptr<store_driver> own_driver_;
  store_driver* driver_;
};

}  // namespace SMS
}  // namespace zt::qnv::wls_3g
