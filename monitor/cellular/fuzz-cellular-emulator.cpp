// Fuzz target: command lines from a serial device into a modem emulator
// carrying the identification, SMS and message-store commands, with a
// module behind the driver that answers every line and holds a message in
// each store. Whatever the device types, nothing overruns, and every line
// that reaches the module is one command without line ends or control
// characters.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "monitor/cellular/wls-3g-sms-driver.h"
#include "monitor/cellular/wls-3g-sms.h"
#include "monitor/cellular/wls-common-at.h"
#include "monitor/utils.h"
#include "platform/testing/temp-root.h"
#include "zlb/serial/testing/modem-line.h"

namespace {

namespace w3 = zt::qnv::wls_3g;
namespace ws = zt::qnv::WlsCommon::SMS;

class quiet_host : public ws::host {
 public:
  zt::qnv::rate_limit& sms_limiter() override { return limiter; }
  std::string host_name() override { return "unit"; }
  bool temperature(std::string&) override { return false; }
  void iface_status(std::string& text, bool) override { text.clear(); }
  void request_reboot() override {}
  void write_config() override {}
  void vpn_control(int, std::string const&) override {}
  void send_email(std::string const&, std::string const&) override {}
  zt::qnv::rate_limit limiter;
};

class module_driver : public w3::SMS::store_driver {
 public:
  w3::ATCommandResponse send_at_command(std::string const& command, std::string& response) override {
    for (unsigned char c : command)
      if (c < 0x20 || c == 0x7f) std::abort();
    response = "\r\n+CPMS: 1,30,1,30,1,30\r\n+CSCA: \"+61418706700\",145";
    return w3::ok;
  }
  w3::SmsReceive& sms_receive() override { return cache; }
  w3::SmsReceive cache;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zt::platform::testing::temp_root root;
  static std::stringstream quiet;
  std::streambuf* saved = std::cout.rdbuf(quiet.rdbuf());
  {
    zlb::configs::agent store{"/nonexistent/sms", 1, 1000, false, false, false};
    quiet_host host;
    module_driver driver;
    for (int pass = 0; pass < 2; ++pass) {
      driver.cache.PollingCycleStarted();
      bool known = false;
      driver.cache.PollingCycleTextFromModule("+CMGL: 1,0,,23", known);
      if (auto* m = driver.cache.PollingCycleTextFromModule(
              "00040B911614325476F800001230300102038002C834", known))
        m->DecrementReferenceCount();
      driver.cache.PollingCycleTextFromModule("OK", known);
    }
    driver.cache.PollingCycleEnded();
    zlb::serial::testing::modem_line line;
    w3::SMS::Service service(store, host, driver);
    service.attach_ports({{"S1", &line.em}});
    zt::qnv::WlsCommon::AtCommand::Commands ids(
        zt::qnv::WlsCommon::AtCommand::identity{"Brand", "Brand Router", "BR", "1.0.0", "SN1"});
    ids.register_on(line.em);
    line.em.start();
    line.type(std::string(reinterpret_cast<char const*>(data), size));
    line.type("\x1b\rAT\r");
    ws::TxMessage m;
    while (service.pop_tx_message(m)) {
    }
    quiet.str("");
  }
  std::cout.rdbuf(saved);
  return 0;
}
