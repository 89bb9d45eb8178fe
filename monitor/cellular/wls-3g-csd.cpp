// The CSD call pipe: the data port's initialisation, the 100 ms tick, the
// module's lines and results, the calls and where their bytes go.
#include "monitor/cellular/wls-3g-csd.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/cellular/outside-text.h"
#include "monitor/network/diald-manager.h"
#include "monitor/network/interface-data.h"
#include "monitor/utils.h"
#include "platform/serial-port.h"
#include "zlb/async/core.h"
#include "zlb/os/time.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/modem-emulator.h"

namespace zt::qnv::wls_3g::csd {

namespace {
// The countdowns in tick, transition_step, online_step and initialise_modem count these ticks, ten
// to a second. A different length here stretches or shrinks all of them.
constexpr int TICK_MS = 100;
constexpr int IDLE_MS = 30000;
constexpr int DIAL_MAX = 40;
// Seconds for one whole pass of initialise_modem, not for a single step.
constexpr unsigned long INIT_LIMIT_S = 15;
constexpr unsigned long NETWORK_LIMIT_S = 601;

// Only what a module dials: digits and the dial modifiers.
bool dialable(char const* number) {
  // The number is pasted between "ATD" and a carriage return, so a stray return or semicolon would
  // change the command sent to the module. Null, empty and more than 40 characters are refused as
  // well.
  if (number == nullptr || *number == '\0') return false;
  std::size_t n = std::strlen(number);
  if (n > DIAL_MAX) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(number[i])) && std::strchr("+*#,PTW", number[i]) == nullptr)
      return false;
  return true;
}

std::string duration_text(unsigned long s) {
  char t[64] = {};
  zt::qnv::convert_time_to_str(s, t, sizeof t);
  return t;
}
}  // namespace

data_pipe::data_pipe(arena* a, host& h, zlb::configs::agent& store) : arena_(a), host_(h), store_(store) {
  settings.insert(store);
  // Without an arena there is neither PPP nor a dialer, which is why both pointers are tested
  // wherever they are used.
  if (a != nullptr) {
    ppp_ = std::make_unique<ppp_client>(*this, a);
    dialer_ = std::make_unique<diald::manager>(*a, "WLS-CSD");
  }
  cbst_cb_ = zlb::callbacks::make(&cbst_cb_, *this, &data_pipe::at_command_set_cbst);
  ipr_cb_ = zlb::callbacks::make(&ipr_cb_, *this, &data_pipe::at_command_set_ipr);
  cclk_cb_ = zlb::callbacks::make(&cclk_cb_, *this, &data_pipe::ATCommandCCLK);
}

data_pipe::~data_pipe() {
  // The loop must forget the three clients before their memory goes, or it would call into
  // destroyed objects. There is no core to leave if the pipe never joined one.
  if (auto* c = get_core()) {
    c->remove_client(*this);
    if (ppp_) c->remove_client(*ppp_);
    if (dialer_) c->remove_client(*dialer_);
  }
  close_port();
}

void data_pipe::log(std::string const& text) const { std::cout << label_ << " / CSD: " << text << std::endl; }

void data_pipe::set_module_type(int type, std::string const& label) {
  label_ = label;
  if (ppp_) ppp_->set_label(label.c_str());
  // Bit 1 means that DSR is not used: data mode follows the line state and &S1 is left out of the
  // set-up command. Bit 2 means that the data port is opened only for a call and closed after it.
  // Type 2 has both.
  flags_ = 0;
  if (type == 2) flags_ = 3;
  if (type == 5 || type == 7 || type == 10) flags_ = 1;
}

void data_pipe::initialise(int ports) {
  zlb::serial::controller* c = host_.serial_controller();
  // Runs once, and only when the host has a serial controller. A second call would add the ports
  // and clients again.
  if (c == nullptr || initialised_) return;
  c->insert_custom_function(function_emulated, 2, 0, network_csd, 0, 0);
  c->insert_custom_function(function_raw, 1, 0, network_csd, 0, 0);
  for (int i = 0; i < ports; ++i) {
    auto* cfg = c->get_port_config(i);
    // The pipes are stored in port order, so a port number is also its index. They share mutex_
    // with this object, and a port without a configuration gets a null pool.
    pipes_.push_back(std::make_unique<ext_pipe>(*this, store_, i, cfg ? cfg->pool : nullptr, mutex_));
    c->insert_custom_network_handler(i, network_csd, *pipes_.back());
  }
  if (ppp_) c->insert_async_client(*ppp_);
  if (dialer_) {
    c->insert_async_client(*dialer_);
    if (ppp_ && ppp_->get_interface()) dialer_->register_interface(*ppp_->get_interface());
  }
  // Joined after the ports, PPP and dialer exist, since the timer callbacks use them. The phase is
  // still 0, so the timer does nothing until start changes it.
  c->insert_async_client(*this);
  arm(IDLE_MS);
  for (int i = 0; i < ports; ++i) {
    auto* e = dynamic_cast<zlb::serial::modem::emulator*>(c->get_serial_handler(i, 2));
    // A port whose handler is not a modem emulator has no AT commands to extend.
    if (e == nullptr) continue;
    e->register_custom_command("+CBST", &cbst_cb_);
    e->register_custom_command("+IPR", &ipr_cb_);
    e->register_custom_command("+CCLK", &cclk_cb_);
    e->register_atw_variable(pipes_[static_cast<std::size_t>(i)]->saved_speed());
  }
  // Set last, because start and stop refuse to work until everything above is in place.
  initialised_ = true;
}

ext_pipe* data_pipe::get_pipe(int port) { return valid_port(port) ? pipes_[static_cast<std::size_t>(port)].get() : nullptr; }

void data_pipe::start(std::string const& device) {
  if (!initialised_ || get_core() == nullptr) {
    std::cout << "ERROR: CSD not yet initialised." << std::endl;
    return;
  }
  zlb::async::core::guard g(*get_core());
  // A pipe that is already running is left alone. Otherwise only the phase and a 1 ms timer are
  // set, and the real work happens in timeout on the loop.
  if (phase_.load() != 0) return;
  device_ = device;
  // The time allowed without a network starts here, as no registration has been seen yet.
  loss_start_ = zlb::os::uptime();
  registered_ = false;
  phase_ = 1;
  arm(1);
}

