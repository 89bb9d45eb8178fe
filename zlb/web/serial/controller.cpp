// The dispatch of "serCtlGet" and "serCtlSet": channel, side and page, the
// port's own keys, the summary of its network function and its connection.
#include "zlb/web/serial/controller.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "zlb/async/core.h"
#include "zlb/configs/kept-settings.h"
#include "zlb/os/time.h"
#include "zlb/serial/dnp3-outstation.h"
#include "zlb/serial/modbus-gateway.h"
#include "zlb/serial/modem-emulator.h"
#include "zlb/serial/modem-net-pipe.h"
#include "zlb/serial/raw-net-pipe.h"
#include "zlb/serial/telnet-server.h"
#include "zlb/web/arguments.h"
#include "zlb/web/page-changes.h"
#include "zlb/web/serial/framer-keys.h"
#include "zlb/web/serial/modem-keys.h"
#include "zlb/web/serial/net-keys.h"
#include "zlb/web/serial/port-keys.h"

namespace zlb::web::serial {

namespace {

using zt::qnv::web::check_argc_min;
namespace zs = zlb::serial;

using zt::qnv::web::is;

void answer(zlb::web::request& r, int code) { r.set_result(code); }

// The channel named by argv[1], or -1 when the controller has no such port.
int channel_of(zs::controller& ports, char const* word) {
  // The strtoul result is compared while still unsigned long: "-1" wraps to a huge value and an
  // overlong number saturates at ULONG_MAX, so both fail the INT_MAX test instead of being cut
  // down to some valid port index.
  const unsigned long n = std::strtoul(word, nullptr, 10);
  if (n > static_cast<unsigned long>(INT_MAX)) return -1;
  const int channel = static_cast<int>(n);
  // The upper bound is not tested here; a null port_config is what marks an index as out of range,
  // so a non-negative result means get_port_config(channel) can be dereferenced.
  return ports.get_port_config(channel) != nullptr ? channel : -1;
}

// Gives null both when the stub has no handler under that number and when the handler there is of
// another type, so callers need just one null check before using its record.
template <class T>
T* network_handler_as(zs::network_stub& stub, int number) {
  return dynamic_cast<T*>(stub.get_handler(number));
}

std::string port_text(zlb::tcpip::address const& a) { return std::to_string(a.get_host_port()); }

// The summary of a configured function over its network handler's record.
std::string summary_text(zs::network_stub& stub, int function) {
  // Stays empty when the function has no case below or its handler is missing, so the page shows
  // an empty summary rather than an error number. The caller holds the loop's guard, since the
  // cases read live settings.
  std::string s;
  switch (function) {
    case zs::function_raw: {
      auto* h = network_handler_as<zs::raw::net_pipe>(stub, zs::network_raw);
      if (h == nullptr) return s;
      auto const& d = h->settings();
      if (d.transport == zs::raw::transport_tcp) {
        // On-demand mode passes both this test and the next one, so it lists both directions, for
        // example "Accept: 4001, Connect: host:4002"; server and client modes give one half each.
        if (d.mode == zs::raw::mode_server || d.mode == zs::raw::mode_on_demand) s = "Accept: " + port_text(d.local);
        if (d.mode == zs::raw::mode_client || d.mode == zs::raw::mode_on_demand) {
          // The comma is needed only when the accept half was written; a pure client starts
          // directly with "Connect: ".
          if (!s.empty()) s += ", ";
          s += "Connect: " + d.remote.GetHostPort();
        }
      } else {
        // Every transport other than TCP comes here and always shows its local port. The remote
        // address then reads either as the fixed target or, with reply_to_sender set, as the
        // default beside the last source.
        s = "Receive: " + port_text(d.local);
        s += d.reply_to_sender ? ", Reply to last source, Default: " : ", Send: ";
        s += d.remote.GetHostPort();
      }
      return s;
    }
    case zs::function_modem: {
      auto* h = network_handler_as<zs::modem::net_pipe>(stub, zs::network_modem);
      if (h == nullptr) return s;
      auto const& d = h->get_data();
      if (d.listen) s = "Accept: " + port_text(d.listen_address);
      // Accepting and dialling are independent: the dial half is always written, and the comma
      // appears only after an accept half.
      if (!s.empty()) s += ", ";
      s += "Dial: ";
      if (d.dial_mode == zs::modem::net_data::dial_parsed) s += "From string";
      else if (d.dial_mode == zs::modem::net_data::dial_phone_book) s += "From phone book";
      else if (d.dial_mode == zs::modem::net_data::dial_fixed) s += d.connect_address.GetHostPort();
      return s;
    }
    case zs::function_dnp3: {
      auto* h = network_handler_as<zs::dnp3::outstation>(stub, zs::network_dnp3);
      if (h == nullptr) return s;
      auto const& d = h->settings();
      // The mode only picks a prefix; the listening port follows in each mode, and the master is
      // added only when a primary host is configured.
      if (d.mode == zs::dnp3::mode_tcp_client) s = "TCP Outstation: ";
      else if (d.mode == zs::dnp3::mode_udp) s = "UDP: ";
      else if (d.mode == zs::dnp3::mode_tcp_server) s = "TCP Listen: ";
      s += "Accept: " + port_text(d.listen);
      if (!d.primary.host.empty()) s += ", Master: " + d.primary.GetHostPort();
      return s;
    }
    case zs::function_modbus: {
      auto* h = network_handler_as<zs::modbus::gateway>(stub, zs::network_modbus);
      // The conditional returns the still empty s for a missing handler, the same result as the
      // early returns in the cases above.
      return h == nullptr ? s : "Accept: " + port_text(h->settings().listen);
    }
    case zs::function_telnet: {
      auto* h = network_handler_as<zs::telnet::server>(stub, zs::network_telnet);
      return h == nullptr ? s : "Accept: " + port_text(h->settings().listen);
    }
    default:
      return s;
  }
}

}  // namespace

std::string connection_uptime(unsigned long seconds) {
  // Splits the seconds into days and a remainder, then the remainder into hours, minutes and
  // seconds. For 90061, days is 1 and rest is 3661, which gives 1, 1 and 1 and prints "1 day
  // 01:01:01".
  const unsigned long days = seconds / 86400;
  const unsigned long rest = seconds % 86400;
  const unsigned long h = rest / 3600, m = rest % 3600 / 60, s = rest % 60;
  char text[48];
  // Three formats are needed because the day count is left out at zero and its word changes
  // between one and more. The 48 bytes hold even the largest 64-bit count, whose day part has 15
  // digits.
  if (days == 0) std::snprintf(text, sizeof text, "%02lu:%02lu:%02lu", h, m, s);
  else if (days == 1) std::snprintf(text, sizeof text, "%lu day %02lu:%02lu:%02lu", days, h, m, s);
  else std::snprintf(text, sizeof text, "%lu days %02lu:%02lu:%02lu", days, h, m, s);
  return text;
}

controller::controller(zlb::serial::controller& ports) : ports_(ports) {}

controller::~controller() = default;

void controller::insert(zlb::web::server& server) {
  // Both handler objects are bound to *this and owned by the unique_ptr members, so the controller
  // must outlive the server's use of them. Calling insert again would destroy the pair made by the
  // first call.
  get_handler_ = std::make_unique<zlb::web::asp<controller>>(server, *this, &controller::control_get_handler);
  server.insert(*get_handler_, "serCtlGet");
  // Only the set function is given keep_ports, because reading changes nothing that would have to
  // be put back.
  set_handler_ = std::make_unique<zlb::web::asp<controller>>(server, *this, &controller::control_set_handler,
                                                              zlb::web::every_call, &controller::keep_ports);
  server.insert(*set_handler_, "serCtlSet");
}

void controller::keep_ports(zlb::web::page_changes& page, int, char const**) {
  static constexpr char const* PART = "serial ports";
  // A page may hold many serCtlSet calls; once the part is kept, later calls leave here, so the
  // state saved before the first change is not replaced by a half-changed one.
  if (page.kept(PART)) return;
  // The settings store is reached through the first port's record. The port count is tested first,
  // so a controller without ports ends with a null store.
  zlb::serial::port_config* first = ports_.port_count() > 0 ? ports_.get_port_config(0) : nullptr;
  zlb::configs::agent* store = first != nullptr ? first->record.owner() : nullptr;
  if (store == nullptr) {
    // Without a port or an owning store there is nothing to write or read back, so null is kept
    // under the same name.
    page.keep(PART, nullptr);
    return;
  }
  // The first callback writes the ports' records and the second reads them back. Both capture
  // this, so the controller must live as long as they can still be called.
  page.keep(PART, zlb::configs::keep_settings(
                      *store, [this] { ports_.write_records(); }, [this] { ports_.ReadConfigurationElements(); }));
}

// Works through the words from left to right: "count" or "chan", the channel, the port's key or
// side, then the page. Each further word is demanded by check_argc_min just before it is read, so
// argv is not indexed past argc.
bool controller::control_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "serCtlGet", 1)) return true;
  if (is(argv[0], "count")) {
    r.set_result(ports_.port_count());
    return true;
  }
  if (!is(argv[0], "chan")) {
    answer(r, UNKNOWN_WORD);
    return true;
  }
  if (!check_argc_min(r, argc, argv, "serCtlGet", 3)) return true;
  const int n = channel_of(ports_, argv[1]);
  if (n < 0) {
    answer(r, NO_PORT);
    return true;
  }
  // Dereferencing is fine here because channel_of returned a non-negative index only after seeing
  // a non-null port_config.
  zs::port_config& config = *ports_.get_port_config(n);
  char const* what = argv[2];
  if (is(what, "name")) {
    r.set_result(config.name, true);
    return true;
  }
  if (is(what, "func")) {
    // This is the configured function, the one "func" sets; "curr-func" below reads the separate
    // active field, so the two answers can differ.
    r.set_result(config.function.load());
    return true;
  }
  if (is(what, "curr-func")) {
    r.set_result(config.active.load());
    return true;
  }
  // The side is checked before a fourth word is demanded, so a misspelt side gets UNKNOWN_WORD
  // even when no page follows it.
  const bool side = is(what, "serial") || is(what, "filter") || is(what, "net");
  if (!side) {
    answer(r, UNKNOWN_WORD);
    return true;
  }
  if (!check_argc_min(r, argc, argv, "serCtlGet", 4)) return true;
  // Leaves before the serial stub is looked up and before the guard is taken: a port without a
  // serial stub can still answer for its network side, and get_network handles the guard itself.
  if (is(what, "net")) return get_network(r, n, argc, argv);

  zs::serial_stub* stub = ports_.get_serial_stub(n);
  if (stub == nullptr) {
    answer(r, NO_STUB);
    return true;
  }
  char const* page = argv[3];
  // The records are read with the loop paused, as they are written.
  zlb::async::core::guard g(ports_.get_core());
  if (is(what, "serial")) {
    // The page functions see only what follows the page name: "chan 0 serial port" plus one key
    // arrives as argc 1 with the key in argv[0]. With just four words they get argc 0 and must
    // check the count themselves.
    if (is(page, "port")) return async_port_get(r, argc - 4, argv + 4, *stub);
    if (is(page, "raw")) {
      // The raw page has no keys, so the answer only tells whether the handler is there:
      // NO_SETTINGS when it exists, NO_HANDLER when it does not.
      answer(r, stub->get_handler(zs::serial_raw_pipe) == nullptr ? NO_HANDLER : NO_SETTINGS);
      return true;
    }
    if (is(page, "modem")) {
      auto* h = dynamic_cast<zs::modem::emulator*>(stub->get_handler(zs::serial_modem_emulator));
      if (h == nullptr) answer(r, NO_HANDLER);
      else modem_emul_serial_get(r, argc - 4, argv + 4, h->get_data());
      return true;
    }
  } else {
    // Only "filter" can reach this branch, as "net" has already returned and other words were
    // refused.
    if (is(page, "basic-framer")) {
      auto* f = dynamic_cast<zs::filter::basic_framer*>(stub->get_filter(zs::filter_basic_framer));
      if (f == nullptr) answer(r, NO_HANDLER);
      else basic_framer_get(r, argc - 4, argv + 4, f->settings());
      return true;
    }
    if (is(page, "modbus")) {
      auto* f = dynamic_cast<zs::filter::modbus::framer*>(stub->get_filter(zs::filter_modbus_framer));
      if (f == nullptr) answer(r, NO_HANDLER);
      else modbus_framer_get(r, argc - 4, argv + 4, f->settings());
      return true;
    }
  }
  // Also reached by a page that belongs to the other side, such as "basic-framer" under "serial".
  answer(r, UNKNOWN_PAGE);
  return true;
}

