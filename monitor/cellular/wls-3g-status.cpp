// The status thread: module restarts and shutdowns, the detach exchanges
// before the power is cut, the disabled wait, the signal LED, the cellular
// events and the status line. Other threads only set requests.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "hardware/leds.h"
#include "hardware/mixins.h"
#include "hardware/modem.h"
#include "monitor/arena.h"
#include "monitor/cellular/outside-text.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/service.h"
#include "monitor/utils.h"
#include "platform/clock.h"
#include "zlb/buffers/lines.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::wls_3g {

namespace {

// The suffix gives the unit: _US is microseconds, _S seconds and _MS milliseconds. Convert when
// mixing them, as shutdown_module does.
constexpr unsigned long START_WAIT_US = 5000000;
constexpr unsigned long PASS_US = 750000;
constexpr unsigned long AFTER_SHUTDOWN_US = 2500000;
constexpr unsigned long REBOOT_WAIT_US = 10000000;
constexpr unsigned long DISABLED_WAIT_US = 5000000;
constexpr unsigned long SHUTDOWN_WAIT_S = 45;
// Compared with "greater than", so nine counted restarts in a row are tolerated and the tenth asks
// for a reboot.
constexpr int RESTART_LIMIT = 9;
// Events are looked at on the eleventh pass and then on every tenth, so at least 7.5 s apart
// unless a recheck is pending.
constexpr int EVENT_PASSES = 9;

constexpr int CPAS_TRIES = 12;
constexpr unsigned long CPAS_WAIT_S = 10;
constexpr unsigned long CPAS_PAUSE_US = 5000000;
constexpr unsigned long CFUN_WAIT_S = 30;
constexpr int CFUN_CHECKS = 5;
constexpr unsigned long CFUN_CHECK_S = 1;
// A detach exchange waits for the module's lines in slices of this long. On
// a test's simulated clock each slice is a short real look and a sleep.
constexpr int LOOK_MS = 50;
constexpr int SIMULATED_LOOK_MS = 2;
constexpr unsigned long LOOK_STEP_US = 50000;

// Waits one slice for the descriptor to be ready for the events: 1 ready,
// 0 not yet, -1 the device has gone.
int wait_slice(int fd, short events) {
  // Readiness is tested before the hang-up flags, so data that arrived just before the device went
  // is still read. A failed poll counts as "not yet" and leaves the caller's deadline to end the
  // wait.
  const bool simulated = zt::platform::current_clock().simulated();
  pollfd p{fd, events, 0};
  const int n = ::poll(&p, 1, simulated ? SIMULATED_LOOK_MS : LOOK_MS);
  if (n > 0 && (p.revents & events) != 0) return 1;
  if (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return -1;
  if (simulated) zlb::os::delay(LOOK_STEP_US);
  return 0;
}

// Uses the platform's monotonic clock, so changes to the time of day do not move deadlines, and a
// simulated clock governs them in tests.
unsigned long long now_ms() {
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(zt::platform::current_clock().monotonic()).count());
}


}  // namespace

// Returns false once the manager is stopping, which callers take as the sign to leave their loop.
// The flag is tested before the wait, to skip it, and again after, because the stop may have come
// meanwhile.
bool manager::pause(unsigned long us) {
  if (stopping_.load()) return false;
  stop_wake_.wait(us, nullptr);
  return !stopping_.load();
}

manager::observed manager::snapshot() const {
  // Registration, signal and SIM values change on the cellular loop, so they are copied in one go
  // under its guard. Callers then judge one consistent set without holding the loop. Before there
  // is a loop the copy is made directly.
  auto copy = [this] {
    observed o;
    data const& s = settings;
    o.circuit = s.registration.circuit_status;
    o.packet = s.registration.packet_status;
    o.circuit_registered = s.registration.circuit_registered;
    o.packet_registered = s.registration.packet_registered;
    o.location_id = s.registration.location_id;
    o.cell_id = s.registration.cell_id;
    o.rssi = s.rssi;
    o.rssi_max = s.rssi_max;
    o.sim_state = s.sim_state;
    o.provider = s.provider;
    return o;
  };
  if (cellular_loop == nullptr) return copy();
  zlb::async::core::guard g(*cellular_loop);
  return copy();
}

// --- requests

