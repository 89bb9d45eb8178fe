// A serial server for the system tests: the controller with three ports on
// the unit root's /dev/ttyAM0, /dev/ttyS1 and /dev/ttyS0 (port1, port2,
// port3), each running function 10 of the test's pass-through handlers.
//
// Arguments KEY=VALUE set records before the start (the rest of the
// argument after the first '=' is the value). The network handler's record
// "test-net-<port>" holds d (1 TCP server, 0 client), l (listening port,
// default 5001 + port index), c and f (the remote host and port) and t (the
// reconnect delay in seconds). Commands on standard input, one a line:
// "set KEY VALUE" (a record), "finalise" (the records read, then saved and
// applied, as a save of the daemon does), "quit".
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/tokenise.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/handlers.h"

namespace zs = zlb::serial;

namespace {

constexpr int TEST_FUNCTION = 10;
constexpr int TEST_HANDLER = 10;
constexpr unsigned long DATA_FLAG = 16;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(zt::platform::current_clock().monotonic()).count();
}

// Carries data both ways and turns the network side's session messages into
// line commands: the line is open while a connection is.
class pass_serial : public zs::serial_handler {
 public:
  int status_message_in(zs::message& m) override {
    switch (m.code) {
      case zs::msg_session_start: {
        zs::message open(zs::msg_line_open);
        status_message_out(open);
        break;
      }
      case zs::msg_session_end: {
        zs::message close(zs::msg_line_close);
        status_message_out(close);
        break;
      }
      case zs::msg_read_lines:
      case zs::msg_set_lines:
      case zs::msg_read_parameter:
      case zs::msg_set_parameter:
        m.code += zs::msg_line_read_lines - zs::msg_read_lines;
        status_message_out(m);
        break;
      case zs::msg_backoff: {
        zs::message back(zs::msg_line_backoff);
        back.value = m.value;
        status_message_out(back);
        break;
      }
      default:
        break;
    }
    return 1;
  }
  void serial_data_in(zlb::buffers::handle& h) override {
    if (h.get_data_fill() == 0) return;
    h.set_flags(h.get_flags() | DATA_FLAG);
    net_data_out(h);
  }
  void net_data_in(zlb::buffers::handle& h) override { serial_data_out(h); }
};

// A TCP server on its port, or a client of a remote that it dials again
// after its delay; says each connection event on standard output with the
// unit's time in milliseconds.
class test_net : public zs::network_handler {
 public:
  test_net(zlb::configs::agent& store, std::string const& name, int default_port)
      : name_(name), record_(store, ("test-net-" + name).c_str(), ""), port_(default_port) {}

  void ReadConfigurationElements() override { parse(); }
  void start() override { applied_ = now_; }
  // A change made since the start restarts the network side.
  void finalise() override {
    parse();
    if (now_ == applied_) return;
    zs::message restart(zs::msg_restart_network);
    status_message_out(restart);
  }
  int status_message_in(zs::message& m) override {
    switch (m.code) {
      case zs::msg_connect_failed:
        say("failed");
        break;
      case zs::msg_ready: {
        say("connected to " + m.address.get_addr_port_str());
        zs::message start(zs::msg_session_start);
        status_message_out(start);
        break;
      }
      case zs::msg_disconnected: {
        say("ended");
        zs::message end(zs::msg_session_end);
        status_message_out(end);
        break;
      }
      case zs::msg_send_backoff: {
        zs::message back(zs::msg_backoff);
        back.value = m.value;
        status_message_out(back);
        break;
      }
      case zs::msg_transport:
        m.value = 1;
        break;
      case zs::msg_no_delay:
        m.value = 1;
        break;
      case zs::msg_listen_port:
        m.value = server_ ? 6 : 0;
        m.value2 = port_;
        break;
      default:
        break;
    }
    return 1;
  }
  bool connect(zs::controller const&, zlb::tcpip::address& local, zlb::tcpip::address& to, unsigned long&,
               unsigned long& reconnect_delay) override {
    if (server_) return false;
    say("connecting");
    local.invalidate();
    resolve(remote_, to);
    reconnect_delay = delay_s_ * 1000000UL;
    return true;
  }
  bool listen(zs::controller const&, zlb::tcpip::address& local) override {
    if (!server_) return false;
    local = zlb::tcpip::address(0UL, static_cast<unsigned short>(port_));
    return true;
  }
  bool accept(zlb::tcpip::address&) override { return true; }
  void net_data_in(zlb::buffers::handle& h, zlb::tcpip::address*) override {
    if (h.get_data_fill() > 0) serial_data_out(h);
  }
  void serial_data_in(zlb::buffers::handle& h) override { net_data_out(h, nullptr); }

