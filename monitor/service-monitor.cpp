// The monitor thread "mon " and the requests it serves, and the save of the
// whole configuration.
//
// Each tick the thread reports to its watch "MON"; while the service is built
// it idles, while it starts it alternates the LEDs, and once it runs it
// drives the status LED, serves the requests other threads raised (write the
// configuration, reboot after a delay, apply interface settings, reload the
// firewall), and at least every 10 s runs the periodic checks, the status log
// and every third time the temperature. Other threads never save or reboot
// from here: they set a flag, and the request mutex is held only while flags
// are copied, never while an action runs, so actions may raise new requests.
//
// A served reboot clears its request and locks out further ones until
// lockout_reboots(false). A unit without a power chip sleeps by letting the
// monitor flash the LEDs for the time and then end: the watchdog feeder sees
// the ended thread and restarts the unit.
#include "monitor/service.h"

#include "monitor/snmp/snmp-config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "monitor/flash-saver.h"
#include "monitor/shell-escape.h"
#include "monitor/utils.h"
#include "monitor/system/email-config.h"
#include "monitor/system/power-controller.h"
#include "monitor/system/reset-button-responder.h"
#include "monitor/system/security-radius-config.h"
#include "platform/root.h"
#include "zlb/log/debug-log.h"
#include "zlb/os/time.h"

