// The built-in handlers and filters a stub creates by number. Each function
// gives null for a number it does not build; the port is then left without
// that handler, and a function naming it cannot be applied there.
#pragma once

#include <memory>
#include <string>

#include "zlb/buffers/pool.h"
#include "zlb/configs/agent.h"
#include "zlb/os/mutex.h"
#include "zlb/serial/handlers.h"

namespace zlb::serial {

// 1 raw serial pipe, 2 modem emulator.
std::unique_ptr<serial_handler> make_serial_handler(int number, zlb::configs::agent& store, std::string const& name,
                                                    zlb::os::mutex& m, zlb::buffers::pool& pool);
// 1 basic framer, 2 DNP3 link-frame framer, 3 Modbus framer.
std::unique_ptr<filter_handler> make_filter(int number, zlb::configs::agent& store, std::string const& name,
                                            zlb::buffers::pool& pool);
// 1 raw TCP/UDP (default port 5001 + port), 2 modem emulator network side
// (6001 + port), 3 DNP3 gateway, 4 Modbus gateway, 5 telnet server (7001 +
// port).
std::unique_ptr<network_handler> make_network_handler(int number, zlb::configs::agent& store, std::string const& name,
                                                      zlb::buffers::pool& pool, zlb::os::mutex& m, int port);

}  // namespace zlb::serial