void manager::restart_module(bool count) {
  // Only records the request, which the status thread carries out in handle_restart. It also
  // replaces a pending shutdown request, and this is how a module that was shut down is started
  // again. In disabled mode the restart is counted, if asked, but not requested.
  zlb::os::mutex_guard g(status_mutex);
  if (count) consecutive_restarts.fetch_add(1);
  if (settings.operating_mode != WlsCommon::disabled) module_request_.store(restart_request);
}

void manager::shutdown_module(bool wait) {
  zlb::os::mutex_guard g(status_mutex);
  // Both conditions are needed: module_off alone could still be true while a restart is pending,
  // and that restart must be replaced by the shutdown.
  if (module_request_.load() == shutdown_request && module_off) return;
  module_request_.store(shutdown_request);
  // Only a running status thread powers the module off.
  if (!wait || !started.load()) return;
  const unsigned long since = zlb::os::uptime();
  // Each wake-up is checked against module_off, and the next wait gets only the time left: after
  // 10 s, 35 s remain. The wait also ends when the 45 s are used up, so a return does not prove
  // that the module is off.
  while (!module_off) {
    const unsigned long spent = zlb::os::elapsed(since);
    if (spent >= SHUTDOWN_WAIT_S) break;
    status_condition.wait((SHUTDOWN_WAIT_S - spent) * 1000000UL, &status_mutex);
  }
}

// --- status

WlsCommon::operating_modes manager::configured_mode() const {
  zlb::os::mutex_guard g(status_mutex);
  return settings.operating_mode;
}

bool manager::module_healthy() const {
  // True only when no request is waiting, no restart is under way and the ports were found. A
  // requested restart thus makes the module unhealthy before the status thread has begun it.
  return module_request_.load() == no_request && !restarting.load() && !settings.ports_failed;
}

bool manager::is_circuit_mode_registered() const { return snapshot().circuit_registered; }
bool manager::is_packet_registered() const { return snapshot().packet_registered; }
// In signal quality reports 99 stands for "not known", so it must not be compared as if it were a
// strong signal.
bool manager::validate_rssi() const { return snapshot().rssi != 99; }

// Gives 0 when disabled, 1 when registered in the domain that the mode uses, and 2 otherwise.
// Registration in the other domain does not help: in packet mode, circuit registration alone still
// gives 2.
int manager::PhysicalLayerStatus() const {
  const auto mode = configured_mode();
  if (mode == WlsCommon::disabled) return 0;
  observed o = snapshot();
  if (!module_healthy() || o.sim_state != 1 || o.rssi == 99) return 2;
  if (mode == WlsCommon::circuit_switched) return o.circuit_registered ? 1 : 2;
  if (mode == WlsCommon::packet_data) return o.packet_registered ? 1 : 2;
  ZT_ASSERT(false);
  return 2;
}

int manager::DataLinkLayerStatus() const {
  // The link is asked only when the physical layer is up, so 0 and 2 pass through unchanged.
  const int physical = PhysicalLayerStatus();
  if (physical != 1) return physical;
  return configured_mode() == WlsCommon::circuit_switched ? csd.DataLinkLayerStatus()
                                                                 : ppp.DataLinkLayerStatus();
}

void manager::status_logging(std::ostream& out) {
  out << "STATUS: " << label << ": ";
  const auto mode = configured_mode();
  if (mode == WlsCommon::disabled) {
    out << "disabled" << std::endl;
    return;
  }
  observed o = snapshot();
  unsigned sim;
  {
    zlb::os::mutex_guard g(status_mutex);
    sim = settings.current_sim;
  }
  out << "circuit reg " << RegistrationStatusString(o.circuit) << ", packet reg " << RegistrationStatusString(o.packet)
      << ", RSSI " << o.rssi << ", loc " << shown(o.location_id) << ", cell " << shown(o.cell_id) << ", sim "
      << sim + 1 << ", provider " << shown(o.provider) << ", total restarts " << total_restarts.load() << std::endl;
  if (mode == WlsCommon::circuit_switched)
    csd.status_logging(out);
  else
    ppp.status_logging(out);
}

// --- the status thread

