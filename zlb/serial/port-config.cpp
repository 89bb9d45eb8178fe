// The port record "ss-port-config-<name>".
#include "zlb/serial/port-config.h"

#include "zlb/configs/field-table.h"

namespace zlb::serial {

// Ties a port's function number to its stored record through one field table, so reading and
// writing agree on the key f.
zlb::configs::field_table port_config::fields() { return {zlb::configs::unsigned_number('f', function)}; }

port_config::port_config(zlb::configs::agent& store, char const* port_name)
    : name(port_name), record(store, ("ss-port-config-" + std::string(port_name)).c_str(), "") {}

void port_config::update() { zlb::configs::read_fields(record, fields()); }

void port_config::finalise() { zlb::configs::write_fields(record, fields()); }

int port_config::in_force() const {
  // Loaded once: with a second load, an override cleared in between would return 0.
  int o = override_function.load();
  return o != 0 ? o : function.load();
}

}  // namespace zlb::serial