bool data_pipe::stop() {
  if (!initialised_ || get_core() == nullptr) return false;
  bool was_running = false;
  {
    zlb::async::core::guard g(*get_core());
    if (phase_.load() != 0) {
      was_running = true;
      // Phase 0 comes first: from then on timeout does nothing and errored no longer schedules a
      // restart, so the pipe cannot come back up while the rest is being stopped.
      phase_ = 0;
      if (fd_ >= 0) {
        if (settings.line_state.load() != 0) {
          if (valid_port(selected_)) pipes_[static_cast<std::size_t>(selected_)]->session_stop();
          hangup();
        }
        close_port();
      }
      arm(0);
    }
  }
  if (!was_running) return false;
  // Done between the two guarded blocks, with the loop free to run. The line state and
  // initialisation step are reset only afterwards.
  if (ppp_) ppp_->stop(true);
  if (dialer_) dialer_->stop(true);
  // 0 is the value internal_start gives to a port that the call pipe does not take.
  if (auto* c = host_.serial_controller())
    for (int i = 0; i < static_cast<int>(pipes_.size()); ++i) c->set_function_override(i, 0);
  host_.refresh_firewall();
  {
    zlb::async::core::guard g(*get_core());
    settings.line_state = 0;
    step_ = 0;
    init_start_ = 0;
    arm(IDLE_MS);
  }
  return true;
}

void data_pipe::update() {
  settings.read();
  if (dialer_) dialer_->update();
}

void data_pipe::finalise() {
  settings.write();
  if (dialer_) {
    dialer_->finalise();
    diald::ppp_config config;
    config.auth = settings.auth;
    // Without a PPP client there are no credentials to write, and the pointer stays null.
    config.credentials = ppp_ ? &ppp_->secret() : nullptr;
    config.unit = 6;
    config.local = settings.local;
    config.remote = settings.remote;
    dialer_->write_ppp_conf(config);
  }
  // exchange reads and clears the mark in one step, so a change that arrives just after it is kept
  // for the next finalise. Phase 1 makes timeout stop and start the pipe with the new settings.
  if (settings.changed.exchange(false) && get_core() != nullptr) {
    zlb::async::core::guard g(*get_core());
    if (phase_.load() != 0) {
      phase_ = 1;
      arm(1);
    }
  }
}

char const* data_pipe::short_state() const {
  int s = settings.line_state.load();
  return s >= 0 && s <= 4 ? short_states[s] : "Unknown";
}

void data_pipe::status_logging(std::ostream& out) {
  out << "STATUS: " << label_ << " / CSD: " << " state " << short_state() << ", calls " << call_count() << std::endl;
}

// A physical layer fault takes precedence and is returned as it is. After that, 2 means that
// initialisation has not reached step 14 and 1 means ready, which is the value other methods here
// test for.
int data_pipe::error_state() const {
  int p = host_.PhysicalLayerStatus();
  if (p != 1) return p;
  return step_ < 14 ? 2 : 1;
}

int data_pipe::DataLinkLayerStatus() const { return step_ < 14 || fd_ < 0 ? 2 : 1; }

// True from the moment a dial or ring is accepted until transition_ runs out, that is, before ATD
// is sent or the wait to answer begins.
bool data_pipe::in_state_transition() const {
  int s = settings.line_state.load();
  return (s == 1 || s == 2) && transition_ > 0;
}

void data_pipe::WorkAroundATParserBeingUnresponsive(bool on) {
  if (on != at_pause_) {
    // Time spent paused must not count against the initialisation limit; 0 makes initialise_modem
    // start its clock afresh.
    init_start_ = 0;
    at_pause_ = on;
  }
}

int data_pipe::diald_process_state() const { return dialer_ ? dialer_->get_process_state() : 0; }
int data_pipe::diald_link_state() const { return dialer_ ? static_cast<int>(dialer_->get_dial_state()) : 0; }

// ---- the data port ----

bool data_pipe::read_modem_lines(int& bits) {
  if (fd_ < 0) return false;
  return zt::platform::serial_get_modem_lines(fd_, device_, bits) == 0;
}

void data_pipe::set_dtr(bool on) {
  if (fd_ < 0) return;
  if (on)
    zt::platform::serial_raise_modem_lines(fd_, device_, TIOCM_DTR);
  else
    zt::platform::serial_drop_modem_lines(fd_, device_, TIOCM_DTR);
}

bool data_pipe::open_port() {
  // Closing first keeps an old descriptor from leaking and throws away output still queued for it.
  close_port();
  fd_ = zt::qnv::open_serial(device_.c_str(), B115200, 8, 1, 0, 0, true);
  if (fd_ < 0) return false;
  // Reads and writes run on the loop, which a blocking port would hold up.
  zt::qnv::descriptor_nonblocking(fd_, true);
  return true;
}

void data_pipe::close_port() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  out_.clear();
}

// Only asks for the end of the call: the module was set up with &D2, so it hangs up when DTR
// drops. The line state changes later, when check_modem_lines sees the carrier gone.
void data_pipe::hangup() { set_dtr(false); }

bool data_pipe::get_event_set(int& fd, int& events) {
  if (fd_ < 0) return false;
  fd = fd_;
  // The write event is asked for only while output waits; asked for all the time, a port with room
  // would wake the loop without end.
  events = out_.empty() ? 1 : 3;
  return true;
}

// The common way out of a dead or silent port: close it and, unless the pipe is stopped, go back
// to phase 1 in three seconds for a full restart.
bool data_pipe::errored() {
  close_port();
  if (phase_.load() != 0) {
    phase_ = 1;
    arm(3000);
  }
  return false;
}

bool data_pipe::readable() {
  char buf[128];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  // A read of 0 bytes means the device is gone and is treated like an error.
  if (n <= 0) return errored();
  // Counted before the bytes are interpreted, so replies to commands raise the total too. The
  // per-call counter is zeroed when the carrier comes up.
  settings.rx_total += static_cast<unsigned long>(n);
  settings.rx_call += static_cast<unsigned long>(n);
  modem_input(buf, static_cast<int>(n));
  return true;
}

bool data_pipe::writable() {
  if (out_.empty() || fd_ < 0) return true;
  ssize_t n = ::write(fd_, out_.data(), out_.size());
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n < 0) return errored();
  settings.tx_total += static_cast<unsigned long>(n);
  settings.tx_call += static_cast<unsigned long>(n);
  // The port may take only part of the queue; the rest stays for the next writable event.
  out_.erase(0, static_cast<std::size_t>(n));
  return true;
}

void data_pipe::modem_data_out(char const* bytes, int length) {
  if (length <= 0) return;
  int room = buffer_size - static_cast<int>(out_.size());
  if (length > room) {
    std::cout << "Warning: buffer overflow - dropping data" << std::endl;
    // The start of the block is kept and its end dropped: with room for 10 bytes, a block of 25
    // loses its last 15.
    length = std::max(room, 0);
  }
  out_.append(bytes, static_cast<std::size_t>(length));
}

void data_pipe::pass_on() {
  if (fd_ < 0 || out_.empty()) return;
  ssize_t n = ::write(fd_, out_.data(), out_.size());
  if (n <= 0) return;  // a full port or an error: the writable event sees to it
  settings.tx_total += static_cast<unsigned long>(n);
  settings.tx_call += static_cast<unsigned long>(n);
  out_.erase(0, static_cast<std::size_t>(n));
}

