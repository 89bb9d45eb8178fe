// A telnet server for the system tests: the daemon's server and sessions over
// a root shell with the built-in accounts of the tests, on port 23 of every
// local address, printing the "AUTH: " line of every login. Ends on SIGTERM
// or SIGINT.
#include <signal.h>

#include <iostream>
#include <mutex>
#include <string>

#include "zlb/acl/acl-test-support.h"
#include "zlb/acl/check-password.h"
#include "zlb/command/item.h"
#include "zlb/command/shell.h"
#include "zlb/tcpip/telnet-server.h"

namespace {

// As the service prints them.
class auth_printer {
 public:
  void note(zlb::acl::auth_responses outcome, std::string& service, std::string& remote, std::string& user) {
    if (outcome == zlb::acl::auth_pending) return;
    std::string line = "AUTH: Login for user " + user + " from " + service;
    if (!remote.empty()) line += " (" + remote + ")";
    line += outcome == zlb::acl::auth_accepted ? " successful." : " failed.";
    std::lock_guard<std::mutex> g(lock_);
    std::cout << line << std::endl;
  }

 private:
  std::mutex lock_;
};

// Writes its arguments, each in brackets, on one line.
class say_command : public zlb::command::item {
 public:
  say_command() : item("say", nullptr) {}
  void invoke(std::ostream& out, zlb::command::shell&, int argc, char** argv) override {
    for (int i = 1; i < argc; ++i) out << "[" << argv[i] << "]";
    out << std::endl;
  }
};

}  // namespace

int main() {
  // Every thread started from here on leaves these signals to sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  zlb::acl::testing::builtin_accounts();
  auth_printer printer;
  zlb::acl::notification_callback callback;
  callback = zlb::callbacks::make(&callback, printer, &auth_printer::note);
  zlb::acl::attach_notification_callback(&callback);

  zlb::command::shell root(0, "/", std::cout);
  root.environ_set("PS1", "[\\u@\\h \\W] $ ");
  say_command say;
  root.insert(say, "/bin");

  {
    zlb::tcpip::telnet_server server("ztqnv", "Test Unit 2000", root, 5, 115, 16384, 1024, 1800, true);
    try {
      server.start(zlb::tcpip::address(), 500000);
    } catch (zlb::tcpip::error const& e) {
      std::cout << "telnet-test-server: " << e << std::endl;
      return 1;
    }
    std::cout << "telnet server listening" << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
    std::cout << "telnet server stopping" << std::endl;
  }
  zlb::acl::attach_notification_callback(nullptr);
  std::cout << "telnet server stopped" << std::endl;
  return 0;
}