void manager::status_manager() {
  try {
    // Until the manager is started the thread only toggles and waits, and a stop ends it from
    // here.
    while (!started.load()) {
      toggle();
      if (!pause(START_WAIT_US)) return;
    }
    if (!settings.ports_failed) {
      WlsCommon::operating_modes mode;
      {
        zlb::os::mutex_guard g(status_mutex);
        mode = settings.operating_mode;
        // A restart requested before the start is dropped, as the module has just been started,
        // but a shutdown request is kept. If the active SIM is not the configured one, a restart
        // is requested so that perform_start can switch it.
        if (mode != WlsCommon::disabled && module_request_.load() != shutdown_request) {
          module_request_.store(no_request);
          if (auto* s = sims()) {
            if (s->Sim() != settings.current_sim) module_request_.store(restart_request);
          } else {
            ZT_ASSERT(false);
          }
        }
      }
      if (mode != WlsCommon::disabled) check_operating_mode(mode);
    }
    passthrough_modes passthrough = passthrough_off;
    int passes = 0;
    while (!stopping_.load()) {
      toggle();
      bool on;
      WlsCommon::operating_modes mode;
      {
        zlb::os::mutex_guard g(status_mutex);
        if (module_request_.load() == shutdown_request) {
          // Blocks in here for as long as the shutdown lasts. On return the module is already off,
          // so on is false and handle_restart skips the second power-down.
          disabled_mode();
          on = false;
        } else {
          on = true;
        }
        mode = settings.operating_mode;
      }
      // disabled_mode also returns when the manager is stopping, and nothing may be started again
      // then.
      if (stopping_.load()) return;
      check_operating_mode(mode);
      passthrough_mode(passthrough);
      EvaluateSIMRedundancy();
      save_pin_refusal();
      if (handle_restart(on)) {
        // The restart has stopped both passthrough sides, so the request and the local state are
        // reset together. Otherwise the next pass would work from a state that no longer exists.
        passthrough_request.store(passthrough_off);
        passthrough = passthrough_off;
      }
      set_status_led();
      // Only a working data link clears the count. A module that powers up but never connects
      // therefore still moves towards the reboot in perform_start.
      if (DataLinkLayerStatus() == 1) consecutive_restarts.store(0);
      if (!pause(PASS_US)) return;
      if (passes > EVENT_PASSES || events_recheck_pending.load()) {
        // Cleared before the call, because handle_events may set it again to ask for another look
        // on the next pass.
        events_recheck_pending.store(false);
        handle_events(all_events);
        passes = 0;
      }
      ++passes;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::cout << "zt::alvr" << "::wls_3g::manager: status daemon UHE." << std::endl;
  }
  if (!stopping_.load()) std::cout << "zt::alvr" << "::wls_3g::manager:: status daemon exited." << std::endl;
}

bool manager::handle_restart(bool on) {
  if (module_request_.load() != restart_request) return false;
  // Set before the power-down and cleared in perform_start, so module_healthy and the LED show a
  // restart all the way through.
  restarting.store(true);
  if (on) {
    shutdown_mode();
    zlb::os::delay(AFTER_SHUTDOWN_US);
  }
  set_status_led();
  toggle();
  // A module that was already off counts as a fresh start, while a running one that was cycled
  // here does not, unless perform_start changes the SIM.
  perform_start(!on);
  return true;
}

void manager::perform_start(bool fresh) {
  // Restarts that keep failing end in a reboot of the unit. If it has not come within the wait,
  // the start simply goes on.
  if (consecutive_restarts.load() > RESTART_LIMIT) {
    log(": multiple failures waiting for polling, rebooting.");
    arena_.owner.get_datastore().request_reboot(0);
    zlb::os::delay(REBOOT_WAIT_US);
  }
  if (auto* s = sims()) {
    unsigned current;
    {
      zlb::os::mutex_guard g(status_mutex);
      current = settings.current_sim;
    }
    // The SIM is switched while the module is still without power, so it comes up with the right
    // one. A switch is treated as a fresh start even if activating the SIM failed.
    if (s->Sim() != current) {
      const bool ok = s->Sim(static_cast<unsigned char>(current));
      log(std::string(ok ? ": activated sim " : ": unable to activate sim ") + std::to_string(current + 1));
      zlb::os::mutex_guard g(status_mutex);
      settings.sim_selected_at = zlb::os::uptime();
      fresh = true;
    }
  } else {
    ZT_ASSERT(false);
  }
  const int total = total_restarts.fetch_add(1) + 1;
  log(": restart RF module, total restarts " + std::to_string(total) + ", uptime " +
      std::to_string(zlb::os::uptime()));
  if (board_ != nullptr) board_->PowerOnModule();
  {
    zlb::os::mutex_guard g(status_mutex);
    module_off = false;
  }
  if (!SetDevices()) log(": RF module failed to come up immediately");
  {
    zlb::os::mutex_guard g(status_mutex);
    // Cleared before the parser and the links are started, so a restart that one of them asks for
    // from here on is kept for the next pass.
    module_request_.store(no_request);
  }
  restarting.store(false);
  if (diagnostic_server) {
    // shutdown_mode leaves this server running, so it is stopped here before it is started on the
    // current port.
    diagnostic_server->stop();
    diagnostic_server->start(diagnostic_port, static_cast<int>(module_type));
  }
  parser.start(application_port, fresh);
  const auto mode = active_mode.load();
  // At most one of the two links is started, since both use modem_port. In any other mode the port
  // is left alone.
  if (mode == WlsCommon::circuit_switched)
    csd.start(modem_port);
  else if (mode == WlsCommon::packet_data)
    ppp.start(modem_port, false);
  if (gps) gps->Start(gps_port);
}

void manager::shutdown_mode() {
  toggle();
  if (gps) gps->Stop();
  // The port users stop before the power-off exchange, which opens application_port itself. A
  // parser still reading there could take the module's replies.
  parser.stop();
  csd.stop();
  ppp.stop(true);
  module_side.stop();
  serial_side.stop();
  passthrough_request.store(passthrough_off);
  {
    // Old values must not outlast the module. With the SIM state at 0, PhysicalLayerStatus reports
    // 2 until new readings arrive. They are reset under the loop's guard for the same reason that
    // snapshot copies under it.
    auto clear = [this] {
      settings.registration.Clear();
      settings.rssi_dbm = -113;
      settings.rssi = 0;
      settings.provider = "Unknown";
      settings.current_band = "N/A";
      settings.sim_state = 0;
    };
    if (cellular_loop != nullptr) {
      zlb::async::core::guard g(*cellular_loop);
      clear();
    } else {
      clear();
    }
  }
  toggle();
  set_status_led();
  // Must come before the power is cut, as the module has to be able to answer the detach commands.
  wireless_module_prepare_shutdown();
  if (board_ != nullptr) board_->PowerOffModule();
}

bool manager::exchange(int fd, char const* command, char const* expect, unsigned long timeout_s, std::string* line) {
  char scrap[59];
  // Discards input left from earlier, so an old "OK" cannot pass for the reply to this command.
  // The loop ends when a read brings nothing, so the descriptor must be non-blocking.
  while (::read(fd, scrap, sizeof scrap) > 0) {
  }
  // One deadline covers both writing the command and waiting for its reply.
  const unsigned long long until = now_ms() + timeout_s * 1000ULL;
  const std::string text = command;
  size_t written = 0;
  while (written < text.size()) {
    // A write may take only part of the text, and the rest follows from where it stopped. When
    // nothing is taken, the descriptor is waited on until it is writable, the deadline passes or
    // the device goes.
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (now_ms() >= until || wait_slice(fd, POLLOUT) < 0) return false;
  }
  std::string buffer, got;
  while (now_ms() < until) {
    const int ready = wait_slice(fd, POLLIN);
    if (ready < 0) return false;
    if (ready > 0) {
      char in[128];
      ssize_t n = ::read(fd, in, sizeof in);
      if (n > 0) buffer.append(in, static_cast<size_t>(n));
      // Only lines matter; a module that talks without end is cut off.
      if (buffer.size() > 4096) buffer.erase(0, buffer.size() - 4096);
      while (read_line(buffer, got)) {
        // A match anywhere in the line is enough. An echo of the command does not match: "AT+CPAS"
        // lacks the colon of "+CPAS: ", and "AT+CFUN=0" contains no "OK".
        if (got.find(expect) != std::string::npos) {
          if (line != nullptr) *line = got;
          return true;
        }
      }
    }
  }
  return false;
}

void manager::wireless_module_prepare_shutdown() {
  if (settings.debug) log(": preparing the module to be powered off");
  int fd = application_port.empty() ? -1 : open_serial(application_port.c_str(), B115200, 8, 1, 0, 0, true);
  if (fd < 0) {
    log(": shutdown cannot open a socket");
    return;
  }
  // Only the answer "+CPAS: 4", a call in progress, is waited out, with up to twelve pauses of 5
  // s, or 60 s in all. Any other answer, or none, moves on to the detach at once.
  for (int i = 0; i < CPAS_TRIES; ++i) {
    toggle();
    std::string answer;
    if (!exchange(fd, "AT+CPAS\r", "+CPAS: ", CPAS_WAIT_S, &answer)) break;
    if (answer.find("+CPAS: 4") == std::string::npos) break;
    zlb::os::delay(CPAS_PAUSE_US);
  }
  toggle();
  if (!exchange(fd, "AT+CFUN=0\r", "OK", CFUN_WAIT_S, nullptr)) log(": AT+CFUN=0 failed");
  // The state is queried even if no "OK" came, since the module may have obeyed without the reply
  // being seen. Five queries of up to 1 s each follow, and the power is cut afterwards whatever
  // they show.
  for (int i = 0; i < CFUN_CHECKS; ++i) {
    toggle();
    if (exchange(fd, "AT+CFUN?\r", "+CFUN: 0", CFUN_CHECK_S, nullptr)) {
      ::close(fd);
      return;
    }
  }
  log(":AT+CFUN failed to complete");
  ::close(fd);
}

// Entered and left with status_mutex held.
void manager::disabled_mode() {
  ZT_ASSERT(module_request_.load() == shutdown_request);
  // Powering down is slow, and other threads need status_mutex meanwhile to place requests or read
  // the mode.
  status_mutex.unlock();
  shutdown_mode();
  status_mutex.lock();
  // Set and signalled under the lock, so a caller waiting in shutdown_module cannot miss the
  // change between its test and its wait.
  module_off = true;
  status_condition.signal();
  while (module_request_.load() == shutdown_request) {
    status_mutex.unlock();
    toggle();
    // going means that the manager is stopping, because pause returns false then. While it is not,
    // SIM redundancy is still evaluated every 5 s, without the lock.
    const bool going = !pause(DISABLED_WAIT_US);
    if (!going) EvaluateSIMRedundancy();
    status_mutex.lock();
    if (going) return;
  }
  if (module_request_.load() == no_request) ZT_ASSERT(false);
  // The shutdown was lifted, so the module has to be started. The caller's handle_restart picks
  // this request up in the same pass.
  module_request_.store(restart_request);
}

void manager::status_email_lines(std::string& out) {
  observed o = snapshot();
  auto yes = [](bool on) { return on ? "Yes" : "No"; };
  out += "RSSI: " + std::to_string(o.rssi) + "\n";
  // This first line is "Yes" with either registration. The one under the mode covers only the
  // domain in use.
  out += std::string("Registration: ") + yes(o.circuit_registered || o.packet_registered) + "\n";
  switch (configured_mode()) {
    case WlsCommon::packet_data: {
      out += "Mode: Packet\n";
      out += std::string("Registration: ") + yes(o.packet_registered) + "\n";
      std::string state = std::string("State: ") + ppp.short_state();
      // Adds the address to the state text in place, before the line is closed.
      ppp.get_ip_string(state);
      out += state + "\n";
      break;
    }
    case WlsCommon::circuit_switched:
      out += "Mode: CSD\n";
      out += std::string("Registration: ") + yes(o.circuit_registered) + "\n";
      out += std::string("State: ") + csd.short_state() + "\n";
      out += "Calls: " + std::to_string(csd.call_count()) + "\n";
      break;
    default:
      out += "Mode: Disabled\n";
      break;
  }
}

// --- events

void manager::build_subject(std::string& subject, int event, bool raised, observed const& o) const {
  char levels[32];
  std::snprintf(levels, sizeof levels, "%d/%d", o.rssi, o.rssi_max);
  switch (event) {
    case network_registration:
      subject = raised ? "Network registration - Lost" : "Network registration - Obtained";
      break;
    case rssi_event:
      subject = std::string(raised ? "RSSI low - " : "RSSI normal - ") + levels;
      break;
    case packet_session:
      subject = raised ? "Packet session - Connected" : "Packet session - Disconnected";
      break;
    case csd_call:
      subject = raised ? "CSD call - Online" : "CSD call - Offline";
      break;
    default:
      subject.clear();
  }
}

void manager::send_trap(observed const& o) {
  // The order is fixed by send_wls_trap's arguments: circuit registration, RSSI, packet session
  // state, CSD line state, packet registration.
  const long vars[5] = {o.circuit_registered ? 1 : 0, o.rssi, ppp.snmp_state(), csd.line_state(),
                        o.packet_registered ? 1 : 0};
  if (auto* sender = trap_sender_.load()) {
    sender->send_wls_trap(vars[0], vars[1], vars[2], vars[3], vars[4]);
    return;
  }
  zlb::os::mutex_guard g(event_mutex);
  // With no sender set, the values are kept here, and a later trap replaces them.
  last_trap.assign(vars, vars + 5);
}

void manager::handle_events(int which) {
  zlb::os::mutex_guard g(event_mutex);
  // One snapshot serves all the events of this call, so the trap and the email subjects agree with
  // the states that set them off.
  observed o = snapshot();
  bool trap = false, status_sms = false;
  // A single event gives a range of one, and all_events gives 0 to 3.
  const int first = which == all_events ? 0 : which;
  const int last = which == all_events ? 3 : which;
  for (int e = first; e <= last; ++e) {
    zt::qnv::events::generator* gen = settings.events.generator(e);
    if (gen == nullptr) continue;
    bool state = false;
    switch (e) {
      case network_registration:
        state = !o.circuit_registered && !o.packet_registered;
        break;
      case rssi_event:
        // An unknown signal counts as low, although 99 is above the threshold as a number.
        state = o.rssi < settings.events.rssi_threshold || o.rssi == 99;
        break;
      case packet_session:
        state = ppp.snmp_state() == 4;
        break;
      case csd_call:
        state = csd.line_state() == 4;
        break;
    }
    // The result is a set of bits for the actions due: 1 trap, 2 DNP3, 4 status SMS, 8 email. A
    // result of 9 therefore sends an email now and a trap after the loop.
    const unsigned long fire = gen->set_state(state);
    // A packet session change still pending is looked at again on the next pass instead of up to
    // ten passes later.
    if (e == packet_session && gen->get_state() == zt::qnv::events::generator::pending)
      events_recheck_pending.store(true);
    if (fire & 1) trap = true;
    if (fire & 2) arena_.dnp3.wls_event(e);
    if (fire & 4) status_sms = true;
    if (fire & 8) {
      std::string subject;
      build_subject(subject, e, state, o);
      arena_.email.GenerateSystemStatusEmail(subject);
    }
  }
  // Traps and status SMS describe the whole state, so several events in one call share one of
  // each, whereas emails go out per event. The limiter is asked only when a trap is due.
  if (trap && arena_.owner.get_datastore().snmp_limiter.can_event()) send_trap(o);
  if (status_sms) sms.distribute_status_sms();
}

// --- the signal LED

void manager::set_status_led() {
  zthw::Leds::LEDInterface* led = board_ != nullptr ? board_->SignalLED() : nullptr;
  if (led == nullptr) return;
  const auto mode = configured_mode();
  if (mode == WlsCommon::disabled) {
    led->Mode(0);
    return;
  }
  // These early cases set a steady mode and return without a delay, so a restart is not held up by
  // a blink pattern.
  if (restarting.load() || module_request_.load() != no_request) {
    led->Mode(2);
    return;
  }
  observed o = snapshot();
  if (settings.ports_failed || o.sim_state != 1) {
    led->Mode(2);
    zlb::os::delay(500000);
    led->Mode(0);
    zlb::os::delay(500000);
    return;
  }
  // No registration or no usable signal holds mode 2 for a second in place of the level blinks
  // below.
  if ((!o.circuit_registered && !o.packet_registered) || o.rssi == 99 || o.rssi == 0) {
    led->Mode(2);
    zlb::os::delay(1000000);
    return;
  }
  const bool packet_down = mode == WlsCommon::packet_data && DataLinkLayerStatus() != 1;
  // The first two thresholds are 1 and 8, and the rest are spaced by this whole-number step. With
  // rssi_max 31 the step is 3, giving 1, 8, 11, 14, 17 and 20, so an RSSI of 15 blinks four times.
  // The delays run on the status thread and lengthen its pass.
  const int step = (o.rssi_max - 18) / 4;
  int threshold = 1;
  for (int slot = 0; slot < 6; ++slot) {
    if (o.rssi >= threshold) {
      led->Mode(3);
      zlb::os::delay(200000);
      led->Mode(0);
      zlb::os::delay(200000);
    } else {
      // In packet mode without a working link, the slots above the signal level show mode 2
      // instead of staying off, so the level and the missing link can be seen together.
      if (packet_down) led->Mode(2);
      zlb::os::delay(150000);
    }
    threshold = slot == 0 ? 8 : threshold + step;
  }
  if (packet_down) led->Mode(2);
  zlb::os::delay(400000);
}

}  // namespace zt::qnv::wls_3g
