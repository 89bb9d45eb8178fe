// The serial-port table of the product MIB: one read-only row per port with
// its function, its network connection's state, peer and time up, and its
// byte and line-error counters, read from the controller at each request.
#pragma once

#include <cstdint>

#include "zlb/serial/controller.h"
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
  zlb::serial::controller& controller_;
  // Held between the call and the library's copy of the value.
  std::uint32_t value_ = 0;
  std::uint32_t address_ = 0;
  std::uint32_t uptime_ = 0;
};

// Seconds as TimeTicks, held at the largest value 32 bits take rather than
// wrapping after 497 days.
std::uint32_t seconds_to_ticks(unsigned long long seconds);

}  // namespace zt::qnv::serial::snmp
