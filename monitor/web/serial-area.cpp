// The "serial" page area: whether the unit has serial ports, one status word
// for the serial server, the functions a port offers, its byte counts, class,
// fault flag and control lines, and the ports' PPP endpoints (the password
// is taken but never shown). Ports are
// counted by the board, in the order of its list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hardware/modem.h"
#include "hardware/serial-port.h"
#include "monitor/arena.h"
#include "monitor/serial/serial-ppp.h"
#include "monitor/serial/serial-service.h"
#include "monitor/web/diald-keys.h"
#include "monitor/web/serial-area.h"
#include "monitor/web/web-service.h"
#include "zlb/async/core.h"
#include "zlb/configs/tokenise.h"
#include "zlb/web/arguments.h"
#include "zlb/web/serial/port-keys.h"

namespace zt::qnv::web {

namespace {

constexpr char const* GET_NAME = "serial_get_handler";
constexpr char const* SET_NAME = "serial_set_handler";
constexpr int SHORT_CALL = -10;
constexpr int NO_ENDPOINT = -13;
constexpr int UNKNOWN_ENDPOINT_KEY = -14;
constexpr int REFUSED = -1;
constexpr int UNKNOWN_PORT_KEY = -50;
constexpr int PORT_OUT_OF_RANGE = -100;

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

// The PPP endpoint a page names; null when the port has none.
serial::ppp::endpoint* endpoint_of(serial::service& serial, char const* word) {
  const unsigned long n = number(word);
  return n < serial::service::max_ports ? serial.get_ppp_endpoint(static_cast<unsigned>(n)) : nullptr;
}

bool has_control_character(std::string const& text) { return !serial::ppp::printable(text); }

// A user name goes into pppd's options and the secrets files as one word,
// and into its record as one item before the password.
bool acceptable_user(std::string const& text) {
  if (has_control_character(text) || !zlb::configs::is_field_text(text)) return false;
  return text.find_first_of(" '\"") == std::string::npos;
}

void get_endpoint_key(serial::ppp::endpoint& e, zlb::web::request& r, char const* key) {
  serial::ppp::data const& s = e.settings;
  if (is(key, "local-addr"))
    answer(r, s.local.get_address_str());
  else if (is(key, "remote-addr"))
    answer(r, s.remote.get_address_str());
  else if (is(key, "specify-local-addr"))
    answer(r, s.specify_local ? 1 : 0);
  else if (is(key, "specify-remote-addr"))
    answer(r, s.specify_remote ? 1 : 0);
  else if (is(key, "proxyarp"))
    answer(r, s.proxy_arp ? 1 : 0);
  else if (is(key, "auth-client"))
    answer(r, s.auth_client ? 1 : 0);
  else if (is(key, "debug"))
    answer(r, s.debug ? 1 : 0);
  else if (is(key, "auth-mode"))
    answer(r, s.auth_mode);
  else if (is(key, "ppp-mode"))
    answer(r, s.ppp_mode);
  else if (is(key, "dcc-mode"))
    answer(r, s.dcc_mode);
  else if (is(key, "username"))
    answer(r, s.username);
  else if (is(key, "password"))
    answer(r, std::string());  // the stored password never leaves the unit
  else if (is(key, "summary"))
    answer(r, "Local IP: " + s.local.get_address_str() + ", authentication: " + (s.auth_mode == 0 ? "off" : "on"));
  else
    answer(r, UNKNOWN_ENDPOINT_KEY);
}

// The answer of a set of one endpoint field. The loop reads the fields when
// it starts the link, so they change with the loop paused; a host name is
// resolved before that, never while the loop waits.
int set_endpoint_key(serial::service& serial, serial::ppp::endpoint& e, char const* key, char const* value) {
  enum { address, flag, whole, text } kind;
  if (is(key, "local-addr") || is(key, "remote-addr"))
    kind = address;
  else if (is(key, "specify-local-addr") || is(key, "specify-remote-addr") || is(key, "proxyarp") ||
           is(key, "auth-client") || is(key, "debug"))
    kind = flag;
  else if (is(key, "auth-mode") || is(key, "ppp-mode") || is(key, "dcc-mode"))
    kind = whole;
  else if (is(key, "username") || is(key, "password"))
    kind = text;
  else
    return UNKNOWN_ENDPOINT_KEY;

  const std::string word = value;
  if (is(key, "username") && !acceptable_user(word)) return REFUSED;
  if (is(key, "password") && has_control_character(word)) return REFUSED;
  // An address that does not parse is refused: never stored as 0.0.0.0.
  zlb::tcpip::address parsed;
  if (kind == address && !parsed.set_address(word)) return REFUSED;
  const unsigned long n = number(value);

  zlb::async::core::guard paused(serial.get_controller().get_core());
  serial::ppp::data& s = e.settings;
  switch (kind) {
    case address:
      (is(key, "local-addr") ? s.local : s.remote) = parsed;
      break;
    case flag: {
      bool& field = is(key, "specify-local-addr")    ? s.specify_local
                    : is(key, "specify-remote-addr") ? s.specify_remote
                    : is(key, "proxyarp")            ? s.proxy_arp
                    : is(key, "auth-client")         ? s.auth_client
                                                     : s.debug;
      field = n != 0;
      break;
    }
    case whole: {
      int& field = is(key, "auth-mode") ? s.auth_mode : is(key, "ppp-mode") ? s.ppp_mode : s.dcc_mode;
      field = static_cast<int>(n);
      break;
    }
    case text:
      if (is(key, "username"))
        s.username = word;
      else if (!word.empty())  // an empty password keeps the stored one
        s.password = word;
      break;
  }
  return 0;
}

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
      answer(r, serial.get_ppp_endpoint(0) != nullptr ? 1 : 0);
      return true;
    }
    if (!check_argc_min(r, argc, argv, GET_NAME, 4)) return true;
    serial::ppp::endpoint* e = endpoint_of(serial, argv[2]);
    if (e == nullptr) {
      answer(r, NO_ENDPOINT);
    } else if (is(argv[3], "diald")) {
      diald_get_handler(e->get_dialer(), r, argc - 4, argv + 4);
    } else {
      get_endpoint_key(*e, r, argv[3]);
    }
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
    if (!check_argc_min(r, argc, argv, SET_NAME, 4)) return true;
    const bool dial_keys = is(argv[3], "diald");
    // The dial-on-demand keys count their own arguments.
    if (!dial_keys && !check_argc_min(r, argc, argv, SET_NAME, 5)) return true;
    serial::ppp::endpoint* e = endpoint_of(serial, argv[2]);
    if (e == nullptr)
      answer(r, NO_ENDPOINT);
    else if (dial_keys)
      diald_set_handler(e->get_dialer(), r, argc - 4, argv + 4);
    else
      answer(r, set_endpoint_key(serial, *e, argv[3], argv[4]));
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
