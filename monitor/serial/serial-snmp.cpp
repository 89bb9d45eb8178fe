// The serial-port table's cells.
#include "monitor/serial/serial-snmp.h"

#include <arpa/inet.h>

#include <limits>

#include "platform/clock.h"
#include "zlb/os/time.h"
#include "zlb/serial/async-port.h"
#include "zlb/serial/controller-stubs-polled.h"
#include "zlb/serial/port-config.h"

namespace zt::qnv::serial::snmp {

// Serves the table's cells from the controller's live port objects. Each get_column call looks up
// the port's config, network stub and serial stub, then leaves the value in a member that data
// points at, so a later call may overwrite it. The connection cells go through network_record's
// cached copy; the function and the counters are read afresh.
std::uint32_t seconds_to_ticks(unsigned long long seconds) {
  constexpr unsigned long long most = std::numeric_limits<std::uint32_t>::max();
  // Compared before multiplying: 42949672 seconds give 4294967200 ticks, but 42949673 would exceed
  // 4294967295 and is held there.
  return seconds > most / 100 ? static_cast<std::uint32_t>(most) : static_cast<std::uint32_t>(seconds * 100);
}

table_handler::table_handler(zlb::serial::controller& c)
    : zlb::snmp::mib::table_handler(2, 11, static_cast<unsigned>(c.port_count())),
      controller_(c),
      records_(static_cast<std::size_t>(c.port_count())) {}

zlb::serial::network_data const& table_handler::network_record(unsigned row, zlb::serial::network_stub& net) {
  constexpr std::chrono::seconds MAX_AGE{1};
  // Growing may move the records, so a reference returned earlier must not be used after this
  // call.
  if (row >= records_.size()) records_.resize(row + 1);
  record_copy& r = records_[row];
  const std::chrono::nanoseconds now = zt::platform::current_clock().monotonic();
  // An age of exactly one second already counts as old. A clock that went backwards forces a new
  // copy too, since a negative age would otherwise keep the old one.
  if (!r.taken || now - r.taken_at >= MAX_AGE || now < r.taken_at) {
    r.data = net.get_network_data();
    r.taken = true;
    r.taken_at = now;
  }
  return r.data;
}

bool table_handler::get_column(unsigned row, unsigned column, unsigned char& type, unsigned char const*& data,
                               unsigned& length) {
  type = ASN_INTEGER;
  length = 4;
  if (column < 2 || column > 11) return false;
  if (row >= static_cast<unsigned>(controller_.port_count())) return false;
  const int port = static_cast<int>(row);
  zlb::serial::port_config* config = controller_.get_port_config(port);
  zlb::serial::network_stub* net = controller_.get_network_stub(port);
  zlb::serial::serial_stub* line = controller_.get_serial_stub(port);
  if (config == nullptr || net == nullptr || line == nullptr) return false;

  data = reinterpret_cast<unsigned char const*>(&value_);
  const zlb::serial::async::port_data& counters = line->data();
  switch (column) {
    case 2:
      value_ = static_cast<std::uint32_t>(config->function.load());
      return true;
    case 3:
      value_ = static_cast<std::uint32_t>(network_record(row, *net).state);
      return true;
    case 4: {
      type = ASN_IPADDRESS;
      const zlb::serial::network_data& record = network_record(row, *net);
      // The cell's bytes go in network order: 0x7F000001 becomes 7F 00 00 01. In state 0 the
      // record's peer is ignored.
      address_ = record.state != 0 ? htonl(static_cast<std::uint32_t>(record.peer.get_host_address())) : 0;
      data = reinterpret_cast<unsigned char const*>(&address_);
      return true;
    }
    case 5: {
      type = ASN_TIMETICKS;
      const zlb::serial::network_data& record = network_record(row, *net);
      // The time is worked out at each request, even from a cached record; 7 seconds in state 2
      // give 700.
      uptime_ = record.state == 2 ? seconds_to_ticks(zlb::os::elapsed(record.connect_time)) : 0;
      data = reinterpret_cast<unsigned char const*>(&uptime_);
      return true;
    }
    default:
      break;
  }
  type = ASN_COUNTER;
  switch (column) {
    case 6:
      // The cast keeps the low 32 bits, so a count of 4294967301 reads as 5.
      value_ = static_cast<std::uint32_t>(counters.tx_bytes.load());
      break;
    case 7:
      value_ = static_cast<std::uint32_t>(counters.rx_bytes.load());
      break;
    case 8:
      value_ = static_cast<std::uint32_t>(counters.framing.load());
      break;
    case 9:
      value_ = static_cast<std::uint32_t>(counters.overrun.load());
      break;
    case 10:
      value_ = static_cast<std::uint32_t>(counters.parity_errors.load());
      break;
    // Only column 11 gets here: 2 to 5 have returned and the range was checked above.
    default:
      value_ = static_cast<std::uint32_t>(counters.breaks.load());
      break;
  }
  return true;
}

}  // namespace zt::qnv::serial::snmp
