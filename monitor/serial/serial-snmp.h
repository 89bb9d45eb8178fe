// The serial-port table of the product MIB: one read-only row per port with
// its function, its network connection's state, peer and time up, and its
// byte and line-error counters, read from the controller at each request
// (the connection's record at most a second old).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "zlb/serial/controller.h"
#include "zlb/serial/controller-stubs-polled.h"
#include "zlb/snmp/mib.h"

namespace zt::qnv::serial::snmp {

class table_handler : public zlb::snmp::mib::table_handler {
 public:
  explicit table_handler(zlb::serial::controller& c);

  // Columns 2 function, 3 connection state, 4 peer (IpAddress), 5 time
  // connected (TimeTicks), 6 to 11 counters (Counter32). False for another
  // column, a row past the ports, or a port without its records.
  bool get_column(unsigned row, unsigned column, unsigned char& type, unsigned char const*& data,
                  unsigned& length) override;

 private:
  // A port's connection record, copied with the port's loop paused, at most
  // once a second: a walk reads its three connection cells from one copy
  // rather than pausing the loop for each.
  zlb::serial::network_data const& network_record(unsigned row, zlb::serial::network_stub& net);
  struct record_copy {
    zlb::serial::network_data data;
    bool taken = false;
    std::chrono::nanoseconds taken_at{};
  };

  zlb::serial::controller& controller_;
  std::vector<record_copy> records_;
  // Held between the call and the library's copy of the value.
  std::uint32_t value_ = 0;
  std::uint32_t address_ = 0;
  std::uint32_t uptime_ = 0;
};

// Seconds as TimeTicks, held at the largest value 32 bits take rather than
// wrapping after 497 days.
std::uint32_t seconds_to_ticks(unsigned long long seconds);

}  // namespace zt::qnv::serial::snmp
