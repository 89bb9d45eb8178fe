// The routing owner of the unit: the two default routes and the route lists
// (static, policy and QoS routes), their lifecycle with the service, and
// their execution into the kernel right after every rebuild of the firewall
// rules (interface events, reload requests). Every command line runs
// through the router's own runner, one after the other.
#pragma once

#include <atomic>

#include "monitor/network/command-runner.h"
#include "monitor/network/router-data.h"
#include "monitor/network/router-default-route.h"
#include "zlb/os/mutex.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::router {

class manager {
 public:
  // Route 0 enabled on the product line's interface, route 1 disabled on
  // the LAN.
  explicit manager(arena& a);
  virtual ~manager();
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  void update(bool again);
  void import();
  // The QoS records, once the WAN interfaces are registered.
  void setup_interfaces();
  // Under the mutex: the interfaces checked, then every record written.
  void finalise();
  bool validate_interfaces();
  void start();
  // Under the mutex: default, static, policy and QoS routes, then the
  // route cache flushed.
  void execute_routes();
  void execute_default_route();
  void execute_dsl_specials() {}
  // Route 0 or 1; null for any other number.
  DefaultRoute* GetDefaultRoute(int i);

  data& get_data() { return data_; }
  // Held by the web handlers while they change a default route.
  zlb::os::mutex& get_lock() { return lock_; }
  command_runner& commands() { return commands_; }
  // Where the kernel's table is read: the kernel unless a test says
  // otherwise (null puts the kernel back).
  void set_route_table(route_table* table);

 private:
  arena& arena_;
  DefaultRoute route0_;
  DefaultRoute route1_;
  command_runner commands_;
  data data_;
  zlb::os::mutex lock_{false};
  kernel_route_table kernel_;
  std::atomic<route_table*> table_{&kernel_};
};

}  // namespace zt::qnv::router
