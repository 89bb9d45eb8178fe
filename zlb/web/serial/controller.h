// The serial-port control pages: the script functions "serCtlGet" and
// "serCtlSet" over the serial server's controller. A call names a channel
// (a port's index), then the port's own keys or a side ("serial", "filter",
// "net") and a handler page whose keys the functions of port-keys.h and
// net-keys.h answer.
#pragma once

#include <memory>
#include <string>

#include "zlb/serial/controller.h"
#include "zlb/web/bases.h"
#include "zlb/web/request.h"
#include "zlb/web/server.h"

namespace zlb::web::serial {

// The answers shared by every serial page (always as text).
inline constexpr int NO_PORT = -10;        // channel out of range; unknown key of a page
inline constexpr int UNKNOWN_DATA = -14;   // unknown "net" "data" key
inline constexpr int NO_STUB = -15;        // the channel has no serial or network stub
inline constexpr int NO_HANDLER = -16;     // the side lacks a handler of that number
inline constexpr int UNKNOWN_PAGE = -20;   // unknown page after the side
inline constexpr int NO_SETTINGS = -25;    // a handler without a settings page
inline constexpr int UNKNOWN_WORD = -50;   // unknown first word or side
// A value these pages refuse: a port number that does not fit, a host text
// with control characters, an address that does not parse.
inline constexpr int REFUSED = -1;
inline constexpr char const* ACCESS_DENIED = "access denied";

class controller {
 public:
  // Keeps the reference; insert registers the script functions.
  explicit controller(zlb::serial::controller& ports);
  virtual ~controller();
  controller(controller const&) = delete;
  controller& operator=(controller const&) = delete;

  // Registers "serCtlGet", then "serCtlSet".
  void insert(zlb::web::server& server);

  // argv[0] is the call's first argument; both return true.
  bool control_get_handler(zlb::web::request& request, int argc, char const** argv);
  // Only a request with write permission changes anything; any other gets
  // "access denied".
  bool control_set_handler(zlb::web::request& request, int argc, char const** argv);

  // The set keys once the permission is granted.
  bool set_keys(zlb::web::request& request, int argc, char const** argv);
  // Before a page's first change of the ports: their records written, to be
  // read back when a change of the page is refused.
  void keep_ports(zlb::web::page_changes& page, int argc, char const** argv);

 private:
  bool get_network(zlb::web::request& request, int channel, int argc, char const** argv);
  void summary(zlb::web::request& request, int channel);
  void connection_data(zlb::web::request& request, int channel, char const* key);

  std::unique_ptr<zlb::web::asp<controller>> get_handler_;
  std::unique_ptr<zlb::web::asp<controller>> set_handler_;
  zlb::serial::controller& ports_;
};

// The time since a connection came up: "hh:mm:ss" under a day, then
// "1 day hh:mm:ss" and "N days hh:mm:ss".
std::string connection_uptime(unsigned long seconds);

}  // namespace zlb::web::serial