// Expects a channel already accepted by channel_of and at least four words, since argv[3] is read
// without another count check.
bool controller::get_network(zlb::web::request& r, int n, int argc, char const** argv) {
  zs::network_stub* stub = ports_.get_network_stub(n);
  if (stub == nullptr) {
    answer(r, NO_STUB);
    return true;
  }
  char const* page = argv[3];
  // "data" and "summary" are answered before the guard below is taken, because summary takes the
  // guard itself and connection_data works on its own copy.
  if (is(page, "data")) {
    if (!check_argc_min(r, argc, argv, "serCtlGet", 5)) return true;
    connection_data(r, n, argv[4]);
    return true;
  }
  if (is(page, "summary")) {
    summary(r, n);
    return true;
  }
  // The export writes a file of the unit: only a writer asks for it.
  if (is(page, "modem") && argc >= 6 && is(argv[4], "pb") && is(argv[5], "upload") &&
      !r.access_allowed(zlb::acl::perm_write)) {
    r.set_result(ACCESS_DENIED, false);
    return true;
  }
  // Held until return, so the page functions below read their handler's record while the loop is
  // paused.
  zlb::async::core::guard g(ports_.get_core());
  if (is(page, "raw")) {
    auto* h = network_handler_as<zs::raw::net_pipe>(*stub, zs::network_raw);
    if (h == nullptr) answer(r, NO_HANDLER);
    else raw_serial_get(r, argc - 4, argv + 4, h->settings());
    return true;
  }
  if (is(page, "modem")) {
    auto* h = network_handler_as<zs::modem::net_pipe>(*stub, zs::network_modem);
    if (h == nullptr) answer(r, NO_HANDLER);
    else modem_emul_net_get(r, argc - 4, argv + 4, h->get_data());
    return true;
  }
  if (is(page, "dnp3")) {
    auto* h = network_handler_as<zs::dnp3::outstation>(*stub, zs::network_dnp3);
    if (h == nullptr) answer(r, NO_HANDLER);
    else dnp3_gateway_get(r, argc - 4, argv + 4, h->settings());
    return true;
  }
  if (is(page, "modbus")) {
    auto* h = network_handler_as<zs::modbus::gateway>(*stub, zs::network_modbus);
    if (h == nullptr) answer(r, NO_HANDLER);
    else modbus_gateway_get(r, argc - 4, argv + 4, h->settings());
    return true;
  }
  if (is(page, "telnet")) {
    auto* h = network_handler_as<zs::telnet::server>(*stub, zs::network_telnet);
    if (h == nullptr) answer(r, NO_HANDLER);
    else telnet_server_get(r, argc - 4, argv + 4, h->settings());
    return true;
  }
  answer(r, UNKNOWN_PAGE);
  return true;
}

