// The serial service: ports from the board, the functions each offers, the
// DCE ports' control lines on the board, the firewall opening and the
// controller's lifecycle.
#include "monitor/serial/serial-service.h"

#include <cstdio>
#include <iostream>

#include "hardware/modem.h"
#include "hardware/serial-port.h"
#include "monitor/arena.h"
#include "monitor/branding.h"
#include "monitor/network/interface-manager.h"
#include "monitor/serial/serial-ppp.h"
#include "monitor/service.h"
#include "zlb/log/report.h"
#include "zlb/serial/modem-net-pipe.h"
#include "zlb/serial/port-config.h"

namespace zt::qnv::serial {

namespace {

// The serial ports exist only on this platform.
constexpr unsigned SERIAL_PLATFORM = 2;

// The selector's entries: the function, then each entry's text and code.
struct selector_entry {
  int function;
  // A printf format with exactly one %d, which takes the code. Its leading comma works because the
  // list it joins starts with "0:Disabled".
  char const* text;
  int code;
};
// Table order is display order, so code 6 comes out before code 5. Both raw entries hang on one
// function, so a port offers codes 1 and 2 together or not at all.
constexpr selector_entry SELECTOR[] = {
    {zlb::serial::function_raw, ",%d:Raw TCP Client/Server", 1},
    {zlb::serial::function_raw, ",%d:Raw UDP", 2},
    {zlb::serial::function_modem, ",%d:Modem Emulator", 3},
    {zlb::serial::function_dnp3, ",%d:DNP3 IP-Serial Gateway", 4},
    {zlb::serial::function_modbus, ",%d:Modbus IP-Serial Gateway", 6},
    {zlb::serial::function_telnet, ",%d:Telnet (RFC2217) Server", 5},
    {service::function_ppp_server, ",%d:PPP Server", 103},
    {service::function_ppp_dialout, ",%d:PPP Dialout Client", 104},
};

// A null port and a port without readable lines both come back as null, so callers need one test
// for the two cases.
zthw::Serial::RS232Interface* lines_of(zthw::Serial::HWSerialPort* port) {
  return dynamic_cast<zthw::Serial::RS232Interface*>(port);
}

}  // namespace

service::service(arena& a)
    : arena_(a), controller_(a.store), pt_conf_(a.store, "serial-pt-conf", ""), access_(a.store, "Serial Server") {
  write_request_ = zlb::callbacks::make(&write_request_, a.owner, &zt::qnv::service::request_write_config);
}

service::~service() {
  // The loop must not serve an endpoint while it goes.
  zlb::async::core::guard g(controller_.get_core());
  // Cleared in the body because the members are destroyed only after the guard has been released.
  endpoints_.clear();
}

// Null is how the rest of the class learns that a port has no PPP: the vector stays empty on an
// Alvora and on other platforms.
ppp::endpoint* service::get_ppp_endpoint(unsigned port) const {
  return port < endpoints_.size() ? endpoints_[port].get() : nullptr;
}

void service::initialise() {
  // The local hides the method of the same name, hence the this-> in the call.
  zthw::Modems::QNV* board = this->board();
  // No board: no ports.
  port_count_ = board ? board->SerialCount() : 0;
  // The clamped count bounds the later per-port loops and index checks. With 6 ports on the board
  // it becomes 4, and ports 4 and 5 are neither added nor tested.
  if (port_count_ > max_ports) {
    zt::__zt_warning_failed("serial service: the board has " + std::to_string(port_count_) +
                                " serial ports, only the first " + std::to_string(max_ports) + " are used",
                            __FILE__, __LINE__, __func__);
    port_count_ = max_ports;
  }
  // The count is already set here, so on another platform post() still tests the board's ports
  // while the controller has none.
  if (arena_.factory_config.platform != SERIAL_PLATFORM) return;

  using getter = void (service::*)(char const*, unsigned long&, unsigned long&);
  // The cast picks the overload by name; get_modem_signals also exists by port number.
  line_getter_ = zlb::callbacks::make(&line_getter_, *this, static_cast<getter>(&service::get_modem_signals));
  line_setter_ = zlb::callbacks::make(&line_setter_, *this, static_cast<getter>(&service::set_modem_signals));
  if (port_count_ == 0) return;

  // Reached only with at least one port. The rules themselves are filled in by
  // setup_serial_server_access().
  arena_.firewall.register_service_access(&access_);
  // This only declares the function. A port offers it once its own endpoint is inserted as the
  // network_ppp_endpoint handler in the loop below, so an Alvora port answers no to
  // query_function().
  controller_.insert_custom_function(function_ppp_server, zlb::serial::serial_raw_pipe, zlb::serial::filter_none,
                                     network_ppp_endpoint, 0, 0);
  controller_.insert_custom_function(function_ppp_dialout, zlb::serial::serial_raw_pipe, zlb::serial::filter_none,
                                     network_ppp_endpoint, 0, 0);
  // Only the Belvin, Corvath and Dastrel lines have the Modbus gateway.
  const bool gateway_line = branding::line_of(arena_.factory_config.product_code) != branding::product_line::alvora;
  for (unsigned i = 0; i < port_count_; ++i) {
    zthw::Serial::HWSerialPort* port = board->SerialPort(i);
    if (!ZT_ASSERT(port != nullptr)) continue;
    std::string const& name = port->DisplayName();
    controller_.add_port(name.c_str(), port->DeviceName().c_str());
    for (int f : {zlb::serial::function_raw, zlb::serial::function_modem, zlb::serial::function_dnp3,
                  zlb::serial::function_telnet})
      controller_.initialise_function(name.c_str(), f);
    // The same condition decides on PPP: a port gets its Modbus gateway and its endpoint together.
    if (gateway_line) {
      controller_.initialise_function(name.c_str(), zlb::serial::function_modbus);
      auto e = std::make_unique<ppp::endpoint>(arena_, controller_, static_cast<int>(i));
      controller_.insert_async_client(*e);
      controller_.insert_custom_network_handler(static_cast<int>(i), network_ppp_endpoint, *e);
      // Moving the unique_ptr leaves the endpoint where it is, so the references given to the
      // controller just above stay valid.
      endpoints_.push_back(std::move(e));
    }
    if (port->PortClass() == zthw::Serial::DCE) {
      // The port just added is the controller's last, so count - 1 finds it even if an earlier
      // board port was skipped. DTE ports get no callbacks.
      if (auto* stub = controller_.get_serial_stub(controller_.port_count() - 1))
        stub->register_control_line_callbacks(&line_getter_, &line_setter_);
    }
  }
  // Runs after the loop because it looks up the handlers of ports already added.
  wire_modem_emulators();
}

void service::wire_modem_emulators() {
  zlb::serial::modem::phone_book* book = nullptr;
  for (int i = 0; i < controller_.port_count() && i < static_cast<int>(max_ports); ++i) {
    auto* emulator = dynamic_cast<zlb::serial::modem::emulator*>(
        controller_.get_serial_handler(i, zlb::serial::serial_modem_emulator));
    emulators_[static_cast<unsigned>(i)] = emulator;
    if (emulator) emulator->register_write_callback(&write_request_);
    auto* network =
        dynamic_cast<zlb::serial::modem::net_pipe*>(controller_.get_network_handler(i, zlb::serial::network_modem));
    if (!network) continue;
    // Ties *99# to this port's own endpoint; without PPP nothing is registered.
    if (auto* e = get_ppp_endpoint(static_cast<unsigned>(i))) network->register_external_handler(*e, "*99#");
    // Port 0 must come first: it sets up the one phone book, and the later ports are handed the
    // same pointer.
    if (i == 0) {
      network->initialise_phone_book(phone_book_entries);
      book = network->get_phone_book();
    } else {
      network->set_phone_book(book);
    }
  }
}

zlb::serial::modem::emulator* service::get_modem_emulator(unsigned port) const {
  return port < port_count_ && port < max_ports ? emulators_[port] : nullptr;
}

// A port without an emulator drops the lines silently, as port 7 does on a three-port unit.
void service::inject_unsolicited(unsigned port, std::list<std::string>& lines, bool force) {
  if (auto* emulator = get_modem_emulator(port)) emulator->inject_unsolicited(lines, force);
}

// Virtual, so a derived service can supply another board; the methods here ask for it anew on each
// call.
zthw::Modems::QNV* service::board() { return arena_.board_support.get(); }

void service::CreateBaseConfigElements() { controller_.CreateBaseConfigElements(); }

void service::CreateDynamicConfigElements() { controller_.CreateDynamicConfigElements(); }

void service::CreateDynamicDynamicConfigElements() { controller_.CreateDynamicDynamicConfigElements(); }

// Reading alone leaves the firewall rules as they were; they follow at the next start() or
// finalise().
void service::ReadConfigurationElements() { controller_.ReadConfigurationElements(); }

bool service::post() {
  zthw::Modems::QNV* board = this->board();
  bool passed = true;
  // Every port is tested, also after a failure.
  for (unsigned i = 0; i < port_count_; ++i) {
    zthw::Serial::HWSerialPort* port = board ? board->SerialPort(i) : nullptr;
    // Post() does not depend on the result so far, which keeps later ports tested after a failure.
    // With no ports the loop is empty and the test passes.
    if (port == nullptr || !port->Post()) passed = false;
  }
  return passed;
}

zlb::tcpip::address service::loopback_address() {
  // The Loopback interface's address when the registry has it configured;
  // invalid otherwise.
  zlb::tcpip::address loopback;
  interface::LoopbackIpCheck(arena_, "", false, true, loopback);
  return loopback;
}

void service::start() {
  controller_.start(loopback_address());
  setup_serial_server_access();
  // Asked for last, so that the rules are already rebuilt when the request is made.
  arena_.owner.request_firewall_reload();
}

// Looks the address up again, as the one handed over in start() may since have changed.
void service::check() { controller_.set_loopback_ip(loopback_address()); }

void service::finalise() {
  // Comes before the rules because it can change what a port runs: an Alvora port configured as
  // f=5 is saved as f=0.
  controller_.finalise();
  setup_serial_server_access();
}

void service::setup_serial_server_access() {
  access_.enabled.store(true);
  // Without this each call would add to the old rules. When port F0 goes from TCP to UDP on 5001,
  // the rule {6, 5001} must give way to {17, 5001}.
  access_.clear_setup();
  for (int i = 0; i < controller_.port_count(); ++i) {
    int protocol = 0, port = 0;
    if (controller_.needs_external_access(i, protocol, port)) access_.add_rule(protocol, port);
  }
}

std::uint64_t service::get_byte_count(unsigned port, bool transmit) {
  if (port >= port_count_) return 0;
  // An endpoint answers for its port whatever function is running; the stub's counters serve only
  // ports without one.
  if (auto* e = get_ppp_endpoint(port)) return e->getBytes(transmit);
  auto* stub = controller_.get_serial_stub(static_cast<int>(port));
  // Happens on another platform, where the board's ports are counted but never added to the
  // controller.
  if (!stub) return 0;
  return transmit ? stub->data().tx_bytes.load() : stub->data().rx_bytes.load();
}

void service::snapshot_modem_signals(unsigned port) {
  if (!ZT_ASSERT(port < port_count_)) return;
  zthw::Modems::QNV* board = this->board();
  auto* lines = board ? lines_of(board->SerialPort(port)) : nullptr;
  if (!ZT_ASSERT(lines != nullptr)) return;
  using zthw::Serial::SerialPortLine;
  // DCD and RI go into the input bits here, whereas the getter by name reports them as outputs.
  // With all six lines on, the word is 0x5F.
  unsigned long word = (lines->ControlLineState(zthw::Serial::LINE_RTS) ? zlb::serial::line_rts : 0) |
                       (lines->ControlLineState(zthw::Serial::LINE_CTS) ? zlb::serial::line_cts : 0) |
                       (lines->ControlLineState(zthw::Serial::LINE_DTR) ? zlb::serial::line_dtr : 0) |
                       (lines->ControlLineState(zthw::Serial::LINE_DSR) ? zlb::serial::line_dsr : 0) |
                       (lines->ControlLineState(zthw::Serial::LINE_DCD) ? zlb::serial::line_dcd_in : 0) |
                       (lines->ControlLineState(zthw::Serial::LINE_RI) ? zlb::serial::line_ri_in : 0);
  snapshots_[port].store(word);
}

// Returns the last snapshot without asking the board: 0 before the first one and for a port out of
// range.
unsigned long service::get_modem_signals(unsigned port) const {
  return port < port_count_ ? snapshots_[port].load() : 0;
}

void service::make_enum_string(unsigned port, std::string& out, bool circuit_switched) {
  out = "0:Disabled";
  char entry[64];
  for (auto const& e : SELECTOR) {
    // A port the unit lacks offers nothing, so its list stays at "0:Disabled".
    if (!controller_.query_function(static_cast<int>(port), e.function)) continue;
    std::snprintf(entry, sizeof entry, e.text, e.code);
    out += entry;
  }
  // Added on the caller's word alone, even for a port that offers no function.
  if (circuit_switched) out += ",101:Circuit Switched Mode,102:Circuit Switched Mode";
}

void service::get_modem_signals(char const* name, unsigned long& value, unsigned long& mask) {
  zthw::Modems::QNV* board = this->board();
  auto* lines = board && name ? lines_of(board->SerialPortByDisplayName(name)) : nullptr;
  // On an unknown or null name, value and mask keep what the caller had in them.
  if (!ZT_ASSERT(lines != nullptr)) return;
  // The mask names the bits this answer covers; RTS and DTR are left out because the board does
  // not drive them here.
  mask = zlb::serial::line_ri_out | zlb::serial::line_dcd_out;
  value = (lines->ControlLineState(zthw::Serial::LINE_RI) ? zlb::serial::line_ri_out : 0) |
          (lines->ControlLineState(zthw::Serial::LINE_DCD) ? zlb::serial::line_dcd_out : 0);
}

// Both words are only read; they are references so that the signature matches the getter's and one
// cast type serves both.
void service::set_modem_signals(char const* name, unsigned long& set, unsigned long& clear) {
  zthw::Modems::QNV* board = this->board();
  zthw::Serial::HWSerialPort* port = board && name ? board->SerialPortByDisplayName(name) : nullptr;
  auto* lines = lines_of(port);
  if (!ZT_ASSERT(lines != nullptr)) return;
  unsigned long current = (lines->ControlLineState(zthw::Serial::LINE_RI) ? zlb::serial::line_ri_out : 0) |
                          (lines->ControlLineState(zthw::Serial::LINE_DCD) ? zlb::serial::line_dcd_out : 0);
  // The port cannot be null here, since lines_of() would have given null for it.
  if (port->PortClass() != zthw::Serial::DCE) return;
  auto* outputs = dynamic_cast<zthw::Serial::DCESerialPortInterface*>(port);
  if (!ZT_ASSERT(outputs != nullptr)) return;
  // A line both set and cleared ends up set.
  unsigned long now = (current & ~clear) | set;
  // Both outputs are driven on each call, RI first, even if unchanged. With RI and DCD on and DCD
  // to clear, RI is driven on again, then DCD off.
  outputs->RI((now & zlb::serial::line_ri_out) != 0);
  outputs->DCD((now & zlb::serial::line_dcd_out) != 0);
}

}  // namespace zt::qnv::serial
