// The framers' keys for the serial-port control pages (side "filter", pages
// "basic-framer" and "modbus"). argv[0] is the key, argv[1] (and argv[2])
// the values; every function answers through the request and returns true.
// The callers keep the serial loop paused while a set key changes a record.
#pragma once

#include "zlb/serial/basic-framer.h"
#include "zlb/serial/modbus-framer.h"
#include "zlb/web/request.h"

namespace zlb::web::serial {

// The match characters the basic framer holds.
inline constexpr int MAX_MATCH_CHARS = 2;

bool basic_framer_get(zlb::web::request& request, int argc, char const** argv,
                      zlb::serial::filter::basic_framer_data& data);
bool basic_framer_set(zlb::web::request& request, int argc, char const** argv,
                      zlb::serial::filter::basic_framer_data& data);
bool modbus_framer_get(zlb::web::request& request, int argc, char const** argv,
                       zlb::serial::filter::modbus::data& data);
bool modbus_framer_set(zlb::web::request& request, int argc, char const** argv,
                       zlb::serial::filter::modbus::data& data);

}  // namespace zlb::web::serial