void controller::summary(zlb::web::request& r, int n) {
  // Used without a null test: get_network has already refused a channel that has no network stub.
  zs::network_stub* stub = ports_.get_network_stub(n);
  const int function = ports_.get_port_config(n)->function.load();
  std::string text;
  {
    // The inner block limits the guard to building the text; the loop runs again before the answer
    // is handed to the request.
    zlb::async::core::guard g(ports_.get_core());
    text = summary_text(*stub, function);
  }
  r.set_result(text, true);
}

void controller::connection_data(zlb::web::request& r, int n, char const* key) {
  // A local copy, so state, address and time come from one reading. The peer reference below
  // points into this copy and must not outlive it.
  const zs::network_data d = ports_.get_network_stub(n)->get_network_data();
  // A handler that reports a connection of its own is believed first.
  const int state = d.status_valid ? d.status_state : d.state;
  zlb::tcpip::address const& peer = d.status_valid ? d.status_address : d.peer;
  // State, address and start time all follow the same status_valid flag; mixing the two sources
  // would pair one connection's address with the other's time.
  const unsigned long start = d.status_valid ? d.status_time : d.connect_time;
  if (is(key, "state")) {
    r.set_result(state);
  } else if (is(key, "remote-addr")) {
    std::string text;
    // State 0 gives an empty text whatever address is stored. Otherwise a port of 0 means only the
    // address is shown, without a port.
    if (state != 0) text = peer.get_host_port() == 0 ? peer.get_address_str() : peer.get_addr_port_str();
    r.set_result(text, true);
  } else if (is(key, "uptime")) {
    // The uptime is worked out only in state 2; in any other state the start time is not used and
    // the text is empty.
    r.set_result(state == 2 ? connection_uptime(zlb::os::elapsed(start)) : std::string(), true);
  } else {
    answer(r, UNKNOWN_DATA);
  }
}

