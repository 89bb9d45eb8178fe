// Operating modes (packet data, CSD, disabled), when the status port must be
// left alone, and pass-through of a module port to the unit's first serial
// port. Only the status thread applies modes and enters pass-through.
#include <iostream>

#include "hardware/modem.h"
#include "hardware/serial-port.h"
#include "monitor/arena.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"
#include "zlb/serial/controller-stubs-polled.h"

#include <termios.h>

namespace zt::qnv::wls_3g {

namespace {

// Settles requested modes into running components: set_operating_mode and set_passthrough only
// record what is wanted, and check_operating_mode and passthrough_mode compare that with what is
// running and act on the difference. The packet-data and CSD components share modem_port, so one
// is stopped before the other starts. port_blocked judges by active_mode, the mode last applied,
// while connection_errored goes by the configured one. Pass-through is entered only from off, and
// leaving it ends in a module restart.
constexpr unsigned long AFTER_CALL_US = 2000000;

// The termios code of a line speed; 115200 for one it does not know.
unsigned speed_code(unsigned long speed) {
  switch (speed) {
    case 300: return B300;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 230400: return B230400;
    default: return B115200;
  }
}

}  // namespace

void manager::set_operating_mode(WlsCommon::operating_modes mode) {
  if (mode < WlsCommon::packet_data || mode > WlsCommon::disabled) {
    ZT_ASSERT(false);
    return;
  }
  zlb::os::mutex_guard g(status_mutex);
  // Setting the same mode again leaves the request alone, so it cannot cancel a shutdown asked for
  // elsewhere.
  if (settings.operating_mode == mode) return;
  settings.operating_mode = mode;
  // A change between packet data and CSD with no shutdown pending raises no request;
  // check_operating_mode then swaps the components without a restart.
  if (mode == WlsCommon::disabled)
    module_request_.store(shutdown_request);
  else if (module_request_.load() == shutdown_request)
    module_request_.store(restart_request);
}

void manager::check_operating_mode(WlsCommon::operating_modes mode) {
  if (mode == active_mode.load()) return;
  switch (mode) {
    case WlsCommon::packet_data:
      csd.stop();
      // The watchdog is toggled between stop and start, so the two do not have to fit into one
      // interval.
      toggle();
      ppp.start(modem_port, true);
      break;
    case WlsCommon::circuit_switched:
      ppp.stop(true);
      toggle();
      csd.start(modem_port);
      break;
    default:
      ZT_ASSERT(false);
      csd.stop();
      toggle();
      ppp.stop(true);
      break;
  }
  // Stored last: until the new component has been started, port_blocked still judges by the old
  // mode.
  active_mode.store(mode);
}

bool manager::connection_errored() const {
  switch (configured_mode()) {
    case WlsCommon::circuit_switched:
      return csd.error_state();
    case WlsCommon::packet_data:
      return ppp.errored();
    default:
      return false;
  }
}

bool manager::port_blocked() {
  if (module_request_.load() == shutdown_request) return true;
  switch (active_mode.load()) {
    case WlsCommon::packet_data: {
      const int state = ppp.state();
      return state == 3 || state == 4;
    }
    case WlsCommon::circuit_switched: {
      if (csd.mode() == 3) {
        // In CSD mode 3 the port is blocked only with the process in state 4 and the link at 1 to
        // 8 except 7, so link 6 blocks and link 7 does not.
        const int link = csd.diald_link_state();
        return csd.diald_process_state() == 4 && link >= 1 && link <= 8 && link != 7;
      }
      const int line = csd.line_state();
      // With this module type and version prefix a nonzero line state blocks the port; elsewhere
      // only 1 to 3 do. Line state 5 therefore blocks here and not on other modules.
      if (module_type == 10 && settings.software_version.rfind("2.2.4.0 (", 0) == 0) return line != 0;
      return line >= 1 && line <= 3;
    }
    default:
      return false;
  }
}

void manager::ppp_control_csd(bool on) {
  zlb::os::mutex_guard g(status_mutex);
  if (on) {
    csd.start(modem_port);
    return;
  }
  // The delay follows only when stop() returns true, and it runs with status_mutex held, so
  // set_operating_mode waits it out too.
  if (csd.stop()) zlb::os::delay(AFTER_CALL_US);
}

void manager::set_passthrough(passthrough_modes mode) {
  if (mode == diagnostic_bridge_on || mode == diagnostic_bridge_off) {
    settings.diagnostic_bridge = mode == diagnostic_bridge_on;
    return;
  }
  if (mode < passthrough_off || mode > passthrough_diagnostic) {
    ZT_ASSERT(false);
    return;
  }
  if (mode == passthrough_diagnostic && diagnostic_port.empty()) mode = passthrough_application;
  passthrough_request.store(mode);
}

void manager::passthrough_mode(passthrough_modes& last) {
  const passthrough_modes previous = last;
  const auto request = static_cast<passthrough_modes>(passthrough_request.load());
  last = request;
  if (previous == passthrough_off && request == passthrough_off) return;
  if (core == nullptr) return;
  if (previous == passthrough_off) {
    zlb::async::core::guard g(*core);
    // The parser must let go of the application port before the client opens it. With a separate
    // diagnostic port it keeps running and the observed status stays real.
    if (request == passthrough_application || diagnostic_port == application_port) {
      parser.stop();
      auto healthy = [this] {
        settings.registration.SetCircuitModeService("Passthrough", registered_home, "", "");
        settings.registration.SetPacketService("Passthrough", registered_home, "", "");
        settings.rssi = 30;
        settings.rssi_dbm = -51;
        settings.provider = "Unknown";
        settings.current_band = "N/A";
        settings.sim_state = 1;
      };
      if (cellular_loop != nullptr) {
        zlb::async::core::guard c(*cellular_loop);
        healthy();
      } else {
        healthy();
      }
    }
    const bool diagnostic = request == passthrough_diagnostic;
    module_side.start(serial_side, static_cast<int>(module_type), diagnostic, passthrough_client::module_port,
                      (diagnostic ? diagnostic_port : application_port).c_str(), B115200);
    zthw::Serial::HWSerialPort* port = board_ != nullptr ? board_->SerialPort(0) : nullptr;
    unsigned speed = B115200;
    if (auto* stub = arena_.serial.get_controller().get_serial_stub(0)) speed = speed_code(stub->data().speed);
    // With no board the device name is empty, so the client starts dead and the next call takes
    // the exit branch below.
    serial_side.start(module_side, static_cast<int>(module_type), false, passthrough_client::serial_port,
                      port != nullptr ? port->DeviceName().c_str() : "", speed);
    log(": entering passthrough mode.");
    return;
  }
  if (request == passthrough_off || module_side.dead() || serial_side.dead()) {
    {
      // The loop is held only for the two stops and is released before restart_module.
      zlb::async::core::guard g(*core);
      module_side.stop();
      serial_side.stop();
    }
    log(": exiting passthrough mode.");
    restart_module(false);
  }
}

}  // namespace zt::qnv::wls_3g
