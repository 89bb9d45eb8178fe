// A modem-emulator server for the system tests: the controller with three
// ports S0, S1 and S2 on the unit root's /dev/ttyAM0, /dev/ttyS1 and
// /dev/ttyS0, each a modem emulator (function 2) dialling from port 0's
// phone book, and a custom command "+TEST" on every emulator, as another
// part of the system would add one:
//   AT+TEST      answers "+TEST: <port>";
//   AT+TEST=...  keeps the input that follows until Ctrl-Z (then
//                "+TEST: <n> bytes" and OK) or Esc (ERROR).
// Arguments KEY=VALUE set records before the start. Commands on standard
// input, one a line: "book DIAL|DESCRIPTION" and "address DIAL|HOST|PORT|TEXT"
// (the phone book's append operations), "csv PATH" (the export, to a unit
// path), "quit".
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/root.h"
#include "zlb/configs/agent.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/modem-emulator.h"
#include "zlb/serial/modem-net-pipe.h"
#include "zlb/serial/modem-phone-book.h"
#include "zlb/serial/port-config.h"

namespace zs = zlb::serial;
namespace zm = zlb::serial::modem;

namespace {

constexpr unsigned char CTRL_Z = 26;
constexpr unsigned char ESCAPE = 27;

// The "+TEST" command of one port.
class test_command {
 public:
  int run(zm::command_context& c) {
    if (c.cancel) {
      pending_ = false;
      return 0;
    }
    std::string const end{c.S3, c.S4};
    if (pending_) {
      unsigned char byte = static_cast<unsigned char>(c.text[0]);
      if (byte == CTRL_Z) {
        pending_ = false;
        c.response = end + "+TEST: " + std::to_string(count_) + " bytes" + end;
        return 0;
      }
      if (byte == ESCAPE) {
        pending_ = false;
        return zm::custom_error;
      }
      ++count_;
      return zm::custom_pending;
    }
    int offset = 0;
    int kind = zm::AtParseCommand(5, c.text, static_cast<unsigned>(c.length), offset);
    if (kind == 2) {
      // The rest of the segment is the command's; the text follows.
      pending_ = true;
      count_ = 0;
      c.response = end + "> ";
      return zm::custom_pending;
    }
    c.response = end + "+TEST: " + c.port + end;
    return offset;
  }

 private:
  bool pending_ = false;
  int count_ = 0;
};

std::vector<std::string> fields(std::string const& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    std::size_t bar = text.find('|', at);
    out.push_back(text.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) return out;
    at = bar + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  zlb::configs::agent store("/etc/config/qnv", 3, 5000, true, false, false);
  zs::controller c(store);
  char const* names[] = {"S0", "S1", "S2"};
  char const* devices[] = {"/dev/ttyAM0", "/dev/ttyS1", "/dev/ttyS0"};
  std::vector<test_command> commands(3);
  std::vector<zm::command_handler> handlers(3);
  zm::phone_book* book = nullptr;
  for (int i = 0; i < 3; ++i) {
    c.add_port(names[i], devices[i]);
    c.initialise_function(names[i], zs::function_modem);
    store.get(std::string("ss-port-config-") + names[i])->set("f=2");
    auto* emulator = dynamic_cast<zm::emulator*>(c.get_serial_handler(i, zs::serial_modem_emulator));
    auto* network = dynamic_cast<zm::net_pipe*>(c.get_network_handler(i, zs::network_modem));
    if (!emulator || !network) {
      std::cerr << "no modem emulator on " << names[i] << std::endl;
      return 1;
    }
    handlers[static_cast<std::size_t>(i)] =
        zlb::callbacks::make(&handlers[0], commands[static_cast<std::size_t>(i)], &test_command::run);
    emulator->register_custom_command("+TEST", &handlers[static_cast<std::size_t>(i)]);
    if (i == 0) {
      network->initialise_phone_book(15);
      book = network->get_phone_book();
    } else {
      network->set_phone_book(book);
    }
  }
  c.CreateBaseConfigElements();
  c.CreateDynamicConfigElements();
  c.CreateDynamicDynamicConfigElements();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) continue;
    if (auto* e = store.get(arg.substr(0, eq))) e->set(arg.substr(eq + 1));
  }
  c.ReadConfigurationElements();
  c.start(zlb::tcpip::address());
  std::cout << "modem test server running" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    auto space = line.find(' ');
    std::string word = line.substr(0, space);
    std::vector<std::string> f = fields(space == std::string::npos ? "" : line.substr(space + 1));
    if (word == "quit") break;
    if (word == "book" && f.size() == 2) {
      book->AppendDialString(f[1], f[0]);
      std::cout << "book done" << std::endl;
    } else if (word == "address" && f.size() == 4) {
      zm::ConnectAddressEntry a;
      a.SetAddress(f[3], zlb::tcpip::FQDNAddress(f[1], static_cast<unsigned short>(std::stoi(f[2]))));
      book->AppendAddressToDialString(f[0], a);
      std::cout << "address done" << std::endl;
    } else if (word == "csv" && f.size() == 1) {
      bool ok = zm::BuildCSVFile(*book, zt::platform::unit_path(f[0]));
      std::cout << (ok ? "csv written" : "csv failed") << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  c.stop();
  return 0;
}
