// The operator's maintenance commands in the command shell (the "Craft
// terminal"): saving the configuration and viewing and setting the network
// interfaces. Each command is an item bound to a member function.
#pragma once

#include <ostream>
#include <string>

#include "zlb/acl/acl.h"
#include "zlb/command/item.h"
#include "zlb/command/shell.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::craft {

class service {
 public:
  explicit service(arena& a);
  // Deletes the items it made.
  virtual ~service();
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Makes the items and inserts them under base (the product's shell
  // directory) with item_acl; node_acl is not used.
  void register_commands(zlb::command::shell& shell, std::string base, std::string debug, zlb::acl::acl* node_acl,
                         zlb::acl::acl* item_acl);

  // save [-f]: the whole configuration to persistent storage.
  void commit(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  // ifaces [-c] [interface] [mode off|static|dhcp] [ip ADDR] [netmask MASK]:
  // the interfaces' status or configuration table, after any change.
  void ifaces(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);

 private:
  void status_table(std::ostream& out);
  void configuration_table(std::ostream& out);

  arena& arena_;
  zlb::command::item* save_ = nullptr;
  zlb::command::item* ifaces_ = nullptr;
};

}  // namespace zt::qnv::craft
