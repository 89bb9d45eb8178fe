// A small program of the system tests: runs outside programs through the
// daemon's command runner, as a manager would, on requests read line by line
// from standard input:
//   wait-launcher         until a command has gone through the launcher
//   run PROGRAM HEXVALUE  runs "PROGRAM VALUE", the program under the unit
//                         root and the value (hex-encoded here) quoted for
//                         the shell; prints "ran pid=P retval=R" or
//                         "refused: ..." when the value cannot be quoted
//   stats                 the runner's counters
//   quit
#include <signal.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "monitor/process.h"
#include "monitor/shell-escape.h"
#include "platform/root.h"
#include "zlb/os/error.h"

namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);  // as the daemon does
  zt::qnv::process runner;
  std::string line;
  std::cout << "ready" << std::endl;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "wait-launcher") {
      // Until the client has connected, commands run here; a harmless one
      // shows which way it went.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (runner.get_pid() == 0 && std::chrono::steady_clock::now() < until) {
        runner.start("true", 0, false);
        if (runner.get_pid() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::cout << (runner.get_pid() != 0 ? "launcher connected" : "launcher not reached") << std::endl;
    } else if (verb == "run") {
      std::string program, hex;
      in >> program >> hex;
      try {
        std::string command = zt::qnv::EscapeShellCharacters(zt::platform::unit_path(program)) + " " +
                              zt::qnv::EscapeShellCharacters(unhex(hex));
        runner.start(command.c_str(), 0, false);
        std::cout << "ran pid=" << runner.get_pid() << " retval=" << runner.get_retval() << std::endl;
      } catch (const zlb::os::error& e) {
        std::cout << "refused: " << e << std::endl;
      }
    } else if (verb == "stats") {
      zt::qnv::process_stats(std::cout);
      std::cout << "end of stats" << std::endl;
    } else if (verb == "quit") {
      break;
    }
  }
  return 0;
}
