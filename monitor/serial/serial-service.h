// The daemon's side of the serial device server. It owns the one controller
// of the unit's serial ports, builds its ports from the board's, decides
// which port functions each port offers on this product, wires the DCE
// ports' control lines to the board, opens the firewall for the ports that
// listen, and drives the controller through the daemon's lifecycle: the
// configuration passes, the power-on test, the start, the periodic check and
// the save. Other managers reach the serial server only through it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "monitor/network/firewall-service-access.h"
#include "zlb/callbacks/functor.h"
#include "zlb/configs/element.h"
#include "zlb/serial/async-port.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/modem-emulator.h"
#include "zlb/tcpip/address.h"

namespace zthw::Modems {
class QNV;
}

namespace zt::qnv {

class arena;

namespace serial {

namespace ppp {
class endpoint;
}

class service {
 public:
  // The port arrays' size: the boards have one to three ports.
  static constexpr unsigned max_ports = 4;
  // The functions added here: the PPP server and PPP dial-out, both on the
  // raw serial pipe with the PPP endpoint as network handler.
  static constexpr int function_ppp_server = 102;
  static constexpr int function_ppp_dialout = 103;
  static constexpr int network_ppp_endpoint = 101;
  // The modem emulators' one phone book, kept by port 0's network side.
  static constexpr unsigned phone_book_entries = 15;

  // The controller over the arena's store, no ports yet.
  explicit service(arena& a);
  virtual ~service();
  service(service const&) = delete;
  service& operator=(service const&) = delete;

  // Builds the ports from the board; once, after board selection.
  void initialise();

  // The configuration passes.
  void CreateBaseConfigElements();
  void CreateDynamicConfigElements();
  void CreateDynamicDynamicConfigElements();
  void ReadConfigurationElements();

  // The power-on test of every port; true only when all passed.
  bool post();
  // Starts the controller, opens the firewall and asks for its reload.
  void start();
  // The periodic check: the ports bound to the loopback address follow it.
  void check();
  // Writes back and applies the settings, then rebuilds the firewall
  // opening.
  void finalise();

  zlb::serial::controller& get_controller() { return controller_; }
  // The port's PPP endpoint; null on products without PPP.
  ppp::endpoint* get_ppp_endpoint(unsigned port) const;
  unsigned port_count() const { return port_count_; }

  // The port's byte counter (transmitted or received); 0 for a port the
  // unit does not have.
  std::uint64_t get_byte_count(unsigned port, bool transmit);
  // The port's control lines as the board reads them, kept for
  // get_modem_signals(port).
  void snapshot_modem_signals(unsigned port);
  unsigned long get_modem_signals(unsigned port) const;
  // The web selector of the functions the port offers, "0:Disabled,..."; with
  // circuit_switched the two call modes follow.
  void make_enum_string(unsigned port, std::string& out, bool circuit_switched);

  // The DCE ports' control-line hooks, called by the port with its name: the
  // board's DCD and RI outputs in the word read, and driven on the board
  // when the port raises or drops them.
  void get_modem_signals(char const* name, unsigned long& value, unsigned long& mask);
  void set_modem_signals(char const* name, unsigned long& set, unsigned long& clear);

  // Result lines for the device on a port's modem emulator (force: also
  // while a call is up); nothing for a port without one. Any thread.
  void inject_unsolicited(unsigned port, std::list<std::string>& lines, bool force);
  // The port's modem emulator, or null.
  zlb::serial::modem::emulator* get_modem_emulator(unsigned port) const;

  // Rebuilds the firewall opening "Serial Server" from the listening ports.
  void setup_serial_server_access();
  firewall::service_access const& get_service_access() const { return access_; }

 protected:
  // The arena's board (null when there is none).
  virtual zthw::Modems::QNV* board();

 private:
  zlb::tcpip::address loopback_address();
  // Every port's emulator asks the monitor to save after AT&W; every port
  // dials from port 0's phone book.
  void wire_modem_emulators();

  arena& arena_;
  unsigned port_count_ = 0;
  zlb::serial::controller controller_;
  // One per port on the products with PPP; they go before the controller.
  std::vector<std::unique_ptr<ppp::endpoint>> endpoints_;
  std::array<std::atomic<unsigned long>, max_ports> snapshots_{};
  // Owned by their ports' serial stubs.
  std::array<zlb::serial::modem::emulator*, max_ports> emulators_{};
  zlb::configs::element pt_conf_;
  firewall::service_access access_;
  zlb::callbacks::functor_0 write_request_;
  zlb::serial::async::control_line_callback line_setter_;
  zlb::serial::async::control_line_callback line_getter_;
};

}  // namespace serial
}  // namespace zt::qnv