// ---- phases ----

bool data_pipe::timeout() {
  // Phase 0 is stopped, 1 asks for a stop and restart, 2 waits until the old PPP and dialer have
  // ended, and 3 runs the tick.
  switch (phase_.load()) {
    case 0:
      break;
    case 1:
      phase_ = 2;
      internal_stop();
      // Set before falling through, so that if internal_start cannot go ahead yet, phase 2 gets
      // another try a second later.
      arm(1000);
      [[fallthrough]];
    case 2:
      if (internal_start()) {
        phase_ = 3;
        arm(TICK_MS);
      }
      break;
    case 3:
      tick();
      // The tick may have called errored, which sets phase 1 and its own three-second timer.
      // Arming again would cut that delay to one tick.
      if (phase_.load() == 3) arm(TICK_MS);
      break;
    default:
      zt::__zt_assert_failed("../wls-3g-csd", __LINE__, "timeout");
      break;
  }
  return true;
}

void data_pipe::internal_stop() {
  if (fd_ >= 0 && settings.line_state.load() != 0) {
    // The port's session ends before the line and the descriptor do. Unlike stop, this leaves the
    // phase alone, since a start follows.
    if (valid_port(selected_)) pipes_[static_cast<std::size_t>(selected_)]->session_stop();
    hangup();
  }
  close_port();
  if (ppp_) ppp_->stop(false);
  if (dialer_) dialer_->stop(false);
}

bool data_pipe::internal_start() {
  // Nothing has been changed at this point, so returning false simply means trying again once PPP
  // and the dialer have ended.
  if (ppp_ && !ppp_->stop(false)) return false;
  if (dialer_ && dialer_->is_running()) return false;
  const int ports = static_cast<int>(pipes_.size());
  // The run works with this copy, so a mode changed in the settings has no effect on calls until
  // the pipe restarts.
  mode_copy_ = settings.mode;
  if (mode_copy_ == 0 && (settings.fixed_port < 0 || settings.fixed_port >= ports)) settings.fixed_port = 0;
  if (auto* c = host_.serial_controller()) {
    for (int i = 0; i < ports; ++i) {
      // With mode 0, fixed port 1 and three ports, the overrides are 0, emulated, 0. In mode 1
      // every port gets emulated or raw by its own switch, and in modes 2 and 3 all get 0.
      int f = 0;
      if (mode_copy_ == 0 && i == settings.fixed_port) f = function_emulated;
      if (mode_copy_ == 1) f = pipes_[static_cast<std::size_t>(i)]->get_emulate() ? function_emulated : function_raw;
      c->set_function_override(i, f);
    }
  }
  if (mode_copy_ == 0 && valid_port(settings.fixed_port))
    pipes_[static_cast<std::size_t>(settings.fixed_port)]->set_emulate(true);
  host_.refresh_firewall();
  // A stored default may name a port this unit does not have; it then falls back to none.
  if (settings.default_port != -1 && settings.default_port != ppp_port && !valid_port(settings.default_port))
    settings.default_port = -1;
  // In dial-out mode the dialer is given the device path itself, so the port is not opened here.
  // The tick waits for the SIM before it starts the dialer.
  if (mode_copy_ == 3) {
    step_ = 0;
    init_start_ = 0;
    return true;
  }
  // -1 means that no port has the call, which while online sends the caller's bytes to the menu.
  selected_ = mode_copy_ == 0 ? settings.fixed_port : -1;
  outgoing_ = false;
  out_.clear();
  lines_.clear();
  hold_.clear();
  // A countdown left from the previous run could otherwise hang up or restart the port in this
  // one.
  divider_ = offline_idle_ = ring_timeout_ = connect_timeout_ = hangup_countdown_ = post_hangup_ = strip_window_ =
      pending_nc_ = silence_ = caller_guard_ = answer_countdown_ = ring_holdoff_ = transition_ = 0;
  settings.line_state = 0;
  settings.data_mode = false;
  step_ = 0;
  if ((flags_ & 2) == 0) {
    if (!open_port()) {
      errored();
      return true;
    }
    init_start_ = 0;
    init_failures_ = 0;
    initialise_modem();
  }
  return true;
}

// ---- the tick ----

void data_pipe::tick() {
  const bool second = ++divider_ >= 10;
  if (second) divider_ = 0;
  // The first part serves a port that this object drives itself. Dial-out mode, and modules whose
  // port is closed between calls, go on below it.
  if (mode_copy_ != 3 && (fd_ >= 0 || (flags_ & 2) == 0)) {
    if (step_ < 14) {
      if (!at_pause_) initialise_modem();
      return;
    }
    check_modem_lines();
    if (!at_pause_) {
      // While a dial or ring is being prepared, the idle, ring and connect timeouts must not run.
      if (transition_step()) return;
      if (second) per_second_step();
      if (settings.line_state.load() == 2) ring_step();
    }
    // The state is read again because the steps above may have ended the call.
    if (settings.line_state.load() == 4) online_step();
    return;
  }
  if (at_pause_) return;
  // With no port to initialise, a ready SIM is enough: step 14 is set directly, and being past it
  // keeps this from starting the dialer a second time.
  if (step_ < 14 && host_.sim_state() == 1) {
    step_ = 14;
    if (mode_copy_ == 3 && dialer_ && !dialer_->is_running()) start_dial_out();
  }
  if (second) {
    network_check();
    if (ring_holdoff_ > 0) --ring_holdoff_;
    if (mode_copy_ == 3) dial_out_watch();
  }
  // Modules with a closed port still need this step, because it is the one that opens the port for
  // a call.
  if (mode_copy_ != 3) transition_step();
}

