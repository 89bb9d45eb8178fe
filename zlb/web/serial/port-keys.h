// The keys of a serial line's record for the serial-port control pages
// (page "port" of the side "serial"), and the selection box of baud rates
// the pages embed.
#pragma once

#include "zlb/serial/async-port.h"
#include "zlb/web/request.h"

namespace zlb::web {

// argv[0] is the key; each answers through the request and returns true
// (the baud selector's own result for "baud-selector").
bool async_port_get(zlb::web::request& request, int argc, char const** argv, zlb::serial::async::port& port);
bool async_port_get(zlb::web::request& request, int argc, char const** argv, zlb::serial::async::port_data& data);
// argv[1] (and argv[2]) the values. The caller keeps the serial loop paused
// while the record changes.
bool async_port_set(zlb::web::request& request, int argc, char const** argv, zlb::serial::async::port& port);
bool async_port_set(zlb::web::request& request, int argc, char const** argv, zlb::serial::async::port_data& data);

// argv[0] the box's name, argv[1] and argv[2] the lowest and highest rate
// offered, argv[3] (optional) whether it is enabled. The box is HTML,
// answered unescaped: a name other than letters, digits, '_' and '-' gets
// "-3", as too few arguments do.
bool make_baud_selector(zlb::web::request& request, int argc, char const** argv, int current);

// The bit of a control line in a line-state word by the pages' name ("rts",
// "cts", "dtr", "dsr", "dcd-in", "dcd-out", "ri-in", "ri-out"); 0 for any
// other name.
unsigned long line_bit(char const* name);

}  // namespace zlb::web
