// The keys of the network-side records for the serial-port control pages
// (side "net", pages "raw", "telnet", "modbus", "modem" and "dnp3"). argv[0] is the key, a set key's value
// argv[1]; every function answers through the request and returns true.
// The callers keep the serial loop paused while a set key changes a record.
#pragma once

#include "zlb/serial/dnp3-outstation.h"
#include "zlb/serial/modbus-gateway.h"
#include "zlb/serial/modem-net-pipe.h"
#include "zlb/serial/raw-net-pipe.h"
#include "zlb/serial/telnet-server.h"
#include "zlb/web/request.h"

namespace zlb::web::serial {

bool raw_serial_get(zlb::web::request& request, int argc, char const** argv, zlb::serial::raw::net_data& data);
bool raw_serial_set(zlb::web::request& request, int argc, char const** argv, zlb::serial::raw::net_data& data);
bool telnet_server_get(zlb::web::request& request, int argc, char const** argv,
                       zlb::serial::telnet::telnet_data& data);
bool telnet_server_set(zlb::web::request& request, int argc, char const** argv,
                       zlb::serial::telnet::telnet_data& data);
bool modbus_gateway_get(zlb::web::request& request, int argc, char const** argv, zlb::serial::modbus::data& data);
bool modbus_gateway_set(zlb::web::request& request, int argc, char const** argv, zlb::serial::modbus::data& data);
// The modem emulator's network side; "pb" hands on to the phone-book
// commands of modem-keys.h.
bool modem_emul_net_get(zlb::web::request& request, int argc, char const** argv,
                        zlb::serial::modem::net_data& data);
bool modem_emul_net_set(zlb::web::request& request, int argc, char const** argv,
                        zlb::serial::modem::net_data& data);
// The DNP3 gateway; "backup-hold" sets the hold type (argv[1]) and seconds
// (argv[2]) together.
bool dnp3_gateway_get(zlb::web::request& request, int argc, char const** argv, zlb::serial::dnp3::data& data);
bool dnp3_gateway_set(zlb::web::request& request, int argc, char const** argv, zlb::serial::dnp3::data& data);

// A port number as the pages give it: decimal digits only, at most 65535.
bool parse_port_number(char const* text, unsigned short& port);
// A text the pages may store in a handler's record (a host, a phone-book
// description or dial string): no control characters, and no ';' or '='
// that would end its item of the record and add items of the sender's.
bool host_text_allowed(char const* text);

}  // namespace zlb::web::serial
