// The built-in handlers by number. Handlers still to come join these
// switches as they are built; until then a port offers no function that
// needs them.
#include "zlb/serial/built-in-handlers.h"

#include "zlb/serial/basic-framer.h"
#include "zlb/serial/dnp3-framer.h"
#include "zlb/serial/dnp3-outstation.h"
#include "zlb/serial/modbus-framer.h"
#include "zlb/serial/modbus-gateway.h"
#include "zlb/serial/modem-emulator.h"
#include "zlb/serial/modem-net-pipe.h"
#include "zlb/serial/port-config.h"
#include "zlb/serial/raw-net-pipe.h"
#include "zlb/serial/raw-serial-pipe.h"
#include "zlb/serial/telnet-server.h"

namespace zlb::serial {

namespace {

// The first port's default TCP or UDP port of each network handler; port n
// uses n more.
constexpr int RAW_BASE_PORT = 5001;
constexpr int MODEM_BASE_PORT = 6001;
constexpr int TELNET_BASE_PORT = 7001;
// The serial stub ticks ten times a second.
constexpr int MODEM_TICKS_PER_SECOND = 10;

}  // namespace

std::unique_ptr<serial_handler> make_serial_handler(int number, zlb::configs::agent& store, std::string const& name,
                                                    zlb::os::mutex& m, zlb::buffers::pool& pool) {
  switch (number) {
    case serial_raw_pipe:
      return std::make_unique<raw::serial_pipe>();
    case serial_modem_emulator:
      return std::make_unique<modem::emulator>(store, name.c_str(), m, pool, MODEM_TICKS_PER_SECOND);
    default:
      return nullptr;
  }
}

std::unique_ptr<filter_handler> make_filter(int number, zlb::configs::agent& store, std::string const& name,
                                            zlb::buffers::pool& pool) {
  switch (number) {
    case filter_basic_framer:
      return std::make_unique<filter::basic_framer>(store, name.c_str(), pool);
    case filter_dnp3_framer:
      return std::make_unique<filter::dnp3::framer>(store, name.c_str(), pool);
    case filter_modbus_framer:
      return std::make_unique<filter::modbus::framer>(store, name.c_str(), pool);
    default:
      return nullptr;
  }
}

std::unique_ptr<network_handler> make_network_handler(int number, zlb::configs::agent& store, std::string const& name,
                                                      zlb::buffers::pool& pool, zlb::os::mutex& m, int port) {
  switch (number) {
    case network_raw:
      return std::make_unique<raw::net_pipe>(store, name.c_str(), pool, m, RAW_BASE_PORT + port);
    case network_modem:
      return std::make_unique<modem::net_pipe>(store, name.c_str(), pool, m, MODEM_BASE_PORT + port);
    case network_telnet:
      return std::make_unique<telnet::server>(store, name.c_str(), pool, m, TELNET_BASE_PORT + port);
    case network_dnp3:
      return std::make_unique<dnp3::outstation>(store, name.c_str(), pool, m);
    case network_modbus:
      return std::make_unique<modbus::gateway>(store, name.c_str(), pool, m);
    default:
      return nullptr;
  }
}

}  // namespace zlb::serial
