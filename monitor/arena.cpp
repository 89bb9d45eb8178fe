// Building the managers in their order.
#include "monitor/arena.h"

#include <iostream>

namespace zt::qnv {

// Builds the managers in the order the members are declared, which this list follows. Branding
// needs the factory data and the shell needs branding, so a manager may use only those arena
// members that are declared before it.
arena::arena(service& owner_service)
    : owner(owner_service),
      factory_config(),
      branding(factory_config),
      shell(0, branding.get_shell_base_path(), std::cout),
      store(shell, STORE_COMMANDS, STORE_PATH, STORE_COPIES, STORE_MAX_RECORDS, true, false, true),
      downloads(),
      interfaces(*this),
      router(*this),
      firewall(*this),
      gre(*this),
      services(*this),
      radius(),
      serial(*this),
      email(*this),
      ppp_passwords(),
      certificates(*this),
      scep(*this),
      time(*this),
      dnp3(*this),
      board_support(),
      event_hub(),
      snmp(*this),
      tech_support() {}

}  // namespace zt::qnv