void data_pipe::initialise_modem() {
  const unsigned long now = zlb::os::uptime();
  if (host_.sim_state() != 1) {
    network_check();
    // Waiting for the SIM is not a failed attempt, so the clock is moved along with it.
    init_start_ = now;
    return;
  }
  if (step_ < 7) lines_.clear();
  if (init_start_ == 0) init_start_ = now;
  // A pass of more than 15 seconds starts over at step 0. The fifth such failure restarts the
  // radio, and when recoveries_, which network_check also raises, passes 5, a reboot is requested
  // too.
  if (now - init_start_ > INIT_LIMIT_S) {
    ++init_failures_;
    step_ = 0;
    init_start_ = now;
    if (init_failures_ > 4) {
      if (++recoveries_ > 5) {
        log("repeated failed initialisation, rebooting");
        host_.request_reboot();
      }
      log("repeated failed initialisation, restarting RF");
      host_.rotate_sim(false);
      init_failures_ = 0;
      return;
    }
  }
  // Used by the timed steps 1, 3 and 5, one count a tick: 30 set at step 0 holds step 1 for three
  // seconds.
  auto wait = [&] {
    if (step_countdown_ > 0) --step_countdown_;
    if (step_countdown_ <= 0) ++step_;
  };
  switch (step_) {
    case 0:
      // Low DTR drops a call left over from before. The three seconds that follow are also the
      // silence a module expects before "+++".
      set_dtr(false);
      step_countdown_ = 30;
      step_ = 1;
      break;
    case 1: wait(); break;
    case 2:
      set_dtr(true);
      modem_send("+++");
      step_countdown_ = 20;
      step_ = 3;
      break;
    case 3: wait(); break;
    case 4:
      // Sent twice: modem_input ignores replies before step 7, so this one only flushes a
      // half-typed command and the second one's "OK" is the first that counts.
      modem_send("AT\r");
      step_countdown_ = 10;
      step_ = 5;
      break;
    case 5: wait(); break;
    case 6:
      modem_send("AT\r");
      step_ = 7;
      break;
    case 8:
      modem_send("ATH0\r");
      step_ = 9;
      break;
    case 10:
      modem_send("ATZ\r");
      step_ = 11;
      break;
    case 12:
      host_.update_config();
      // The rest of the pipe depends on this line: &C1 makes DCD follow the carrier, which
      // check_modem_lines reads, and &D2 makes a DTR drop end the call, which hangup needs.
      modem_send((flags_ & 1) == 0 ? "ATE1&C1S0=40&D2&S1\r" : "ATE1&C1S0=40&D2\r");
      step_ = 13;
      break;
    case 13: set_dtr(true); break;
    default: break;  // 7, 9, 11: waiting for "OK"
  }
}

void data_pipe::network_check() {
  const unsigned long now = zlb::os::uptime();
  if (host_.circuit_registered()) {
    registered_ = true;
    return;
  }
  // Only the change from registered to lost sets the clock, so later checks measure from the first
  // moment of the loss.
  if (registered_) {
    registered_ = false;
    loss_start_ = now;
  }
  if (now - loss_start_ < NETWORK_LIMIT_S) return;
  // The counter is shared with the initialisation failures, and a value above 3 here also asks for
  // a reboot. Resetting the clock below gives the restarted radio a full period before the next
  // attempt.
  if (++recoveries_ > 3) {
    log("network lost, rebooting");
    host_.request_reboot();
  }
  loss_start_ = now;
  log("network lost, restarting RF");
  host_.rotate_sim(false);
}

void data_pipe::tell(int port, events e, int code) {
  // Numbers that are not real ports are ignored, so callers may pass selected_ without testing it.
  if (valid_port(port)) pipes_[static_cast<std::size_t>(port)]->event(e, code);
}

void data_pipe::tell_selected_hangup(int code) {
  // On an incoming menu call no port asked for the line, so there is no port to tell about its
  // failure.
  if (mode_copy_ == 0 || outgoing_) tell(selected_, ev_hangup, code);
}

void data_pipe::check_modem_lines() {
  if (error_state() != 1) return;
  int bits = 0;
  if (!read_modem_lines(bits)) return;
  const bool dcd = (bits & TIOCM_CAR) != 0;
  const bool dsr = (bits & TIOCM_DSR) != 0;
  const int s = settings.line_state.load();
  // The carrier, not the module's text, decides when a call begins. The counters and the start
  // time are set before the state becomes 4, so a reader that sees the call online finds its own
  // figures.
  if (dcd && s != 4) {
    log("online");
    ++settings.call_count;
    settings.rx_call = 0;
    settings.tx_call = 0;
    settings.call_start = zlb::os::uptime();
    change_line_state(4);
    strip_window_ = 10;
    port_escape_ = 0;
    post_hangup_ = hangup_countdown_ = pending_nc_ = silence_ = 0;
    if (mode_copy_ == 0) {
      tell(selected_, ev_connected);
    } else if (mode_copy_ == 1) {
      if (outgoing_) {
        tell(selected_, ev_connected);
      } else {
        // An incoming menu call starts with no port, an empty hold and no earlier choice, so the
        // caller gets the prompt and the default port can still take over.
        selected_ = -1;
        hold_.clear();
        selections_ = 0;
        caller_escape_ = caller_count_ = caller_guard_ = 0;
        mux_prompt();
      }
    } else if (mode_copy_ == 2) {
      selected_ = ppp_port;
      if (ppp_) ppp_->start();
    }
    host_.recheck_events();
  } else if (!dcd && s == 4) {
    set_dtr(true);
    // Taken before the start is zeroed; a start of 0 counts as no duration, not as the whole
    // uptime.
    const unsigned long start = settings.call_start.load();
    const unsigned long d = start ? zlb::os::uptime() - start : 0;
    log("offline: duration " + duration_text(d) + ", tx " + std::to_string(settings.tx_call.load()) + ", rx " +
        std::to_string(settings.rx_call.load()));
    // Who is told depends on who had the call: the fixed or dialling port gets a hang-up, a menu
    // call closes every port session and PPP, and PPP mode has only PPP to stop.
    if (mode_copy_ == 0 || outgoing_) {
      tell(selected_, ev_hangup);
      if (outgoing_) deselect_port();
    } else if (mode_copy_ == 1) {
      for (auto& p : pipes_) p->session_stop();
      if (ppp_) ppp_->stop(false);
    } else if (ppp_) {
      ppp_->stop(false);
    }
    settings.online_seconds += d;
    settings.call_start = 0;
    change_line_state(0);
    host_.recheck_events();
  }
  // Read afresh, as the call may just have begun or ended above.
  const int now_state = settings.line_state.load();
  if ((flags_ & 1) != 0) {
    settings.data_mode = now_state == 1 || now_state == 3 || now_state == 4;
  } else if (dsr) {
    // DSR has been seen while connecting, so the countdown is loaded. If DSR then stays away for
    // five ticks, half a second, the attempt counts as failed.
    if ((now_state == 1 || now_state == 3) && transition_ <= 0) dsr_countdown_ = 5;
    settings.data_mode = true;
  } else {
    // The carrier is up but the module has left data mode; ATO asks it to return and is repeated
    // every tick until DSR is back.
    if (now_state == 4) modem_send("ATO\r");
    if ((now_state == 1 || now_state == 3) && transition_ <= 0 && dsr_countdown_ > 0 && --dsr_countdown_ == 0) {
      change_line_state(0);
      tell_selected_hangup(-1);
      if (outgoing_) deselect_port();
      log("connect failed (1)");
    }
    settings.data_mode = false;
  }
}

