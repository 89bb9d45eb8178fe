// The keys of the raw TCP/UDP pipe's, the telnet server's and the Modbus
// gateway's records for the serial-port control pages (side "net", pages
// "raw", "telnet" and "modbus"). argv[0] is the key, a set key's value
// argv[1]; every function answers through the request and returns true.
// The callers keep the serial loop paused while a set key changes a record.
#pragma once

#include "zlb/serial/modbus-gateway.h"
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

// A port number as the pages give it: decimal digits only, at most 65535.
bool parse_port_number(char const* text, unsigned short& port);
// A host text the pages may store: no control characters.
bool host_text_allowed(char const* text);

}  // namespace zlb::web::serial
