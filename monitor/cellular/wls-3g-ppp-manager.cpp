// The packet-data link's owner and the unit's side of its session.
#include "monitor/cellular/wls-3g-ppp-manager.h"

#include <cxxabi.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "monitor/arena.h"
#include "monitor/cellular/at-parser.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/service.h"
#include "monitor/shell-escape.h"
#include "monitor/utils.h"
#include "zlb/log/debug-log.h"
#include "zlb/log/report.h"
#include "zlb/os/error.h"
#include "zlb/os/time.h"

namespace zt::qnv::wls_3g::ppp {

namespace {

// Runs the cellular packet-data link from one thread that makes a pass over the session's state
// machine at least about every two seconds, or sooner when woken. Starting, stopping and interface
// state changes reach that thread by signalling it, while settings and VRRP events leave their
// result in shared atomics. When a link is to be built, the current SIM's profile becomes pppd's
// files, a direct HSO configuration or a dialer start. The environment methods at the end answer
// questions about the module, SIM, interface and processes by asking their owners.
constexpr unsigned long PASS_WAIT_US = 2000000;
// The poll interval of stop, which is counted in STOP_POLLS rounds.
constexpr unsigned long STOP_POLL_US = 2000000;

using hub_t = ::zt::qnv::events::EventHub;

// For these types the session is configured through hso_ and the interface takes the HSO name
// instead of "ppp0".
bool hso_module(int type) { return type == 5 || type == 7 || type == 10; }
bool on_demand_module(int type) { return type == 3 || type == 4; }

}  // namespace

int ConnectLinkCallback::Run() {
  // The mode is stored before changed, so a thread that sees the flag set also finds the new mode.
  // configured_mode is left alone, so the link goes on following VRRP.
  data_->effective_mode = link_always_on;
  data_->changed = true;
  return 1;
}

int DisconnectLinkCallback::Run() {
  data_->effective_mode = link_disabled;
  data_->changed = true;
  return 1;
}

manager::manager(::zt::qnv::arena& a, ::zt::qnv::wls_3g::manager& owner)
    : arena_(a),
      owner_(owner),
      dialer_(a, "WLS-3G"),
      iface_(a.interfaces.register_interface(interface::IFACE_WLS, "WLS", "ppp0", interface::CLASS_WAN, false)),
      settings_(a.store, a.board_support.get()),
      tester_(a, settings_.debug, "WLS", "ppp-rpoll", iface_, 2) {
  if (iface_ != nullptr) {
    iface_->use_dns = true;
    dialer_.register_interface(*iface_);
  }
  a.serial.get_controller().get_core().insert_client(dialer_);
  in_loop_ = true;
  // The secret is registered before the thread exists; from then on its contents are changed under
  // the password handler's lock.
  a.ppp_passwords.register_entry(&secret_);
  // The thread is started once the dialer and the secret are in place, because its first pass may
  // need both.
  thread_.insert(THREAD_NAME, *this, &manager::daemon_manager, THREAD_PRIORITY, THREAD_STACK, 0);
  watch_.enable();
}

// quit_ is set before the signal, so the woken thread finds it and leaves its loop. The signal is
// repeated on each round in case the thread went back to waiting, and the wait ends after 1000
// rounds of 10 ms, about ten seconds, even if the thread has not gone.
void manager::shutdown() {
  quit_.store(true);
  machine_.stop();
  wake_.signal();
  // Real time: a test's clock may not move while the thread ends.
  for (int i = 0; i < 1000 && !zlb::os::thread_erased(thread_, 0, 1); ++i) {
    wake_.signal();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

manager::~manager() {
  // The thread is ended first because it uses the objects that are taken apart below.
  shutdown();
  // The callbacks are registered only while the link follows VRRP; the hub must not keep them once
  // this object is gone.
  if (hub_registered_) {
    arena_.event_hub.UnregisterActionOnEvent(hub_t::VrrpActive, hub_t::ConnectLink);
    arena_.event_hub.UnregisterActionOnEvent(hub_t::VrrpInactive, hub_t::DisconnectLink);
  }
  hso_.Stop(true);
  if (in_loop_) arena_.serial.get_controller().get_core().remove_client(dialer_);
  // The secrets handler may outlive this manager: it must not keep the
  // secret's address.
  zt::qnv::ppp::password_handler::deregister_entry(&secret_);
}

void manager::set_module_type(int type, std::string const& label) {
  module_type_ = type;
  label_ = label;
  hso_flag_ = hso_module(type);
  on_demand_allowed_ = on_demand_module(type);
  machine_.set_hso(hso_flag_);
  machine_.set_label(label);
  if (iface_ != nullptr) {
    // Other threads may read the interface, so its name changes under its lock.
    zlb::os::mutex_guard g(iface_->lock);
    iface_->device = hso_flag_ ? HSOPacketSession::INTERFACE : "ppp0";
  }
}

void manager::import() { settings_.import(); }

void manager::update(bool second_pass) {
  settings_.update(label_, second_pass, module_type_, tester_);
  // Reading the records only fills in the modes; passing the configured one through here also sets
  // up or removes the VRRP callbacks and adjusts the effective mode.
  ConnectionMode(static_cast<link_connection_mode>(settings_.configured_mode.load()));
}

void manager::finalise() {
  settings_.finalise(tester_);
  if (!on_demand_allowed_ && settings_.configured_mode == link_on_demand) {
    settings_.configured_mode = link_always_on;
    if (settings_.effective_mode == link_on_demand) settings_.effective_mode = link_always_on;
  }
  build_up_command();
  machine_.settings_saved();
}

// The configured mode is what was asked for, the effective mode what the link does now. They
// differ chiefly when following VRRP, where the callbacks switch the effective mode between always
// on and disabled.
void manager::ConnectionMode(link_connection_mode mode) {
  settings_.configured_mode = mode;
  auto& hub = arena_.event_hub;
  if (mode == link_follow_vrrp) {
    hub.RegisterActionOnEvent(hub_t::VrrpActive, hub_t::ConnectLink, connect_callback_);
    hub.RegisterActionOnEvent(hub_t::VrrpInactive, hub_t::DisconnectLink, disconnect_callback_);
    hub_registered_ = true;
    // The effective mode is set from the present VRRP status at once, rather than waiting for the
    // next event.
    settings_.effective_mode = arena_.services.vrrpd().Status() == 3 ? link_always_on : link_disabled;
    settings_.changed = true;
    return;
  }
  hub.UnregisterActionOnEvent(hub_t::VrrpActive, hub_t::ConnectLink);
  hub.UnregisterActionOnEvent(hub_t::VrrpInactive, hub_t::DisconnectLink);
  hub_registered_ = false;
  // On demand leaves the effective mode as it was, so after an update it is the one read from "e".
  if (mode == link_disabled || mode == link_always_on) settings_.effective_mode = mode;
}

void manager::start(std::string const& device, bool reset) {
  // A module without on-demand support runs always on instead. Both modes are tested separately
  // because either may hold on-demand alone.
  if (!on_demand_allowed_) {
    if (settings_.configured_mode == link_on_demand) settings_.configured_mode = link_always_on;
    if (settings_.effective_mode == link_on_demand) settings_.effective_mode = link_always_on;
  }
  {
    // The device is stored before the machine is started and the thread woken, so the pass that
    // builds the files finds the new one.
    zlb::os::mutex_guard g(device_lock_);
    device_ = device;
  }
  machine_.start(reset);
  wake_.signal();
}

// Without wait, the result says whether the session is already below state_initialising. With
// wait, the state is polled every two seconds, and true is returned once it falls below that or
// the STOP_POLLS rounds run out.
bool manager::stop(bool wait) {
  machine_.stop();
  wake_.signal();
  if (!wait) return settings_.state < state_initialising;
  for (int i = 0; i < STOP_POLLS && settings_.state >= state_initialising; ++i) zlb::os::delay(STOP_POLL_US);
  return true;
}

bool manager::connected() const {
  // The state is copied once, so both comparisons see the same value even if another thread
  // changes it in between.
  int s = settings_.state;
  return s == state_connected || s == state_demand_connected;
}

std::string manager::get_ip_string() const {
  if (!connected() || iface_ == nullptr) return std::string();
  zlb::os::mutex_guard g(iface_->lock);
  return iface_->current_address.get_address_str();
}

void manager::get_ip_string(std::string& out) const {
  // Nothing is appended while the link is down, so a caller's text gains no empty brackets.
  if (!connected()) return;
  out += " (" + get_ip_string() + ")";
}

void manager::interface_event(interface::data& d, unsigned long events) {
  // Only state events of this manager's own interface matter; waking the thread lets it react
  // without waiting out the two seconds.
  if (&d == iface_ && (events & interface::event_record::EVENT_STATE) != 0) wake_.signal();
}

void manager::WorkAroundATParserBeingUnresponsive(bool on) {
  machine_.set_at_pause(on);
  hso_.SetATPause(on);
}

void manager::daemon_manager() {
  try {
    while (!quit_.load()) {
      watch_.toggle();
      machine_.pass();
      // Checked again after the pass so that a stop request made during it does not cost another
      // wait.
      if (quit_.load()) break;
      wake_.wait(PASS_WAIT_US, nullptr);
    }
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds the stack with this exception in glibc, which aborts the process
    // if it is swallowed, so it must be passed on before the catch-all sees it.
    throw;
  } catch (...) {
    // Any other exception ends the loop and with it the thread; no further passes are made.
    std::cout << "zt::alvr" << "::wls_3g::ppp: daemon UHE." << std::endl;
    std::cout << "zt::alvr" << "::wls_3g::ppp:: daemon exited." << std::endl;
  }
}

bool manager::build_config_files() {
  int sim = env_.current_sim();
  if (sim < 0) return ZT_ASSERT(false);
  // The profile lock is held to the end, because p points into the list and its texts are read
  // while the files are written.
  zlb::os::mutex_guard g(settings_.profiles.lock());
  profile* p = settings_.profiles.GetSimProfile(sim);
  if (p == nullptr) return false;
  // The HSO session takes the profile directly, so neither pppd's files nor the secret are
  // touched.
  if (hso_flag_) return hso_.Configure(p->apn.peek(), p->auth, p->user.peek(), p->pass.peek());
  link_files link;
  link.label = label_;
  link.module_type = module_type_;
  link.debug = settings_.debug;
  link.effective_mode = settings_.effective_mode;
  {
    zlb::os::mutex_guard d(device_lock_);
    link.device = device_;
  }
  bool ok = false;
  {
    // write_ppp_files fills secret_, which the password handler also knows, so the handler's lock
    // covers the call. It is released again before rebuild_files.
    zlb::os::mutex_guard s(arena_.ppp_passwords.lock);
    ok = write_ppp_files(*p, link, secret_);
  }
  if (ok) arena_.ppp_passwords.rebuild_files();
  return ok;
}

bool manager::build_up_command() { return write_up_command(label_); }

// Hands the link to the dialer. It relies on the scripts, options file and secret that
// build_config_files makes, and names them by the same paths.
void manager::start_on_demand() {
  int sim = env_.current_sim();
  if (sim < 0) {
    ZT_ASSERT(false);
    return;
  }
  zlb::os::mutex_guard g(settings_.profiles.lock());
  profile* p = settings_.profiles.GetSimProfile(sim);
  if (p == nullptr) return;
  diald::ppp_config c;
  c.auth = p->auth;
  // The dialer gets the address of the member, not a copy, so the entry must stay in place while
  // the dialer uses it.
  c.credentials = &secret_;
  c.unit = 0;
  interface::parse_dotted("10.255.255.253", c.local);
  interface::parse_dotted("10.255.255.254", c.remote);
  c.connect = "/bin/sh /tmp/config/ppp-connect";
  c.disconnect = "/bin/sh /tmp/config/ppp-hangup";
  c.options_file = "/tmp/config/options.3g";
  {
    zlb::os::mutex_guard d(dialer_.get_lock());
    dialer_.settings.idle_minutes = static_cast<int>(settings_.on_demand_idle);
    dialer_.settings.redial_seconds = static_cast<int>(settings_.on_demand_redial);
    dialer_.settings.mode = diald::MODE_DEMAND;
  }
  std::string device;
  {
    // The device name is copied so that its lock is not held while the dialer starts.
    zlb::os::mutex_guard d(device_lock_);
    device = device_;
  }
  dialer_.start(-1, device.c_str(), c);
}

// --- the unit's side

bool manager::unit_environment::module_healthy() { return m_.owner_.module_healthy(); }
int manager::unit_environment::sim_state() { return m_.owner_.sim_state(); }
bool manager::unit_environment::validate_rssi() { return m_.owner_.validate_rssi(); }
bool manager::unit_environment::is_packet_registered() { return m_.owner_.is_packet_registered(); }
void manager::unit_environment::ppp_control_csd(bool on) { m_.owner_.ppp_control_csd(on); }
void manager::unit_environment::rotate_sim() { m_.owner_.rotate_sim(false); }
void manager::unit_environment::recheck_events() { m_.owner_.recheck_events(); }
int manager::unit_environment::csd_line_state() { return m_.owner_.csd_line_state(); }
int manager::unit_environment::current_sim() { return m_.owner_.current_sim_index(); }

bool manager::unit_environment::polling_block() {
  at_parser* p = m_.parser_.load();
  // With no parser set, the module counts as blocked for polling. The pointer is loaded once, so
  // the test and the call use the same parser.
  return p == nullptr || p->polling_block();
}

void manager::unit_environment::request_reboot() { m_.arena_.owner.get_datastore().request_reboot(0); }

bool manager::unit_environment::link_up() { return m_.iface_ != nullptr && m_.iface_->link_up.load() == 1; }

std::string manager::unit_environment::address() {
  if (m_.iface_ == nullptr) return std::string();
  zlb::os::mutex_guard g(m_.iface_->lock);
  return m_.iface_->current_address.get_address_str();
}

void manager::unit_environment::dns_changed(bool wake) {
  // The resolver file is the running link's; after a teardown it is stale.
  if (link_up()) ::zt::qnv::ppp::update_dns(m_.iface_);
  m_.arena_.interfaces.dns_event();
  if (wake) m_.arena_.interfaces.wake_signaler();
}

void manager::unit_environment::run(std::string const& command) {
  m_.launcher_.start(command.c_str(), 0, false);
}

bool manager::unit_environment::process_running(std::string const& command) {
  return check_process(command.c_str()) != 0;
}

void manager::unit_environment::kill(std::string const& command, bool wait, bool verbose) {
  // A prefix only for the logged kills of the teardown.
  kill_process(command.c_str(), wait, verbose ? "/ PKT" : nullptr, verbose);
}

void manager::unit_environment::start_ping(std::vector<std::string> const& argv) {
  // Every argument one shell word: the host reaches ping as it stands.
  std::string line;
  try {
    // A refused argument throws out of the loop before anything is launched, so no partial command
    // runs; the refusal is logged instead. The words ping, -c, 1 and a host are joined by single
    // spaces.
    for (auto const& a : argv) line += (line.empty() ? "" : " ") + EscapeShellCharacters(a);
  } catch (zlb::os::error const&) {
    log(m_.label_ + " / PKT: ping host refused.");
    return;
  }
  // The trailing & puts the ping in the shell's background, so the launched shell does not wait
  // for it.
  m_.launcher_.start((line + " &").c_str(), 0, false);
}

bool manager::unit_environment::demand_online() {
  // Both must hold: the dialer process is monitoring and its line is up. An idle dialer waiting
  // for traffic is not online.
  return m_.dialer_.get_process_state() == diald::PROCESS_MONITORING &&
         m_.dialer_.get_dial_state() == diald::STATE_UP;
}

// Waits in one second steps, so a shutdown is noticed within about a second, and toggles watch_ on
// each step because the daemon loop cannot do so while it is held here.
void manager::unit_environment::pause(unsigned seconds) {
  for (unsigned i = 0; i < seconds && !m_.quit_.load(); ++i) {
    zlb::os::delay(1000000);
    m_.watch_.toggle();
  }
}

void manager::unit_environment::log(std::string const& text) { std::cout << text << std::endl; }

void manager::unit_environment::debug(std::string const& text) {
  // The text is built by the caller either way; only its output depends on the cellular_ppp log
  // being enabled.
  if (::zt::qnv::log::enabled(::zt::qnv::log::cellular_ppp)) ::zt::qnv::log::writer << text << std::endl;
}

}  // namespace zt::qnv::wls_3g::ppp
