// The unit's two default routes: each names an interface of the registry,
// whose own peer (its point-to-point peer or the gateway in use) is the next
// hop, or no interface and a next hop of its own. Route 0 goes into the
// kernel's main table with metric 0, route 1 with metric 2, so route 1 takes
// over while route 0 is withdrawn; the metric after each is kept free.
#pragma once

#include <string>

#include "hardware/factory-config.h"
#include "monitor/network/command-runner.h"
#include "monitor/network/interface-data.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::router {

// Where the kernel's main routing table is read, in the form of
// "/proc/net/route"; tests give their own.
class route_table {
 public:
  virtual ~route_table() = default;
  // False when the table cannot be read.
  virtual bool read(std::string& text) = 0;
};

// The kernel's own "/proc/net/route" (the kernel's, never under the root).
class kernel_route_table : public route_table {
 public:
  bool read(std::string& text) override;
};

// The first default route of a metric in the table's text, when there is one.
struct kernel_default_route {
  bool found = false;
  std::string device;
  bool device_route = false;
  zlb::tcpip::address gateway;
};
kernel_default_route find_default_route(const std::string& table, int metric);

class DefaultRoute {
 public:
  // Enters "router-conf" (route 0) or "router-conf-<index>" with an empty
  // default; the settings given stand until a record says otherwise.
  DefaultRoute(zlb::configs::agent& store, int index, bool enabled, interface::interfaces iface);
  DefaultRoute(const DefaultRoute&) = delete;
  DefaultRoute& operator=(const DefaultRoute&) = delete;

  // The web page's settings, as they are.
  void Configure(bool enabled, interface::interfaces iface, zlb::tcpip::address const& next_hop);
  // Parses "d=%d;e=%d;g=%s". An interface id of 7 is not kept: the route is
  // then disabled on the product line's default interface.
  void Update(FactoryConfig::Parser const& factory);
  void Finalise();
  // Replaces an interface the registry no longer accepts by the first
  // active WAN interface, with a warning; true when it did.
  bool ValidateInterface(arena& a);
  // Brings the kernel's default routes of this route's two metrics in line
  // with the setting.
  void Execute(arena& a, command_runner& commands, route_table& kernel);

  // The product line's interface of the first default route.
  static interface::interfaces product_default(FactoryConfig::Parser const& factory);

  const int index;
  bool enabled;
  interface::interfaces iface;
  zlb::tcpip::address next_hop;
  zlb::configs::element element;

 private:
  // One metric: no device (empty) and no next hop (not valid) withdraw it.
  void update_metric(command_runner& commands, const std::string& table_text, bool readable,
                     const std::string& device, bool device_route, const zlb::tcpip::address& gateway, int metric);
};

}  // namespace zt::qnv::router
