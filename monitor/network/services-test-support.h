// Test helpers of the network services: a process list the test keeps, the
// manager's command lines as they would run, and the services' stand-ins in
// the unit root.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "monitor/network/network-test-support.h"
#include "monitor/network/services-manager.h"

namespace zt::qnv::network::testing {

// The daemons the unit finds by their command line, as the test says.
class fake_programs : public services::process_table {
 public:
  int find(const char* command) override { return running.count(command) != 0 ? 4242 : 0; }
  void stop(const char* command, const char*, bool) override {
    stops.push_back(command);
    running.erase(command);
  }
  void signal(int pid, int number) override { signals.emplace_back(pid, number); }

  std::set<std::string> running;
  std::vector<std::string> stops;
  std::vector<std::pair<int, int>> signals;
};

class services_fixture : public network_fixture {
 protected:
  services_fixture() {
    for (const char* f : {"bin/dnsmasq", "bin/dhcpd", "bin/inadyn", "bin/routing-daemon.sh", "bin/zebra", "bin/ripd",
                          "bin/bgpd", "bin/ospfd", "bin/touch", "bin/rm"})
      std::filesystem::copy_file(std::string(ZT_SIM_DIR) + "/" + f, root("/" + std::string(f)),
                                 std::filesystem::copy_options::overwrite_existing);
    services().set_process_table(&programs);
    services().runner().observe([this](const std::string& line) { lines.push_back(line); }, false);
  }
  ~services_fixture() override {
    services().set_process_table(nullptr);
    for (int pid : children_) ::kill(pid, SIGKILL);
  }

  services::manager& services() { return units().services; }

  // The settings of the services as the configuration passes read them.
  void settings(const std::string& text) {
    apply_settings(text, [this](bool parse) { services().update(parse); });
  }

  // The command lines since the last call.
  std::vector<std::string> ran() {
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }

  // A live process of the host that is no child of the test (the shell that
  // started it is gone), so that nothing needs to reap it; its pid.
  int detached_process() {
    FILE* p = ::popen("sleep 300 >/dev/null 2>&1 & echo $!", "r");
    int pid = 0;
    if (p != nullptr) {
      if (std::fscanf(p, "%d", &pid) != 1) pid = 0;
      ::pclose(p);
    }
    if (pid > 0) children_.push_back(pid);
    return pid;
  }

  // A routing daemon that runs as its pid file says.
  int running_daemon(const std::string& name) {
    int pid = detached_process();
    root.write("/var/run/" + name + ".pid", std::to_string(pid) + "\n");
    return pid;
  }

  // The stops of the DHCP server, the forwarder and the client (a disabled
  // client is stopped at every check).
  std::vector<std::string> stops(const char* program = nullptr) {
    std::vector<std::string> out;
    for (auto& s : programs.stops)
      if (program != nullptr ? s == program : s != services::INADYN_PROGRAM) out.push_back(s);
    programs.stops.clear();
    return out;
  }

  // A process that runs and is not a zombie waiting to be reaped.
  static bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }

  // Whether the process ends within a few seconds: a signal sent a moment
  // ago may not have taken it yet.
  static bool ends(int pid) {
    for (int i = 0; i < 500; ++i) {
      if (!alive(pid)) return true;
      ::usleep(10000);
    }
    return false;
  }

  fake_programs programs;
  std::vector<std::string> lines;

 private:
  std::vector<int> children_;
};

}  // namespace zt::qnv::network::testing