bool controller::control_set_handler(zlb::web::request& r, int argc, char const** argv) {
  // The permission is tested before any word is read, so a caller without it learns nothing about
  // channels or pages. set_keys makes no such test and relies on its caller for it.
  if (!r.access_allowed(zlb::acl::perm_write)) {
    r.set_result(ACCESS_DENIED, false);
    return true;
  }
  return set_keys(r, argc, argv);
}

// Mirrors the get side's order of words and its answers. The guard is taken only on the paths that
// touch a handler's or filter's record, so "func" and "restart" run without it.
bool controller::set_keys(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, "serCtlSet", 1)) return true;
  if (!is(argv[0], "chan")) {
    answer(r, UNKNOWN_WORD);
    return true;
  }
  if (!check_argc_min(r, argc, argv, "serCtlSet", 3)) return true;
  const int n = channel_of(ports_, argv[1]);
  if (n < 0) {
    answer(r, NO_PORT);
    return true;
  }
  char const* what = argv[2];
  if (is(what, "func")) {
    if (!check_argc_min(r, argc, argv, "serCtlSet", 4)) return true;
    // Changes only the configured function number; the active field that "curr-func" reports is
    // not touched here.
    ports_.get_port_config(n)->function.store(static_cast<int>(std::strtoul(argv[3], nullptr, 10)));
    answer(r, 0);
    return true;
  }
  if (is(what, "restart")) {
    ports_.restart(n);
    answer(r, 0);
    return true;
  }
  const bool side = is(what, "serial") || is(what, "filter") || is(what, "net");
  if (!side) {
    answer(r, UNKNOWN_WORD);
    return true;
  }
  if (!check_argc_min(r, argc, argv, "serCtlSet", 4)) return true;
  char const* page = argv[3];

  // As on the get side, "net" is settled before the serial stub is looked up, so a missing serial
  // stub does not block network settings.
  if (is(what, "net")) {
    zs::network_stub* stub = ports_.get_network_stub(n);
    if (stub == nullptr) {
      answer(r, NO_STUB);
      return true;
    }
    // The loop never sees a record half written.
    zlb::async::core::guard g(ports_.get_core());
    if (is(page, "raw")) {
      auto* h = network_handler_as<zs::raw::net_pipe>(*stub, zs::network_raw);
      if (h == nullptr) answer(r, NO_HANDLER);
      else raw_serial_set(r, argc - 4, argv + 4, h->settings());
    } else if (is(page, "modem")) {
      auto* h = network_handler_as<zs::modem::net_pipe>(*stub, zs::network_modem);
      if (h == nullptr) answer(r, NO_HANDLER);
      else modem_emul_net_set(r, argc - 4, argv + 4, h->get_data());
    } else if (is(page, "dnp3")) {
      auto* h = network_handler_as<zs::dnp3::outstation>(*stub, zs::network_dnp3);
      if (h == nullptr) answer(r, NO_HANDLER);
      else dnp3_gateway_set(r, argc - 4, argv + 4, h->settings());
    } else if (is(page, "modbus")) {
      auto* h = network_handler_as<zs::modbus::gateway>(*stub, zs::network_modbus);
      if (h == nullptr) answer(r, NO_HANDLER);
      else modbus_gateway_set(r, argc - 4, argv + 4, h->settings());
    } else if (is(page, "telnet")) {
      auto* h = network_handler_as<zs::telnet::server>(*stub, zs::network_telnet);
      if (h == nullptr) answer(r, NO_HANDLER);
      else telnet_server_set(r, argc - 4, argv + 4, h->settings());
    } else {
      answer(r, UNKNOWN_PAGE);
    }
    return true;
  }

  zs::serial_stub* stub = ports_.get_serial_stub(n);
  if (stub == nullptr) {
    answer(r, NO_STUB);
    return true;
  }
  // Has to stay above the guard taken below. The get function knows no such page and answers
  // UNKNOWN_PAGE for it.
  if (is(what, "serial") && is(page, "port-state")) {
    // Takes the loop's guard itself.
    stub->update_counters_and_state();
    answer(r, 0);
    return true;
  }
  // Covers everything to the end of the function, including the page functions called in the
  // return statements, so each record is changed with the loop paused.
  zlb::async::core::guard g(ports_.get_core());
  if (is(what, "serial")) {
    if (is(page, "port")) return async_port_set(r, argc - 4, argv + 4, *stub);
    if (is(page, "raw")) {
      answer(r, stub->get_handler(zs::serial_raw_pipe) == nullptr ? NO_HANDLER : NO_SETTINGS);
      return true;
    }
    if (is(page, "modem")) {
      auto* h = dynamic_cast<zs::modem::emulator*>(stub->get_handler(zs::serial_modem_emulator));
      if (h == nullptr) answer(r, NO_HANDLER);
      else modem_emul_serial_set(r, argc - 4, argv + 4, h->get_data());
      return true;
    }
  } else {
    if (is(page, "basic-framer")) {
      auto* f = dynamic_cast<zs::filter::basic_framer*>(stub->get_filter(zs::filter_basic_framer));
      if (f == nullptr) answer(r, NO_HANDLER);
      else basic_framer_set(r, argc - 4, argv + 4, f->settings());
      return true;
    }
    if (is(page, "modbus")) {
      auto* f = dynamic_cast<zs::filter::modbus::framer*>(stub->get_filter(zs::filter_modbus_framer));
      if (f == nullptr) answer(r, NO_HANDLER);
      else modbus_framer_set(r, argc - 4, argv + 4, f->settings());
      return true;
    }
  }
  answer(r, UNKNOWN_PAGE);
  return true;
}

}  // namespace zlb::web::serial
