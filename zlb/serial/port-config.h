// What a port-function number selects, and one port's configuration record.
#pragma once

#include <atomic>
#include <string>

#include "zlb/buffers/pool.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/os/mutex.h"

namespace zlb::serial {

// The built-in handler numbers. 0 in any column means none.
enum serial_handlers : int { serial_none = 0, serial_raw_pipe = 1, serial_modem_emulator = 2 };
enum filter_handlers : int { filter_none = 0, filter_basic_framer = 1, filter_dnp3_framer = 2, filter_modbus_framer = 3 };
enum network_handlers : int {
  network_none = 0,
  network_raw = 1,
  network_modem = 2,
  network_dnp3 = 3,
  network_modbus = 4,
  network_telnet = 5,
  // Handlers that other parts insert start here.
  network_custom_first = 100,
};

// The built-in functions.
enum port_functions : int {
  function_off = 0,
  function_raw = 1,
  function_modem = 2,
  function_dnp3 = 3,
  function_telnet = 4,
  function_modbus = 5,
};

struct port_function {
  // Leaves the fields unset.
  port_function() = default;
  port_function(int serial, int filter_number, int network, unsigned long net_mask, unsigned long ser_mask)
      : serial_handler(serial), filter(filter_number), network_handler(network), network_mask(net_mask),
        serial_mask(ser_mask) {}

  int serial_handler;
  int filter;
  int network_handler;
  // Port grouping: bit j puts port j's network (serial) side into the group
  // of the port that selected the function. Either mask 0: the port alone.
  unsigned long network_mask;
  unsigned long serial_mask;
};

class port_config {
 public:
  // The record "ss-port-config-<name>", empty at first; no function.
  port_config(zlb::configs::agent& store, char const* name);
  port_config(port_config const&) = delete;
  port_config& operator=(port_config const&) = delete;

  // Reads f; other keys are ignored.
  void update();
  // Writes "f=<function>".
  void finalise();
  // The override when one is set, else the saved function.
  int in_force() const;

  std::string const name;
  // The saved function.
  std::atomic<int> function{0};
  // Forced at run time by another part; 0: none. Not saved.
  std::atomic<int> override_function{0};
  // Applied to the port now; 0: none.
  std::atomic<int> active{0};
  zlb::configs::element record;
  zlb::os::mutex lock{false};
  zlb::buffers::pool* pool = nullptr;

 private:
  zlb::configs::field_table fields();
};

}  // namespace zlb::serial