void data_pipe::change_line_state(int s) {
  // dial_request, event and incoming_notify reach this with mutex_ already held, so the mutex must
  // let the same thread lock it twice. A repeated state returns early and so does not reload the
  // countdowns.
  zlb::os::mutex_guard g(mutex_);
  if (settings.line_state.load() == s) return;
  settings.line_state = s;
  if (s == 0) {
    // For five seconds after a call rings are ignored, so late ones from the old call do not start
    // a new one. Dropping DTR also ends an attempt that never got a carrier.
    ring_holdoff_ = 5;
    pending_nc_ = 0;
    transition_ = 50;
    offline_idle_ = 0;
    set_dtr(false);
    if ((flags_ & 2) != 0) close_port();
  } else if (s == 1 || s == 2) {
    // Five seconds of preparation in ticks, and 70 seconds to connect, counted by per_second_step.
    transition_ = 50;
    connect_timeout_ = 70;
  }
}

bool data_pipe::transition_step() {
  const int s = settings.line_state.load();
  // False tells the tick to go on with its other steps; while the countdown runs the answer is
  // true.
  if ((s != 1 && s != 2) || transition_ <= 0) return false;
  if (transition_ > 19) {
    // polling_block is asked on each tick until it agrees, which jumps the count to 19. If it
    // still refuses at 20, about three seconds after the start, an outgoing call is reported busy,
    // while a ring carries on.
    if (host_.polling_block()) {
      transition_ = 19;
    } else if (transition_ == 20 && s == 1) {
      tell(selected_, ev_busy);
      if (outgoing_) deselect_port();
      change_line_state(0);
      return true;
    }
  }
  --transition_;
  // One second before the end the module is given its bearer, or the port is opened where it is
  // kept closed between calls.
  if (transition_ == 10) {
    if ((flags_ & 2) != 0) {
      open_port();
    } else {
      char t[48];
      std::snprintf(t, sizeof t, "AT+CBST=%d,0,1\r", static_cast<int>(settings.bearer.current));
      modem_send(t);
    }
  } else if (transition_ == 0) {
    set_dtr(true);
    if (s == 1) {
      connect_timeout_ = 70;
      // -1 means that DSR has not been seen since dialling; per_second_step restarts the port if
      // that lasts too long.
      dsr_countdown_ = -1;
      modem_send(("ATD" + dial_ + "\r").c_str());
    } else {
      ring_timeout_ = 8;
      const unsigned long now = zlb::os::uptime();
      // Call details can arrive before the ring is accepted. They are logged here only if at most
      // nine seconds old, so those of an earlier call are not shown for this one.
      if (!type_shown_ && type_time_ != 0 && now - type_time_ <= 9) {
        log(std::string("incoming call is a ") +
            (call_type_ == 0 ? "data call" : call_type_ == 1 ? "voice call" : call_type_ == 2 ? "fax call" : "unknown type"));
        type_shown_ = true;
      }
      if (!id_shown_ && id_time_ != 0 && now - id_time_ <= 9) {
        log("incoming caller ID is " + caller_id_);
        id_shown_ = true;
      }
      // With the caller ID known the call goes on at the next tick; otherwise up to three seconds
      // are left for it to arrive.
      answer_countdown_ = id_shown_ ? 1 : 30;
    }
  }
  return true;
}

void data_pipe::ring_step() {
  // Passes once, on the tick where the count goes from 1 to 0; a count already at 0 stays idle.
  if (answer_countdown_ <= 0 || --answer_countdown_ > 0) return;
  // In fixed mode the port itself answers, through event, so it only gets the ring.
  if (mode_copy_ == 0) {
    tell(selected_, ev_ring);
    return;
  }
  change_line_state(3);
  modem_send("ATA\r");
  // Voice and fax calls are taken and dropped at once. Data calls and unknown types go on to wait
  // for a carrier.
  if (call_type_ == call_voice || call_type_ == call_fax) {
    modem_send("ATH0\r");
    change_line_state(0);
    tell(selected_, ev_hangup);
  } else {
    outgoing_ = false;
    connect_timeout_ = 70;
    dsr_countdown_ = -1;
  }
}

void data_pipe::per_second_step() {
  network_check();
  const int s = settings.line_state.load();
  if (s == 0) {
    ++offline_idle_;
    // A probe after ten idle seconds: its "OK" makes modem_lines set the count back to 0. Without
    // a reply the count reaches 20 and the port is restarted.
    if (offline_idle_ == 10) modem_send("AT\r");
    if (offline_idle_ > 19) {
      errored();
      return;
    }
  } else if (s == 2) {
    // Every further ring loads 8 again, so this runs out only after about eight seconds of
    // silence.
    if (--ring_timeout_ <= 0) {
      change_line_state(0);
      if (mode_copy_ == 0) tell(selected_, ev_no_answer);
      log("incoming call unanswered");
    }
  } else if (s == 1 || s == 3) {
    --connect_timeout_;
    // From 70 this is reached after eleven seconds. A module that reports DSR but has not raised
    // it by then is taken as stuck, and the port is restarted instead of waiting out the full
    // time.
    if ((flags_ & 1) == 0 && connect_timeout_ < 60 && dsr_countdown_ == -1) {
      errored();
      return;
    }
    if (connect_timeout_ <= 0) {
      modem_send("ATH0\r");
      change_line_state(0);
      tell_selected_hangup(-1);
      if (outgoing_) deselect_port();
      log("connect failed (2)");
    }
  }
  if (ring_holdoff_ > 0) --ring_holdoff_;
}

// ---- lines from the module ----

void data_pipe::modem_input(char const* bytes, int length) {
  if (step_ < 14) {
    // Replies to the first steps may belong to whatever went on before, so they are dropped.
    if (step_ < 7) return;
    if (lines_.size() + static_cast<std::size_t>(length) > buffer_size) lines_.clear();
    lines_.append(bytes, static_cast<std::size_t>(length));
    // Only text before the last line end is searched, so an "OK" split over two reads counts once
    // its line is complete. It moves the odd waiting steps on: 7 to 8, 9 to 10, 11 to 12 and 13 to
    // 14, which is ready.
    std::size_t cut = lines_.find_last_of("\r\n");
    if (cut != std::string::npos && lines_.substr(0, cut).find("OK") != std::string::npos) {
      lines_.clear();
      ++step_;
    }
    return;
  }
  if (settings.line_state.load() == 4) {
    // Bytes that arrive online while data mode is off are not the caller's and are dropped.
    if (settings.data_mode.load()) modem_data_in(bytes, length);
    return;
  }
  if (lines_.size() + static_cast<std::size_t>(length) > buffer_size) lines_.clear();
  lines_.append(bytes, static_cast<std::size_t>(length));
  modem_lines();
}