namespace zt::qnv {

namespace {

constexpr const char* PREFIX = "zt::alvr";
// LED modes.
constexpr int LED_OFF = 0;
constexpr int LED_B = 2;  // on the status LED: a fault
constexpr int LED_A = 3;  // on the status LED: normal operation

constexpr unsigned long HALF_SECOND_US = 500000;
constexpr unsigned long SECOND_US = 1000000;
constexpr unsigned long FLASH_US = 50000;
// Waits for an interface event at the end of a running tick.
constexpr int EVENT_WAIT_MS = 2000;
constexpr int VPN_ERROR_WAIT_MS = 1500;
constexpr unsigned long VPN_ERROR_FAULT_US = 500000;
// The periodic pass runs when more than this many seconds have passed.
constexpr unsigned long PERIODIC_GAP_S = 9;
// The temperature is read on every third periodic pass.
constexpr int TEMPERATURE_PASSES = 2;
// Seconds of one flash of the power-chip emulation.
constexpr int EMULATION_STEP_S = 3;

constexpr const char* TIMED_REBOOT_PATH = "/tmp/timed-reboot";
constexpr const char* LAN_DEVICE = "eth0";
constexpr const char* BRIDGE_DEVICE = "br0";

}  // namespace

void service::monitor() {
  monitor_started_.store(true);
  tick_state t;
  try {
    while (!stopping_.load()) {
      int countdown = power_chip_countdown_.load();
      if (countdown != 0 && !power_chip_emulation(countdown)) break;
      ++t.tick;
      reset_switch_read();
      monitor_watch_.toggle();
      switch (state_.load()) {
        case starting:
          // The two LEDs alternate while the service starts.
          set_leds(LED_B, LED_OFF);
          if (!pause(HALF_SECOND_US)) break;
          set_leds(LED_OFF, LED_B);
          pause(HALF_SECOND_US);
          break;
        case running:
          running_tick(t);
          break;
        default:
          pause(HALF_SECOND_US);
          break;
      }
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::cout << PREFIX << "::monitor: UHE." << std::endl;
  }
  std::cout << PREFIX << "::monitor: finished." << std::endl;
}

void service::running_tick(tick_state& t) {
  alarm_handlers();
  // A power-down under way blinks the status LED.
  if (arena_.power != nullptr && arena_.power->power_down())
    set_status_led(t.tick % 2 != 0 ? LED_A : LED_OFF);
  else
    set_status_led(datastore_.post_result.load() == 1 ? LED_A : LED_B);
  high_priority_checks();
  interface_events();
  arena_.services.vrrpd().Check();

  unsigned long now = zlb::os::uptime();
  if (!t.periodic_done || now - t.last_periodic > PERIODIC_GAP_S) {
    t.periodic_done = true;
    t.last_periodic = now;
    setup_lan_bridge();
    arena_.interfaces.check();
    arena_.services.check();
    arena_.serial.check();
    arena_.certificates.Check();
    if (arena_.power != nullptr) arena_.power->check();
    if (arena_.ipsec != nullptr) arena_.ipsec->Check(monitor_watch_);
    if (arena_.pptp_l2tp != nullptr) arena_.pptp_l2tp->check();
    if (status_logging(t.last_status_log)) t.last_status_log = now;
    if (++t.temperature_passes > TEMPERATURE_PASSES) {
      read_temperature();
      t.temperature_passes = 0;
    }
  }

  // An interface event (the registry's wake-up) ends the wait early.
  if (stopping_.load()) return;
  if (datastore_.vpn_error.load()) {
    if (arena_.interfaces.check_signaler(VPN_ERROR_WAIT_MS) == 1) return;
    set_status_led(LED_B);
    pause(VPN_ERROR_FAULT_US);
  } else {
    arena_.interfaces.check_signaler(EVENT_WAIT_MS);
  }
}

void service::alarm_handlers() {
  // Set while the SSL VPN, IPsec or PPTP/L2TP manager reports an error (2).
  datastore_.vpn_error.store((arena_.ssl_vpn != nullptr && arena_.ssl_vpn->errored() == 2) ||
                             (arena_.pptp_l2tp != nullptr && arena_.pptp_l2tp->errored() == 2));
}

void service::high_priority_checks() {
  bool write = false;
  {
    zlb::os::mutex_guard g(request_mutex_);
    write = write_request_;
    write_request_ = false;
  }
  if (write) write_config();

  bool reboot = false;
  unsigned delay = 0;
  {
    zlb::os::mutex_guard g(request_mutex_);
    // The request is taken as it is served: a served request never comes
    // back when the lock-out is lifted.
    if (!reboot_lockout_ && datastore_.reboot_requested.exchange(false)) {
      delay = datastore_.reboot_delay.exchange(0);
      reboot_lockout_ = true;
      reboot = true;
    }
  }
  if (reboot) {
    std::cout << "MONITOR: preparing to reboot, shutdown for " << delay << " seconds" << std::endl;
    power::reboot_now(arena_, delay);
  }

  bool apply = false;
  {
    zlb::os::mutex_guard g(request_mutex_);
    apply = interface_apply_;
    interface_apply_ = false;
  }
  if (apply) arena_.interfaces.set_configuration(false);
  bool gre_changed = false;
  {
    zlb::os::mutex_guard g(request_mutex_);
    gre_changed = arena_.gre.ConfigChanged();
  }
  if (gre_changed) arena_.gre.Reload();
}

void service::interface_events() {
  bool reload = false;
  {
    zlb::os::mutex_guard g(request_mutex_);
    reload = firewall_reload_;
    firewall_reload_ = false;
  }
  std::list<interface::event_record> events;
  arena_.interfaces.pop_events(events);
  // With a reload or queued interface events the firewall rules and then
  // the routes run again.
  if (reload || !events.empty()) {
    arena_.firewall.execute_firewall_rules();
    arena_.router.execute_routes();
  }
  // Each event goes to the services, then the IPsec and cellular PPP
  // managers, once they exist.
  for (auto& e : events) {
    arena_.services.interface_event(*e.iface, e.events);
    if (arena_.ipsec != nullptr) arena_.ipsec->interface_event(*e.iface, e.events);
    if (arena_.wls != nullptr) arena_.wls->interface_event(*e.iface, e.events);
  }
}

void service::reset_switch_read() {
  zthw::Modems::QNV* product = arena_.board_support.get();
  const bool pressed = product != nullptr && product->ReadConfigResetSwitch();
  if (pressed == reset_button_pressed_.load()) return;
  reset_button_pressed_.store(pressed);
  if (pressed) reset_button_responder::selected(arena_);
}

bool service::power_chip_emulation(int remaining) {
  int t = remaining;
  for (;;) {
    if (t <= 0) return false;
    // One short flash every 3 s, reporting to the watch every second.
    monitor_watch_.toggle();
    set_leds(LED_B, LED_OFF);
    if (!pause(FLASH_US)) return false;
    set_leds(LED_OFF, LED_OFF);
    if (!pause(SECOND_US - FLASH_US)) return false;
    monitor_watch_.toggle();
    if (!pause(SECOND_US)) return false;
    monitor_watch_.toggle();
    if (!pause(SECOND_US)) return false;
    t -= EMULATION_STEP_S;
    int stored = power_chip_countdown_.load();
    if (stored == 0) return t > 0;
    if (t > stored) t = stored;
  }
}

bool service::pause(unsigned long us) {
  if (stopping_.load()) return false;
  monitor_wake_.wait(us, nullptr);
  return !stopping_.load();
}

void service::set_leds(int status, int signal) {
  if (auto* leds = links.leds.load()) {
    leds->set_signal(signal);
    leds->set_status(status);
  }
}

void service::set_status_led(int mode) {
  if (auto* leds = links.leds.load()) leds->set_status(mode);
}

void service::request_write_config() {
  zlb::os::mutex_guard g(request_mutex_);
  write_request_ = true;
}

void service::request_interface_config_set() {
  zlb::os::mutex_guard g(request_mutex_);
  interface_apply_ = true;
}

void service::request_firewall_reload() {
  zlb::os::mutex_guard g(request_mutex_);
  firewall_reload_ = true;
}

bool service::lockout_reboots(bool locked_out) {
  zlb::os::mutex_guard g(request_mutex_);
  if (!locked_out) {
    reboot_lockout_ = false;
    timed_reboot_setup(false);
    return true;
  }
  if (datastore_.reboot_requested.load()) return false;
  reboot_lockout_ = true;
  timed_reboot_setup(true);
  return true;
}

void service::timed_reboot_setup(bool locked_out) {
  // Read by the outside timed-reboot program, terminating zero included.
  std::string text = locked_out ? "0" : std::to_string(datastore_.timed_reboot.load());
  write_unit_file(TIMED_REBOOT_PATH, text.c_str(), text.size() + 1, 0700);
}

int service::bridge_to_lan(char const* name, bool add) {
  if (name == nullptr) return 0;
  zlb::os::mutex_guard g(request_mutex_);
  auto it = std::find(bridge_list_.begin(), bridge_list_.end(), name);
  if (add) {
    if (it != bridge_list_.end()) return 0;
    bridge_list_.push_back(name);
  } else {
    if (it == bridge_list_.end()) return 0;
    bridge_list_.erase(it);
  }
  bridge_changed_ = true;
  return 1;
}

void service::setup_lan_bridge() {
  std::vector<std::string> names;
  {
    zlb::os::mutex_guard g(request_mutex_);
    if (!bridge_changed_) return;
    bridge_changed_ = false;
    names = bridge_list_;
  }
  interface::manager& registry = arena_.interfaces;
  std::string device;
  {
    zlb::os::mutex_guard g(registry.get_lock());
    interface::data* lan = registry.find_interface(interface::IFACE_LAN);
    device = lan != nullptr ? lan->device : LAN_DEVICE;
  }
  auto run = [this](const std::string& command) { second_runner_.start(command.c_str(), 0, false); };
  const std::string lan = LAN_DEVICE;
  const std::string bridge = BRIDGE_DEVICE;
  if (!names.empty()) {
    run("ifconfig " + bridge + " down");
    run("brctl delbr " + bridge);
    run("brctl addbr " + bridge);
    run("brctl setfd " + bridge + " 0");
    run("brctl addif " + bridge + " " + lan);
    run("ifconfig " + lan + " 0.0.0.0 promisc up");
    for (const auto& name : names) {
      // Names come from other managers: each stays one word.
      std::string word = EscapeShellCharacters(name);
      run("brctl addif " + bridge + " " + word);
      run("ifconfig " + word + " 0.0.0.0 promisc up");
    }
    device = bridge;
  } else if (device == bridge) {
    run("ifconfig " + bridge + " down");
    run("ifconfig " + lan + " down");
    run("brctl delbr " + bridge);
    run("ifconfig " + lan + " 0.0.0.0 -promisc up");
    run("ifconfig " + lan + " down");
    device = lan;
  } else {
    return;
  }
  {
    zlb::os::mutex_guard g(registry.get_lock());
    if (interface::data* lan = registry.find_interface(interface::IFACE_LAN)) lan->device = device;
  }
  {
    zlb::os::mutex_guard g(request_mutex_);
    interface_apply_ = true;
  }
  registry.wake_signaler();
}

bool service::write_config() {
  if (log::enabled(log::sys)) log::writer << "SYS: writing config" << std::endl;
  zlb::os::mutex_guard saving(write_mutex_);
  // After an import or a reset the store and the flash hold the configuration
  // for the next start; saving the running settings now would put them back.
  const bool replaced = datastore_.config_replaced.load();
  if (!replaced) {
    // Every manager's settings into the store, in this order as they are
    // built: interfaces (then the interface-apply request), cellular, serial,
    // DNP3, RADIUS, GPIO, power, SSL VPN, PPTP/L2TP, services, e-mail, the
    // datastore, IPsec, router, firewall, time, GRE, SNMP.
    arena_.interfaces.finalise();
    {
      zlb::os::mutex_guard g(request_mutex_);
      interface_apply_ = true;
    }
    if (arena_.wls != nullptr) arena_.wls->finalise();
    arena_.serial.finalise();
    arena_.dnp3.finalise();
    security::config::WriteConfigurationToAgent(arena_.store, arena_.radius);
    if (arena_.gpio != nullptr) arena_.gpio->finalise();
    if (arena_.power != nullptr) arena_.power->finalise();
    if (arena_.ssl_vpn != nullptr) arena_.ssl_vpn->finalise();
    if (arena_.pptp_l2tp != nullptr) arena_.pptp_l2tp->finalise();
    arena_.services.finalise();
    email::config::WriteConfigurationToAgent(arena_.store, arena_.email);
    datastore_.finalise();
    if (arena_.ipsec != nullptr) arena_.ipsec->Finalise();
    arena_.router.finalise();
    arena_.firewall.finalise();
    arena_.time.Finalise();
    arena_.gre.Finalise();
    snmp::config::WriteConfigurationToAgent(arena_.store, arena_.snmp);
  } else {
    std::cout << "MONITOR: configuration replaced, not saved until restart" << std::endl;
  }
  non_volatile_log_setup();
  bool written = false;
  if (!replaced) {
    written = arena_.store.write(std::cout, false, false);
    if (!written) std::cout << "SYS: configuration not saved" << std::endl;
    flatfs::save(first_runner_);
  }
  hostname_handler();
  timed_reboot_setup(false);
  arena_.interfaces.dns_event();
  return written;
}

}  // namespace zt::qnv
