// The serial server module on a unit of its own: a store at
// /etc/config/serserver, a server per port given as NAME=DEVICE, their
// shell commands in /serserver and that shell on telnet port 23 (no login).
//   zt-serserver-unit [--read-only] NAME=DEVICE...
// --read-only lets the telnet session look but not change.
#include <signal.h>

#include <cstring>
#include <iostream>
#include <string>

#include "zlb/acl/acl.h"
#include "zlb/command/shell.h"
#include "zlb/serserver/serserver.h"
#include "zlb/tcpip/telnet-server.h"

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  bool read_only = false;
  zlb::serserver::config config("/etc/config/serserver", 2, 200, true);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::size_t eq = arg.find('=');
    if (arg == "--read-only") {
      read_only = true;
    } else if (eq != std::string::npos && eq > 0) {
      config.add_serial_port(arg.substr(0, eq).c_str(), arg.substr(eq + 1).c_str(), 50);
    } else {
      std::cerr << "usage: " << argv[0] << " [--read-only] NAME=DEVICE..." << std::endl;
      return 2;
    }
  }
  config.read();

  zlb::command::shell root(0, "/", std::cout);
  root.environ_set("PS1", "serserver> ");
  root.environ_set("PATH", "/serserver");
  zlb::acl::acl* items = nullptr;
  if (read_only) {
    // The session without a login names no user of the unit.
    items = root.create_acl();
    items->create_entry(zlb::acl::tag_user, zlb::acl::NO_ID, zlb::acl::perm_read | zlb::acl::perm_execute);
  }
  config.register_commands(root, "/serserver", nullptr, items);
  config.start();
  {
    zlb::tcpip::telnet_server server("ztqnv", "Serial server unit", root, 5, 115, 16384, 1024, 1800, false);
    try {
      server.start(zlb::tcpip::address(), 500000);
    } catch (zlb::tcpip::error const& e) {
      std::cerr << "serserver-unit: " << e.where() << ": " << e.what() << std::endl;
      return 1;
    }
    std::cout << "serserver unit listening" << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
  }
  return 0;
}