void data_pipe::modem_lines() {
  std::size_t at;
  while ((at = lines_.find('\r')) != std::string::npos) {
    std::string line = lines_.substr(0, at);
    lines_.erase(0, at + 1);
    // Lines are cut at the return, so the line feed of the previous one is still in front:
    // "\r\nRING\r\n" gives an empty line, then "RING".
    line.erase(0, line.find_first_not_of("\r\n"));
    if (line.empty()) continue;
    const int s = settings.line_state.load();
    if (s == 4) break;
    // The answer to the idle probe shows that the module is alive.
    if (s == 0 && offline_idle_ > 9 && matches_result(line, 0)) offline_idle_ = 0;
    if (phase_.load() == 3 && (line.find("+CRING:") != std::string::npos || line.find("+CLIP:") != std::string::npos)) {
      incoming_notify(line);
      continue;
    }
    if (matches_result(line, 2)) {
      ring_handling();
      continue;
    }
    // Before the countdown ends ATD or ATA has not gone out, so a result then belongs to an
    // earlier command.
    if ((s == 1 || s == 3) && transition_ <= 0) {
      static constexpr int order[] = {0, 3, 4, 7, 6, 8};
      for (int code : order) {
        if (!matches_result(line, code)) continue;
        change_line_state(0);
        // A plain "OK" instead of a connection is also a failure; it is passed on as code 3.
        tell(selected_, ev_hangup, code == 0 ? 3 : code);
        if (mode_copy_ == 1 && outgoing_) deselect_port();
        log(std::string("connect failed: ") + verbose_results[code]);
        break;
      }
    }
  }
}

void data_pipe::incoming_notify(std::string const& line) {
  if (phase_.load() != 3) return;
  zlb::os::mutex_guard g(mutex_);
  const int s = settings.line_state.load();
  const bool shown_now = s == 2 || s == 3 || s == 4;
  if (line.find("+CRING:") != std::string::npos) {
    call_type_ = line.find("VOICE") != std::string::npos   ? call_voice
                 : line.find("ASYNC") != std::string::npos ? call_data
                 : line.find("FAX") != std::string::npos   ? call_fax
                                                           : call_other;
    // Logged at once if the ring has been accepted; otherwise only the time is kept and
    // transition_step logs it later.
    if (!type_shown_ && shown_now) {
      log(std::string("incoming call is a ") +
          (call_type_ == 0 ? "data call" : call_type_ == 1 ? "voice call" : call_type_ == 2 ? "fax call" : "unknown type"));
      type_shown_ = true;
      type_time_ = 0;
    } else {
      type_time_ = zlb::os::uptime();
    }
    // A +CRING line counts as a ring by itself, with no plain ring result needed.
    ring_handling();
  } else if (line.find("+CLIP:") != std::string::npos) {
    std::size_t a = line.find('"');
    std::size_t b = a == std::string::npos ? a : line.find('"', a + 1);
    // Malformed: no quoted number, nothing learnt.
    if (b == std::string::npos) return;
    // The text comes from the network, so it is cut to 40 characters and passed through
    // outside_text before it is logged. An empty pair of quotes means a withheld number.
    caller_id_ = b == a + 1 ? "private" : zt::qnv::log::outside_text(line.substr(a + 1, b - a - 1).substr(0, 40));
    if (!id_shown_ && shown_now) {
      log("incoming caller ID is " + caller_id_);
      id_shown_ = true;
      id_time_ = 0;
      // The answer was being held back only for this ID, so the next tick goes ahead.
      if (s == 2 && answer_countdown_ > 0) answer_countdown_ = 1;
    } else {
      id_time_ = zlb::os::uptime();
    }
  }
}

void data_pipe::ring_handling() {
  if (ring_holdoff_ > 0) return;
  ring_timeout_ = 8;
  const int s = settings.line_state.load();
  // A repeated ring only renews the timeout above; the call is already being handled.
  if (s == 2 || s == 3) return;
  log("incoming call");
  type_shown_ = id_shown_ = false;
  change_line_state(2);
}

// ---- requests from the ports ----

void data_pipe::dial_request(int port, char const* number) {
  zlb::os::mutex_guard g(mutex_);
  if (!dialable(number)) {
    tell(port, ev_hangup, 4);
    return;
  }
  // Three outcomes: an idle, ready line starts the call, a ready line in use gives busy, and a
  // pipe that is not ready gives a hang-up with code 4. The port and number are stored before the
  // state changes, because transition_step uses them seconds later.
  if (error_state() == 1 && settings.line_state.load() == 0) {
    if (mode_copy_ == 1) outgoing_ = true;
    selected_ = port;
    log("port " + std::to_string(port + 1) + ": outgoing call to " + number);
    dial_ = number;
    change_line_state(1);
  } else if (error_state() == 1) {
    tell(port, ev_busy);
  } else {
    tell(port, ev_hangup, 4);
  }
}

void data_pipe::event(int port, events e) {
  // A port that does not hold the call cannot answer or end it; it is told that it is off line.
  if (port != selected_) {
    tell(port, ev_hangup);
    return;
  }
  zlb::os::mutex_guard g(mutex_);
  const int s = settings.line_state.load();
  if (e == ev_answer) {
    if (mode_copy_ == 0) {
      if (s != 2) return;
      change_line_state(3);
      modem_send("ATA\r");
      if (call_type_ == call_voice || call_type_ == call_fax) {
        modem_send("ATH0\r");
        change_line_state(0);
        tell(port, ev_hangup);
      } else {
        dsr_countdown_ = -1;
        connect_timeout_ = 70;
      }
    } else {
      // In the menu modes the caller is already connected, so there is nothing left to answer.
      tell(selected_, ev_connected);
    }
  } else if (e == ev_hangup) {
    // The port leaves an incoming menu call but the caller stays on the line and returns to the
    // menu.
    if (mode_copy_ != 0 && !outgoing_) {
      deselect_port();
      return;
    }
    // ATD has not been sent yet, so cancelling needs no command.
    if (s == 1 && transition_ > 0) {
      tell(port, ev_hangup, 3);
      change_line_state(0);
    } else if (s == 1 || s == 3) {
      set_dtr(false);
      // A character sent while the module is still connecting aborts the attempt. The failure then
      // arrives as a result line or through the timeouts.
      modem_send("\r");
    } else if (s == 2 || s == 4) {
      hangup();
      // If the carrier is still there five seconds later, online_step restarts the port.
      post_hangup_ = 50;
    }
  }
}

