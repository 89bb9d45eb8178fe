// The port record "ss-port-config-<name>".
#include "zlb/serial/port-config.h"

#include <cstdlib>

#include "zlb/configs/tokenise.h"

namespace zlb::serial {

port_config::port_config(zlb::configs::agent& store, char const* port_name)
    : name(port_name), record(store, ("ss-port-config-" + std::string(port_name)).c_str(), "") {}

void port_config::update() {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(record, ';', value, next, 0))
    if (key == 'f') function.store(static_cast<int>(std::strtoul(value, nullptr, 10)));
}

void port_config::finalise() { record.formatted_set("f=%d", function.load()); }

int port_config::in_force() const {
  int o = override_function.load();
  return o != 0 ? o : function.load();
}

}  // namespace zlb::serial
