// The network commands of the shell: help, ifconfig, netstat, route,
// routeconfig, defaultgw and save. They list the kernel's interfaces, show
// the routing table and the TCP and UDP statistics through the system's
// tools in the session's terminal, and, with the start-up network settings
// attached, edit those settings and the start-up routing rules.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "zlb/acl/acl.h"
#include "zlb/command/item-handler.h"
#include "zlb/command/shell.h"
#include "zlb/configs/agent.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/interfaces.h"
#include "zlb/tcpip/net-config.h"

namespace zlb::tcpip {

class config {
 public:
  using item = zlb::command::item_handler<config>;

  // Over a store of another's (not owned).
  config(bool netstat, bool routes, zlb::configs::agent& store);
  // With a store of its own, which its save command writes.
  config(bool netstat, bool routes, const char* path, int copies, int max_records, bool make_dirs);
  virtual ~config();
  config(const config&) = delete;
  config& operator=(const config&) = delete;

  bool set(bool) { return true; }
  // Makes the directory path (with its parents) and inserts the commands,
  // each with item_acl; the directory gets node_acl when given. False, with
  // a warning, when the directory cannot be made.
  bool register_commands(zlb::command::shell& sh, std::string path, zlb::acl::acl* node_acl,
                         zlb::acl::acl* item_acl);
  // The start-up network settings the editing commands work on (not owned);
  // without them the commands only show. Attach before the commands run.
  void attach(net_config* settings) { network_ = settings; }
  zlb::configs::agent& store() { return *store_; }

  // The commands.
  void help(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  void ifconfig(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  void netstat(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  void route(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  void route_config(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  void default_gw(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  void save(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);

  // The system's tools in the session's terminal; Ctrl-C interrupts them.
  void show_route(std::ostream& out, zlb::command::shell& sh);
  void show_tcp(std::ostream& out, zlb::command::shell& sh);
  void show_udp(std::ostream& out, zlb::command::shell& sh);
  void show_mbuf(std::ostream& out, zlb::command::shell& sh);

 private:
  enum { HELP, IFCONFIG, NETSTAT, ROUTE, DEFAULTGW, ROUTECONFIG, SAVE, ITEMS };

  // Prints the refusal when the running command may not change anything.
  bool may_write(std::ostream& out, zlb::command::shell& sh);
  void list_interfaces(std::ostream& out);
  void list_rules(std::ostream& out);

  zlb::configs::agent* store_;
  net_config* network_ = nullptr;
  bool owns_store_;
  bool netstat_;
  bool routes_;
  item* items_[ITEMS] = {};
  // Rescanned by every listing, under listing_lock_: sessions share it.
  interfaces interfaces_;
  zlb::os::mutex listing_lock_{false};
};

}  // namespace zlb::tcpip