void data_pipe::payload_data_in(int port, unsigned char const* bytes, int length) {
  auto const* text = reinterpret_cast<char const*>(bytes);
  // PPP frames skip the escape guard below, which is meant for what a port's user sends.
  if (port == ppp_port) {
    modem_data_out(text, length);
    pass_on();
    return;
  }
  if (port != selected_ || settings.line_state.load() != 4 || !settings.data_mode.load()) return;
  // The port-side guard: "+++" never reaches the module whole.
  if (port_escape_ == 1) {
    // State 1 is entered after a second of silence. If "+++" then arrives, two characters go out
    // and the third is held in state 2. More data releases it just ahead of that data; silence
    // lets online_step send it on its own. "++" followed by "+" ends the same way, and four at
    // once pass as ordinary data.
    bool all_plus = std::all_of(text, text + length, [](char c) { return c == '+'; });
    if (all_plus && port_plus_ + length <= 3) {
      port_plus_ += length;
      silence_ = 0;
      if (port_plus_ == 3) {
        port_escape_ = 2;
        modem_data_out(text, length - 1);
      } else {
        modem_data_out(text, length);
      }
      return;
    }
    port_escape_ = 0;
    port_plus_ = 0;
  } else if (port_escape_ == 2) {
    if (port_plus_ == 3) modem_send("+");
    port_escape_ = 0;
    port_plus_ = 0;
  }
  silence_ = 0;
  modem_data_out(text, length);
  pass_on();
}

void data_pipe::ppp_session_error() {
  if (phase_.load() != 3) return;
  if (mode_copy_ == 1)
    deselect_port();
  else
    hangup_countdown_ = 20;
}

// ---- while online ----

void data_pipe::to_caller(char const* bytes, int length) { modem_data_out(bytes, length); }

void data_pipe::to_selected(char const* bytes, int length) {
  if (length <= 0) return;
  if (selected_ == ppp_port) {
    // With nothing selected, neither branch applies and the bytes are dropped.
    if (ppp_) ppp_->data_to_ppp(bytes, length);
  } else if (valid_port(selected_)) {
    pipes_[static_cast<std::size_t>(selected_)]->payload_data_in(bytes, length);
  }
}

void data_pipe::modem_data_in(char const* bytes, int length) {
  if (mode_copy_ == 2) {
    if (ppp_) ppp_->data_to_ppp(bytes, length);
    return;
  }
  // The module's own connect message can arrive as the first data of a call. "\r\nCONNECT
  // 9600\r\nabc" leaves "abc"; the search starts past the leading line feed, and with no second
  // one the whole block is dropped. The window closes after a second, so later text of this kind
  // is kept.
  if (strip_window_ > 0 && length > 8 && std::memcmp(bytes, "\r\nCONNECT", 9) == 0) {
    char const* lf = static_cast<char const*>(std::memchr(bytes + 2, '\n', static_cast<std::size_t>(length - 2)));
    int cut = lf ? static_cast<int>(lf - bytes) + 1 : length;
    bytes += cut;
    length -= cut;
    strip_window_ = 0;
  }
  if (length <= 0) return;
  if (selected_ == -1) {
    mux_input(bytes, length);
    return;
  }
  if (mode_copy_ == 1 && settings.escape_enabled && !outgoing_) {
    // Data without a silent guard before it, or within the guard after it, means that no escape
    // was intended.
    if (caller_escape_ == 0 || caller_escape_ == 2) {
      caller_escape_ = 0;
      caller_guard_ = 0;
    } else if (caller_escape_ == 1) {
      int i = 0;
      while (i < length && bytes[i] == settings.escape_char) {
        // The first escape character restarts the guard clock that online_step counts.
        if (caller_count_++ == 0) caller_guard_ = 0;
        ++i;
      }
      if (i == length) return;
      // Not an escape after all: the held characters go back to the caller.
      std::string held(static_cast<std::size_t>(caller_count_ - i > 0 ? caller_count_ - i : 0), settings.escape_char);
      // caller_count_ already includes the i characters just read: with two held and one more here
      // it is 3, so two are rebuilt and one is copied.
      held.append(bytes, static_cast<std::size_t>(i));
      to_caller(held.data(), static_cast<int>(held.size()));
      caller_escape_ = 0;
      caller_count_ = 0;
      caller_guard_ = 0;
      bytes += i;
      length -= i;
    }
  }
  static constexpr char NC[] = "\r\nNO CARRIER\r\n";
  // The 14 bytes may be the module's message or the caller's own text. They are held for five
  // ticks: if the carrier drops, change_line_state forgets them, otherwise they are delivered.
  if (length > 13 && std::memcmp(bytes + length - 14, NC, 14) == 0) {
    length -= 14;
    pending_nc_ = 5;
  } else if (pending_nc_ > 0) {
    pending_nc_ = 0;
    // More data proves that the text was the caller's, so it goes out ahead of the new bytes to
    // keep the order.
    if (valid_port(selected_)) pipes_[static_cast<std::size_t>(selected_)]->payload_data_in(NC, 14);
  }
  to_selected(bytes, length);
}

void data_pipe::online_step() {
  if (strip_window_ > 0) --strip_window_;
  // The hang-up did not bring the carrier down in time, so only a restart of the port is left.
  if (post_hangup_ > 0 && --post_hangup_ == 0) {
    errored();
    return;
  }
  if (hangup_countdown_ > 0 && --hangup_countdown_ == 0) {
    hangup();
    post_hangup_ = 50;
  }
  if (pending_nc_ > 0 && selected_ != -1 && --pending_nc_ == 0 && valid_port(selected_))
    pipes_[static_cast<std::size_t>(selected_)]->payload_data_in("\r\nNO CARRIER\r\n", 14);
  // Applies only until the first choice of a call: a caller who has left a port stays in the menu.
  // With a timeout of 5 the default is taken once six whole seconds are counted.
  if (selected_ == -1 && settings.default_port != -1 && selections_ == 0) {
    const unsigned long start = settings.call_start.load();
    if (start != 0 && zlb::os::uptime() - start > static_cast<unsigned long>(settings.default_timeout_s))
      select_default();
  }
  // Port side: one second of silence arms the guard.
  if (selected_ != -1 && ++silence_ >= 10) {
    silence_ = 0;
    if (port_escape_ == 0) {
      port_escape_ = 1;
      port_plus_ = 0;
    } else if (port_escape_ == 1) {
      if (port_plus_ == 3)
        port_escape_ = 2;
      else
        port_plus_ = 0;
    } else if (port_escape_ == 2) {
      // The held plus goes out after a second of silence. It counts as the first of a possible new
      // sequence, since that is how the module sees it.
      modem_send("+");
      port_escape_ = 1;
      port_plus_ = 1;
    }
  }
  // Caller side.
  if (mode_copy_ == 1 && settings.escape_enabled && selected_ != -1 && !outgoing_) {
    // A guard of 2 seconds is 20 ticks.
    const bool elapsed = ++caller_guard_ >= 10 * std::max(settings.escape_guard_s, 1);
    if (elapsed) caller_guard_ = 0;
    // Three or more escape characters after the first guard; a second guard without data must
    // still pass before the port is left.
    if (caller_escape_ == 1 && caller_count_ > 2) {
      caller_escape_ = 2;
    } else if (elapsed) {
      if (caller_escape_ == 0) {
        caller_escape_ = 1;
        caller_count_ = 0;
      } else if (caller_escape_ == 1 && caller_count_ > 0) {
        // One or two characters and then silence are no escape, so they are released.
        std::string held(static_cast<std::size_t>(caller_count_), settings.escape_char);
        to_caller(held.data(), static_cast<int>(held.size()));
        caller_escape_ = 0;
        caller_count_ = 0;
      } else if (caller_escape_ == 2) {
        if (selected_ == ppp_port && ppp_) ppp_->stop(false);
        // Completes the escape: the call stays up and the caller is back at the menu.
        deselect_port();
        caller_escape_ = 0;
        caller_count_ = 0;
      }
    }
  }
}