 private:
  void say(std::string const& what) {
    std::cout << "test-net " + name_ + ": " + what + " at " + std::to_string(now_ms()) << std::endl;
  }
  void parse() {
    bool server = server_;
    int port = port_;
    unsigned long delay = delay_s_;
    zlb::tcpip::FQDNAddress remote = remote_;
    char* value = nullptr;
    char* next = nullptr;
    while (char key = zlb::configs::tokenise_element(record_, ';', value, next, 0)) {
      switch (key) {
        case 'd':
          server = std::atoi(value) != 0;
          break;
        case 'l':
          port = std::atoi(value);
          break;
        case 'c':
          remote.SetHost(value);
          break;
        case 'f':
          remote.port = static_cast<unsigned short>(std::atoi(value));
          break;
        case 't':
          delay = std::strtoul(value, nullptr, 10);
          break;
        default:
          break;
      }
    }
    server_ = server;
    port_ = port;
    delay_s_ = delay;
    remote_ = remote;
    now_ = (server ? "1;" : "0;") + std::to_string(port) + ";" + std::to_string(delay) + ";" + remote.GetHostPort();
  }

  std::string name_;
  zlb::configs::element record_;
  bool server_ = true;
  int port_;
  unsigned long delay_s_ = 10;
  zlb::tcpip::FQDNAddress remote_;
  // The settings as text, now and at the last start.
  std::string now_, applied_;
};

bool set_record(zlb::configs::agent& store, std::string const& key, std::string const& value) {
  zlb::configs::element* e = store.get(key);
  if (!e) {
    std::cout << "serial-test-server: no record " << key << std::endl;
    return false;
  }
  e->set(value.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  zlb::configs::agent store("/etc/config/qnv", 3, 5000, true, false, false);
  zs::controller controller(store);
  controller.insert_custom_function(TEST_FUNCTION, TEST_HANDLER, 0, TEST_HANDLER, 0, 0);
  struct port {
    char const* name;
    char const* device;
  } const ports[] = {{"port1", "/dev/ttyAM0"}, {"port2", "/dev/ttyS1"}, {"port3", "/dev/ttyS0"}};
  std::vector<std::unique_ptr<pass_serial>> serial;
  std::vector<std::unique_ptr<test_net>> network;
  for (int i = 0; i < 3; ++i) {
    controller.add_port(ports[i].name, ports[i].device);
    serial.push_back(std::make_unique<pass_serial>());
    network.push_back(std::make_unique<test_net>(store, ports[i].name, 5001 + i));
    controller.insert_custom_serial_handler(i, TEST_HANDLER, *serial.back());
    controller.insert_custom_network_handler(i, TEST_HANDLER, *network.back());
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos || !set_record(store, arg.substr(0, eq), arg.substr(eq + 1))) return 2;
  }
  controller.CreateBaseConfigElements();
  controller.CreateDynamicConfigElements();
  controller.CreateDynamicDynamicConfigElements();
  controller.ReadConfigurationElements();
  controller.start(zlb::tcpip::address());
  std::cout << "serial test server running" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "finalise") {
      controller.ReadConfigurationElements();
      controller.finalise();
      std::cout << "finalised" << std::endl;
    } else if (line.rfind("set ", 0) == 0) {
      auto space = line.find(' ', 4);
      if (space != std::string::npos && set_record(store, line.substr(4, space - 4), line.substr(space + 1)))
        std::cout << "set" << std::endl;
    } else if (!line.empty()) {
      std::cout << "serial-test-server: unknown command" << std::endl;
    }
  }
  controller.stop();
  return 0;
}
