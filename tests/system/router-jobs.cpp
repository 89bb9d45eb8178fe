// The system tests' driver of the router where no page changes its settings
// yet, run as the program of a unit's namespaces with its root:
//   zt-router-jobs static-metric M
// builds the daemon's service over the saved store, waits for the WAN's
// device, applies the interfaces' settings and executes the routes; then
// gives static route 0 the metric M and executes them again, as a page's
// change would; prints "done" and waits for a line on its input before it
// ends (its namespaces end with it).
#include <net/if.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "monitor/service.h"

namespace {

constexpr unsigned long POLL_US = 100000;
constexpr int POLLS = 300;

bool wan_up(zt::qnv::arena& a) {
  a.interfaces.check();
  zlb::os::mutex_guard g(a.interfaces.get_lock());
  auto* wan = a.interfaces.find_interface(zt::qnv::interface::IFACE_WAN);
  return wan != nullptr && wan->link_up.load() == 1 && wan->peer_address.is_valid_and_nonzero();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "static-metric") {
    std::cerr << "usage: zt-router-jobs static-metric M" << std::endl;
    return 2;
  }
  int metric = std::stoi(argv[2]);
  zt::qnv::service s("/web");
  s.read_config();
  auto& a = s.get_arena();
  for (int i = 0; i < POLLS && ::if_nametoindex("xxxx") == 0; ++i) ::usleep(POLL_US);
  a.interfaces.set_configuration(true);
  bool up = false;
  for (int i = 0; i < POLLS && !(up = wan_up(a)); ++i) ::usleep(POLL_US);
  if (!up) {
    std::cout << "the WAN did not come up" << std::endl;
    return 1;
  }
  a.router.execute_routes();
  {
    auto& list = a.router.get_data().static_routes;
    zlb::os::mutex_guard g(list.lock);
    if (auto* route = list[0]) route->metric = metric;
  }
  a.router.execute_routes();
  std::cout << "done" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