// ---- the mux menu ----

void data_pipe::mux_prompt() {
  if (settings.mux_prompt) modem_send("\r\nZT Mux > ");
}

void data_pipe::mux_answer(std::string const& text) {
  if (settings.mux_prompt) modem_send(("\r\nZT Mux: " + text + "\r\n").c_str());
}

void data_pipe::select_default() {
  const int d = settings.default_port;
  if (d != ppp_port && !valid_port(d)) return;
  std::string held;
  // Swapped out first, because select_port clears hold_. What the caller typed before the choice
  // then reaches the port once its session has started.
  held.swap(hold_);
  select_port(d);
  to_selected(held.data(), static_cast<int>(held.size()));
}

void data_pipe::mux_input(char const* bytes, int length) {
  if (settings.mux_prompt) to_caller(bytes, length);
  if (settings.default_port != -1 && selections_ == 0) {
    const std::size_t total = hold_.size() + static_cast<std::size_t>(length);
    // With a threshold of 8, five bytes held and four arriving make 9: the default port is
    // selected and gets the five, then the four. A full hold buffer forces the same choice.
    if (total >= static_cast<std::size_t>(settings.hold_threshold) || total > hold_size) {
      select_default();
      to_selected(bytes, length);
      return;
    }
    hold_.append(bytes, static_cast<std::size_t>(length));
  }
  if (lines_.size() + static_cast<std::size_t>(length) > buffer_size) {
    lines_.clear();
    return;
  }
  for (int i = 0; i < length; ++i) {
    // Compared in capitals, so "port=2" works too. Only a return ends a line.
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(bytes[i])));
    if (c != '\r') {
      lines_.push_back(c);
      continue;
    }
    std::string line;
    line.swap(lines_);
    if (line.empty()) continue;
    std::size_t at = line.find("PORT=");
    if (at != std::string::npos && at + 5 < line.size() && std::isdigit(static_cast<unsigned char>(line[at + 5]))) {
      int n = std::atoi(line.c_str() + at + 5);
      if (n >= 1 && n <= static_cast<int>(pipes_.size())) {
        mux_answer("Connected to port " + std::to_string(n));
        // Callers count ports from 1: "PORT=3" selects index 2.
        select_port(n - 1);
        return;
      }
      mux_answer("Error: bad port: " + std::to_string(n));
      mux_prompt();
    } else if (line.size() >= 3 && line.compare(line.size() - 3, 3, "PPP") == 0) {
      mux_answer("Starting PPP...");
      select_port(ppp_port);
      return;
    } else if (line.size() >= 4 && line.compare(line.size() - 4, 4, "DONE") == 0) {
      mux_answer("Bye");
      // Two seconds leave time for the farewell to go out before DTR drops.
      hangup_countdown_ = 20;
    } else {
      mux_prompt();
    }
  }
}

void data_pipe::select_port(int n) {
  if (n == ppp_port) {
    log("selected PPP");
    selected_ = n;
    if (ppp_) ppp_->start();
  } else if (valid_port(n)) {
    log("selected port " + std::to_string(n + 1));
    // Set before the session starts, since payload_data_in refuses bytes from a port that is not
    // selected.
    selected_ = n;
    pipes_[static_cast<std::size_t>(n)]->session_start();
  } else {
    return;
  }
  hold_.clear();
  lines_.clear();
  // From now on the default port no longer takes over during this call.
  ++selections_;
}

void data_pipe::deselect_port() {
  if (selected_ == ppp_port) {
    if (ppp_) ppp_->stop(false);
    log("deselected PPP");
  } else if (valid_port(selected_)) {
    log("deselected port " + std::to_string(selected_ + 1));
    pipes_[static_cast<std::size_t>(selected_)]->session_stop();
  }
  selected_ = -1;
  // The prompt makes sense only while a caller is there; this is also called when dialling fails
  // or the line has dropped. Clearing the line keeps old bytes out of the next menu command.
  if (settings.line_state.load() == 4) {
    lines_.clear();
    mux_prompt();
  }
}

// ---- dial-out ----

void data_pipe::start_dial_out() {
  if (!dialer_ || !ppp_) return;
  // Without a stored secret there is no dial-out. The password files are rebuilt before the dialer
  // starts, so that they hold this secret by then.
  if (!ppp_->set_secret(settings, 17)) return;
  if (arena_) arena_->ppp_passwords.rebuild_files();
  diald::ppp_config config;
  config.auth = settings.auth;
  config.credentials = &ppp_->secret();
  config.unit = 6;
  config.local = settings.local;
  config.remote = settings.remote;
  dialer_->start(-1, device_.c_str(), config);
}

void data_pipe::dial_out_watch() {
  if (!dialer_) return;
  // The flag makes this a single request for each connection, though the check runs every second.
  if (dialer_->is_diald_connected_to_modem() && !dialer_holding_) {
    dialer_holding_ = true;
    host_.polling_block();
  } else if (!dialer_->is_diald_connected_to_modem()) {
    dialer_holding_ = false;
  }
  if (dialer_->get_process_state() != 4) return;
  const int link = static_cast<int>(dialer_->get_dial_state());
  // Only a change to or from link state 7 counts, which is why the last state is kept; otherwise
  // the same call would be counted again every second.
  if (link == 7 && last_link_ != 7) {
    log("online");
    ++settings.call_count;
    settings.rx_call = settings.tx_call = 0;
    settings.call_start = zlb::os::uptime();
    // Set directly and not through change_line_state, whose countdowns and DTR handling serve a
    // port that this object has opened itself.
    settings.line_state = 4;
  } else if (link != 7 && last_link_ == 7) {
    const unsigned long start = settings.call_start.load();
    const unsigned long d = start ? zlb::os::uptime() - start : 0;
    log("offline: duration " + duration_text(d) + ", tx " + std::to_string(settings.tx_call.load()) + ", rx " +
        std::to_string(settings.rx_call.load()));
    settings.online_seconds += d;
    settings.line_state = 0;
    settings.call_start = 0;
  }
  last_link_ = link;
}

}  // namespace zt::qnv::wls_3g::csd
