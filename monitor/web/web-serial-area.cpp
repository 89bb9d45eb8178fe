// The "serial" page area: whether the unit has serial ports, one status word
// for the serial server, the functions a port offers, its byte counts, class,
// fault flag and control lines, and the ports' PPP endpoints. Ports are
// counted by the board, in the order of its list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hardware/modem.h"
#include "hardware/serial-port.h"
#include "monitor/arena.h"
#include "monitor/serial/serial-service.h"
#include "monitor/web/web-arguments.h"
#include "monitor/web/web-serial-area.h"
#include "monitor/web/web-service.h"
#include "zlb/web/serial/port-keys.h"

namespace zt::qnv::web {

namespace {

constexpr char const* GET_NAME = "serial_get_handler";
constexpr char const* SET_NAME = "serial_set_handler";
constexpr int SHORT_CALL = -10;
constexpr int NO_ENDPOINT = -13;
constexpr int UNKNOWN_PORT_KEY = -50;
constexpr int PORT_OUT_OF_RANGE = -100;

bool is(char const* word, char const* name) { return std::strcmp(word, name) == 0; }
unsigned long number(char const* text) { return std::strtoul(text, nullptr, 10); }

void answer(zlb::web::request& r, std::string const& text) { r.set_result(text, true); }
void answer(zlb::web::request& r, long value) { answer(r, std::to_string(value)); }

unsigned board_ports(zthw::Modems::QNV* board) { return board != nullptr ? board->SerialCount() : 0; }

// The port named by a page, or -1 when the board has no such port ("-1"
// reads as the largest number, out of range like any other).
long port_of(zthw::Modems::QNV* board, char const* word) {
  const unsigned long n = number(word);
  return n < board_ports(board) ? static_cast<long>(n) : -1;
}

// 2 at the first port with a hardware fault, else 1 when some port has a
// function configured, else 0.
int status_word(zthw::Modems::QNV* board, zlb::serial::controller& ports) {
  bool in_use = false;
  const unsigned count = board_ports(board);
  for (unsigned i = 0; i < count; ++i) {
    zlb::serial::port_config* config = ports.get_port_config(static_cast<int>(i));
    if (config != nullptr && config->function.load() != 0) in_use = true;
    zthw::Serial::HWSerialPort* port = board->SerialPort(i);
    if (port != nullptr && port->HardwareFault()) return 2;
  }
  return in_use ? 1 : 0;
}

// The PPP endpoints of the ports: none on this unit yet, so every endpoint
// key answers that the endpoint does not exist.
bool has_ppp_endpoints() { return false; }

}  // namespace

bool serial_area_get(serial::service& serial, zthw::Modems::QNV* board, zlb::web::request& r, int argc,
                     char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 2)) return true;
  char const* key = argv[1];
  if (is(key, "has-serserver")) {
    answer(r, board_ports(board) > 0 ? 1 : 0);
  } else if (is(key, "status")) {
    answer(r, status_word(board, serial.get_controller()));
  } else if (is(key, "enum")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return true;
    std::string text;
    // The circuit-switched call modes only when the page asks with flag 0.
    const unsigned long n = number(argv[2]);
    // A number past any port lists no function, never wraps onto one.
    const unsigned port = n > serial::service::max_ports ? serial::service::max_ports : static_cast<unsigned>(n);
    serial.make_enum_string(port, text, number(argv[3]) == 0);
    answer(r, text);
  } else if (is(key, "bytes")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return true;
    const unsigned long n = number(argv[2]);
    const std::uint64_t count =
        n < serial.port_count() ? serial.get_byte_count(static_cast<unsigned>(n), is(argv[3], "tx")) : 0;
    answer(r, std::to_string(count));
  } else if (is(key, "ppp")) {
    if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return true;
    if (is(argv[2], "has")) {
      answer(r, has_ppp_endpoints() ? 1 : 0);
      return true;
    }
    if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return true;
    answer(r, NO_ENDPOINT);
  } else if (argc <= 2) {
    answer(r, SHORT_CALL);
  } else {
    const long port = port_of(board, argv[2]);
    if (port < 0) {
      answer(r, PORT_OUT_OF_RANGE);
      return true;
    }
    zthw::Serial::HWSerialPort* hw = board->SerialPort(static_cast<unsigned>(port));
    if (is(key, "type")) {
      answer(r, hw != nullptr ? zthw::Serial::SerialPortClassStr(hw->PortClass()) : "Unknown");
    } else if (is(key, "hw-fault")) {
      answer(r, hw != nullptr && hw->HardwareFault() ? 1 : 0);
    } else if (is(key, "line-state")) {
      if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return true;
      const unsigned long word = serial.get_modem_signals(static_cast<unsigned>(port));
      answer(r, (word & zlb::web::line_bit(argv[3])) != 0 ? "1" : "0");
    } else {
      answer(r, UNKNOWN_PORT_KEY);
    }
  }
  return true;
}

bool serial_area_set(serial::service& serial, zthw::Modems::QNV* board, zlb::web::request& r, int argc,
                     char const** argv) {
  if (argc < 3 || argv == nullptr) {
    answer(r, SHORT_CALL);
    return true;
  }
  char const* key = argv[1];
  if (is(key, "ppp")) {
    if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return true;
    answer(r, NO_ENDPOINT);
    return true;
  }
  const long port = port_of(board, argv[2]);
  if (port < 0) {
    answer(r, PORT_OUT_OF_RANGE);
    return true;
  }
  if (is(key, "line-state-snap")) {
    // Only a port the serial server built has lines to read.
    if (static_cast<unsigned long>(port) < serial.port_count()) serial.snapshot_modem_signals(static_cast<unsigned>(port));
    answer(r, 0);
  } else {
    answer(r, UNKNOWN_PORT_KEY);
  }
  return true;
}

bool service::serial_get_handler(zlb::web::request& r, int argc, char const** argv) {
  return serial_area_get(arena_.serial, arena_.board_support.get(), r, argc, argv);
}

bool service::serial_set_handler(zlb::web::request& r, int argc, char const** argv) {
  return serial_area_set(arena_.serial, arena_.board_support.get(), r, argc, argv);
}

}  // namespace zt::qnv::web
