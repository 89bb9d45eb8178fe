// The packet-data session's states and their supervision.
#include "monitor/cellular/wls-3g-ppp.h"

#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::wls_3g::ppp {

// Indexed by the state number, so the order must follow `states` in the header: 3 and 4 both read
// "Connecting", 5 and 9 both "Connected".
char const* const short_states[12] = {"Idle",       "Disabled",   "Init'ing",  "Connecting",
                                      "Connecting", "Connected",  "Init'ing",  "Init'ing",
                                      "Waiting",    "Connected",  "Restarting", "CSD fallback"};
char const* const short_errors[6] = {"Init'ing", "RF fail", "Config err", "SIM absent", "SIM PIN err", "No net reg"};
char const* const error_strings[6] = {"none",       "module fault",  "config error",
                                      "SIM absent", "SIM PIN error", "network registration"};
// Indexed by the number `sim_state()` returns, not by an error code; `short_state` checks the
// range first.
char const* const short_pin_errors[7] = {"SIM absent",     "SIM ready",       "SIM PIN needed", "SIM ready",
                                         "SIM PUK needed", "SIM PIN2 needed", "SIM PUK2 needed"};

namespace {

// The first sight of an error sets the repeat count to 0, so the log line comes on the ninth pass
// in a row with that error, and only once.
constexpr int ERROR_LOG_REPEATS = 8;
constexpr int POLLER_WAITS = 9;
// With pauses of 2 s, a teardown waits at most 25 * 2 = 50 s for the programs to go.
constexpr int TEARDOWN_TRIES = 25;
constexpr unsigned TEARDOWN_PAUSE_S = 2;
constexpr int PING_COUNT = 10;

// These values index `short_errors` and `error_strings`, so a new one needs an entry in both
// tables and a wider range check in `short_state`.
enum errors : int { no_error = 0, module_fault = 1, config_error = 2, sim_absent = 3, sim_pin = 4, no_signal = 5 };

}  // namespace

WlsCommon::PPPSnmpState snmp_state_of(WlsCommon::PPPStates state) {
  switch (state) {
    case state_initialising: return 1;
    case state_starting:
    case state_waiting: return 3;
    case state_connected:
    case state_demand_connected: return 4;
    case state_demand_start:
    case state_demand_started:
    case state_demand_waiting: return 2;
    case state_csd_fallback: return 5;
    default: return 0;
  }
}

session_machine::session_machine(environment& env, data& settings)
    : env_(env), settings_(settings), attempt_start_(zlb::os::uptime()) {}

unsigned long session_machine::now() const { return zlb::os::uptime(); }

void session_machine::start(bool reset) {
  go(state_disabled);
  running_ = true;
  // Without `reset` the failure count and a pending fallback survive a stop and start, and
  // `step_disabled` then goes back to the CSD line instead of trying packet mode.
  if (reset) {
    failure_count_ = 0;
    fallback_start_ = 0;
    env_.hso_reset_bad_attempts();
  }
}

// State and error are each read once, so the value that is checked is the value used as index. An
// error replaces the state's text only while initialising: state 2 with error 4 and SIM state 4
// gives "SIM PUK needed".
char const* session_machine::short_state() const {
  int s = settings_.state.load();
  int e = settings_.error_code.load();
  if (s == state_initialising && e != no_error) {
    if (e == sim_pin) {
      int sim = env_.sim_state();
      return sim >= 0 && sim < 7 ? short_pin_errors[sim] : short_errors[e];
    }
    if (e > 0 && e < 6) return short_errors[e];
  }
  return s >= 0 && s < 12 ? short_states[s] : short_states[state_disabled];
}

int session_machine::errored() const {
  if (settings_.effective_mode == link_disabled) return 0;
  return settings_.error_flag.load() ? 2 : 1;
}

// Gives 0 for a disabled link, 1 for a connected one and 2 for an enabled link that is not
// connected.
int session_machine::DataLinkLayerStatus() const {
  if (settings_.effective_mode == link_disabled) return 0;
  int s = settings_.state.load();
  return s == state_connected || s == state_demand_connected ? 1 : 2;
}

void session_machine::status_logging(std::ostream& out) {
  int s = settings_.state.load();
  out << "STATUS: " << label_ << " / PKT: " << " state " << short_state() << " (" << s << ")";
  if (s == state_connected || s == state_demand_connected)
    out << ", IP " << env_.address() << ", uptime " << zlb::os::elapsed(settings_.connect_time.load());
  out << std::endl;
}

// The common steps come second and may override the state the step has just chosen; the step of
// the resulting state runs on the next pass.
void session_machine::pass() {
  step();
  common_steps();
}

void session_machine::step() {
  data& d = settings_;
  if (d.state > state_csd_fallback || d.state < 0) go(state_disabled);
  switch (d.state.load()) {
    case state_idle: phase_ = phase_none; break;

    case state_disabled: step_disabled(); break;

    case state_initialising: step_initialising(); break;

    case state_starting:
      // Holding the attempt's start at the present keeps paused time out of the connect timeout.
      if (at_pause_) {
        attempt_start_ = now();
        break;
      }
      // A refusal by the AT driver holds the start back for nine passes; on the tenth the
      // connection is started regardless. The count is zeroed when `step_initialising` enters this
      // state.
      if (!env_.polling_block() && ++poller_waits_ <= POLLER_WAITS) break;
      if (hso_)
        env_.hso_start();
      else
        env_.run(std::string(PPPD_COMMAND) + " & ");
      go(state_waiting);
      break;

    case state_waiting: {
      bool up = env_.link_up() && (!hso_ || env_.hso_state() == HSOPacketSession::connected);
      if (up) {
        go(state_connected);
        d.connect_time = now();
        d.connections += 1;
        env_.dns_changed(true);
        if (!hso_) env_.run("ifconfig " + std::string("ppp0") + " txqueuelen 25");
        env_.recheck_events();
        env_.debug(label_ + ": PKT: connected: " + env_.address());
      } else if (hso_) {
        // An hso session that has fallen back to idle or is stopping will not come up, so it is
        // torn down early. `rearm_` stays as it is, so the attempt clock can run on into the next
        // try. The pppd path has no such exit and relies on the connect timeout.
        int h = env_.hso_state();
        if (h == HSOPacketSession::idle || h == HSOPacketSession::stop_requested) go(state_restarting);
      }
      break;
    }

    case state_connected: step_connected(); break;

    case state_demand_start:
      if (at_pause_) {
        attempt_start_ = now();
        break;
      }
      env_.demand_start();
      go(state_demand_started);
      break;

    case state_demand_started: go(state_demand_waiting); break;

    case state_demand_waiting:
      // Waiting for demand is a normal condition of this mode, so it is not reported as an error.
      d.error_flag = false;
      if (env_.demand_online()) {
        go(state_demand_connected);
        d.connect_time = now();
        d.connections += 1;
        env_.tester_start();
        env_.dns_changed(false);
        env_.run("ifconfig " + std::string("ppp0") + " txqueuelen 25");
        env_.recheck_events();
      }
      break;

    case state_demand_connected:
      d.error_flag = false;
      if (!env_.tester_poll_timed_out() && env_.demand_online()) {
        rearm_ = true;
        break;
      }
      // A lost demand link returns to waiting without a teardown. Its time is added here and
      // `connect_time` cleared, so `step_restarting` cannot count it a second time.
      go(state_demand_waiting);
      d.accumulated_time += zlb::os::elapsed(d.connect_time.load());
      d.connect_time = 0;
      break;

    case state_restarting: step_restarting(); break;

    case state_csd_fallback:
      if (zlb::os::elapsed(fallback_start_) <= static_cast<unsigned long>(d.csd_fallback_minutes) * 60 ||
          env_.csd_line_state() != 0)
        break;
      // Must be cleared before state 1 is entered, or `step_disabled` would send the session
      // straight back here. With 30 fallback minutes this point is reached after more than 1800 s,
      // and only when the CSD line state is 0.
      fallback_start_ = 0;
      // The module restart that `CheckEstablishment` put off is made now, when the CSD line is no
      // longer needed.
      if (rf_scheduled_) {
        env_.log(pkt("reverting to packet mode - restarting RF module."));
        rf_scheduled_ = false;
        env_.rotate_sim();
        env_.pause(TEARDOWN_PAUSE_S);
      } else {
        env_.log(pkt("reverting to packet mode."));
      }
      rearm_ = true;
      go(state_disabled);
      break;

    default: break;
  }
}

// The link down: the earlier session's programs ended once, then the next
// start made, or the fallback to the circuit-switched line.
void session_machine::step_disabled() {
  data& d = settings_;
  // Done even when the session is stopped, but once per stay: the flag is cleared only on leaving
  // for initialisation, after which programs may be started again.
  if (!kill_done_) {
    env_.kill(PPPD_COMMAND, true, false);
    env_.hso_stop(true);
    env_.kill(DIALD_COMMAND, true, false);
    kill_done_ = true;
  }
  if (!running_) return;
  if (d.effective_mode == link_disabled) {
    phase_ = phase_none;
    d.error_flag = false;
    fallback_start_ = 0;
    return;
  }
  // Set by `CheckEstablishment` some passes earlier; it takes effect only here, once the teardown
  // has led back to state 1.
  if (fallback_start_ != 0) {
    phase_ = phase_csd;
    env_.ppp_control_csd(true);
    go(state_csd_fallback);
    return;
  }
  phase_ = phase_initialising;
  env_.ppp_control_csd(false);
  d.error_flag = true;
  // Without `rearm_` the old start time is kept, so a string of quick hso failures adds up to one
  // attempt and still reaches the timeout.
  if (rearm_) attempt_start_ = now();
  rearm_ = false;
  last_error_ = 0;
  kill_done_ = false;
  error_repeats_ = 0;
  go(state_initialising);
}

// The module, the files, the SIM and the signal checked before a
// connection is started; the error of the first that fails kept.
void session_machine::step_initialising() {
  data& d = settings_;
  int error = no_error;
  bool hold = false;
  if (!env_.module_healthy()) {
    error = module_fault;
  } else if (!env_.build_config_files()) {
    error = config_error;
  } else if (int sim = env_.sim_state(); sim != 1) {
    error = sim == 0 ? sim_absent : sim_pin;
  } else if (!env_.validate_rssi()) {
    error = no_signal;
    // Makes the connect timeout count from the moment the signal is good; the initialisation
    // timeout keeps running from the old start.
    rearm_ = true;
  } else if (at_pause_) {
    hold = true;
  }
  if (hold) return;
  if (error == no_error) {
    phase_ = phase_connecting;
    if (rearm_) attempt_start_ = now();
    // Taken as the baseline, so that `common_steps` reports only later changes of the
    // registration.
    registered_ = env_.is_packet_registered();
    d.error_code = no_error;
    rearm_ = false;
    if (d.effective_mode == link_always_on) {
      env_.log(pkt("initiating connection."));
      poller_waits_ = 0;
      go(state_starting);
    } else if (d.effective_mode == link_on_demand) {
      env_.log(pkt("initiating on demand connection."));
      go(state_demand_start);
    } else {
      env_.log(pkt("unable to initiate connection - link type not specified."));
      go(state_disabled);
    }
    return;
  }
  d.error_code = error;
  if (error != last_error_) {
    last_error_ = error;
    error_repeats_ = 0;
  } else if (++error_repeats_ == ERROR_LOG_REPEATS) {
    env_.log(pkt(std::string("error: ") + error_strings[error]));
  }
}

// A connected session watched: the link, the poller's verdict and the
// establishment time; a restart once any of them fails.
void session_machine::step_connected() {
  data& d = settings_;
  d.error_flag = false;
  bool alive = hso_ ? env_.hso_state() == HSOPacketSession::connected : env_.process_running(PPPD_COMMAND);
  bool healthy = alive && env_.link_up();
  if (!alive) env_.log(pkt("session unexpectedly ended."));
  bool timed_out = false;
  // The tester's verdict counts only in these two phases, which `CheckEstablishment` enters once
  // the link is up.
  if (phase_ == phase_proving || phase_ == phase_established) {
    timed_out = env_.tester_poll_timed_out();
    // While the status is 2 the link stays on trial. Only leaving that status clears the failure
    // count, so a link that comes up but never proves itself still counts towards the thresholds.
    if (!timed_out && phase_ == phase_proving && env_.tester_establishment_status() != 2) {
      phase_ = phase_established;
      failure_count_ = 0;
    }
  }
  if (healthy && !timed_out) {
    // After a healthy pass the next attempt gets a fresh clock.
    rearm_ = true;
    return;
  }
  if ((phase_ == phase_connecting || phase_ == phase_proving) && CheckEstablishment(attempt_start_, true))
    rearm_ = true;
  // A loss before the link was proven has just been counted as a failure, whatever the time
  // elapsed; a loss in the established phase is not counted.
  go(state_restarting);
}

// The session's programs stopped, at most TEARDOWN_TRIES pauses given for
// them to go, and the link's time and state put down.
void session_machine::step_restarting() {
  data& d = settings_;
  env_.tester_stop();
  // The tester is stopped even at pause, but the rest of the teardown waits until the pause ends.
  if (at_pause_) return;
  // The first round does not wait for the programs, so they can end together while the loop below
  // polls them; the second round, after the loop, waits.
  env_.kill(PPPD_COMMAND, false, d.debug);
  env_.hso_stop(false);
  env_.demand_stop();
  env_.kill(ping_command_, true, false);
  for (int i = 0; i < TEARDOWN_TRIES; ++i) {
    if (!env_.process_running(PPPD_COMMAND) && env_.hso_state() == HSOPacketSession::idle &&
        !env_.demand_holds_modem())
      break;
    env_.pause(TEARDOWN_PAUSE_S);
  }
  env_.kill(PPPD_COMMAND, true, d.debug);
  env_.hso_stop(true);
  env_.recheck_events();
  phase_ = phase_none;
  // Non-zero only if the link came up and its time is not yet added, so a failed attempt adds
  // nothing.
  if (d.connect_time != 0) {
    d.accumulated_time += zlb::os::elapsed(d.connect_time.load());
    d.connect_time = 0;
    env_.debug(label_ + ": PKT: disconnected");
  }
  env_.dns_changed(false);
  d.error_flag = true;
  registered_ = false;
  go(state_disabled);
}

void session_machine::common_steps() {
  data& d = settings_;
  // 1. A saved change of the settings or of the current SIM's profile.
  if (settings_changed_) {
    int sim = env_.current_sim();
    if (sim < 0) {
      ZT_ASSERT(false);
    } else {
      // The lock is held for as long as `p` is used, not just for the lookup.
      zlb::os::mutex_guard g(d.profiles.lock());
      profile* p = d.profiles.GetSimProfile(sim);
      // A change to another SIM's profile does not disturb the session, and that profile's flag
      // stays set.
      if (d.changed || (p != nullptr && p->changed)) {
        d.changed = false;
        if (p != nullptr) p->changed = false;
        failure_count_ = 0;
        env_.hso_reset_bad_attempts();
        go(state_restarting);
        // A settings change also ends a CSD fallback: with the start cleared, `step_disabled`
        // tries packet mode again.
        fallback_start_ = 0;
      }
    }
    settings_changed_ = false;
  }
  // 2. The establishment check.
  if ((phase_ == phase_initialising || phase_ == phase_connecting) && CheckEstablishment(attempt_start_, false)) {
    // A counted failure ends the attempt, so the next one starts with a new clock. The proving
    // phase is not checked here; `step_connected` judges it.
    go(state_restarting);
    rearm_ = true;
  }
  // 3. Registration and the keep-alive ping, while connected.
  int s = d.state.load();
  if (s == state_connected || s == state_demand_connected) {
    bool now_registered = env_.is_packet_registered();
    if (!now_registered && registered_) {
      env_.log(pkt("network registration lost."));
      loss_time_ = now();
      registered_ = false;
    } else if (!now_registered) {
      // The timeout is in minutes and 0 turns it off: with 5, the session restarts once more than
      // 300 s have passed since the loss.
      if (d.registration_timeout != 0 &&
          zlb::os::elapsed(loss_time_) > static_cast<unsigned long>(d.registration_timeout) * 60) {
        env_.log(pkt("network registration timeout."));
        go(state_restarting);
      }
    } else if (!registered_) {
      env_.log(pkt("network registration returned."));
      registered_ = true;
    }
    // The host is one argument; one that looks like an option is refused.
    if (d.ping_enabled && !d.ping_host.empty() && d.ping_host[0] != '-' && !env_.process_running(ping_command_)) {
      std::vector<std::string> argv = {"ping", "-c", std::to_string(PING_COUNT), "-i",
                                       std::to_string(d.ping_interval), d.ping_host};
      env_.start_ping(argv);
      std::string line;
      for (auto const& a : argv) line += (line.empty() ? "" : " ") + a;
      // The joined line, such as "ping -c 10 -i 60 HOST", is how the running ping is found, both
      // here to avoid a second one and in `step_restarting` to kill it. It must match the
      // arguments given above.
      ping_command_ = line;
    }
  }
  // 4, 5. Stop and disable enforcement.
  s = d.state.load();
  // State 1 is left out because a stopped session rests there; otherwise it would circle between 1
  // and 10.
  if (!running_ && s != state_idle && s != state_disabled && s != state_restarting) go(state_restarting);
  s = d.state.load();
  if (running_ && d.effective_mode == link_disabled && s != state_disabled && s != state_restarting)
    go(state_restarting);
  // 6, 7.
  d.snmp_state = snmp_state_of(d.state.load());
  s = d.state.load();
  if (s != last_logged_) {
    env_.debug(label_ + ": PKT: new state: " + short_states[s] + " (" + std::to_string(s) + ")");
    last_logged_ = s;
  }
}

// Does two jobs: it counts a failed attempt and picks the remedies, or, when nothing has failed,
// moves the phase on from connecting. It does not change the state on failure; the callers go to
// state 10.
bool session_machine::CheckEstablishment(unsigned long attempt_start, bool failed_now) {
  data& d = settings_;
  unsigned long e = zlb::os::elapsed(attempt_start);
  int sim = env_.current_sim();
  if (sim < 0) {
    ZT_ASSERT(false);
    return false;
  }
  bool failed = false;
  if (d.profiles.GetSimProfileIndex(sim) != -1 && !at_pause_ && phase_ == phase_initialising && e > d.init_timeout)
    failed = true;
  // No pause test is needed for the start states, as they hold the clock themselves while paused.
  if (phase_ == phase_connecting && e > d.connect_timeout) failed = true;
  if ((phase_ == phase_connecting || phase_ == phase_proving) && failed_now) failed = true;
  if (failed) {
    ++failure_count_;
    env_.hso_reset_bad_attempts();
    env_.log(pkt("Failed to establish connection " + std::to_string(failure_count_) + " consecutive times"));
    // A threshold of 0 turns its remedy off and also keeps the modulo from dividing by zero.
    if (d.reboot_threshold > 0 && failure_count_ % d.reboot_threshold == 0) {
      env_.log(pkt("rebooting modem."));
      env_.request_reboot();
    }
    // Uses >= where the others use a multiple: with a threshold of 3, failures 3, 4 and 5 each
    // lead to a fallback until the count is cleared. Must come before the RF check, which depends
    // on `fallback_start_`.
    if (d.csd_threshold > 0 && failure_count_ >= d.csd_threshold) {
      env_.log(pkt("switching to CSD mode."));
      fallback_start_ = now();
    }
    if (d.rf_restart_threshold > 0 && failure_count_ % d.rf_restart_threshold == 0) {
      // With CSD threshold 3 and RF threshold 2, failure 2 restarts the module at once, while
      // failure 4 has just begun a fallback and so schedules the restart for its end.
      if (fallback_start_ != 0) {
        rf_scheduled_ = true;
        env_.log(pkt("scheduled restart RF module."));
      } else {
        rf_scheduled_ = false;
        env_.log(pkt("restarting RF module."));
        env_.rotate_sim();
      }
    }
    return true;
  }
  int s = d.state.load();
  if (phase_ == phase_connecting && s == state_connected) {
    env_.tester_start();
    env_.hso_reset_bad_attempts();
    if (env_.tester_configured()) {
      phase_ = phase_proving;
    } else {
      // With no tester configured, the link being up is proof enough, so the failures are cleared
      // at once.
      phase_ = phase_established;
      failure_count_ = 0;
    }
  } else if (phase_ == phase_connecting && (s == state_demand_waiting || s == state_demand_connected)) {
    // In demand mode, reaching the waiting state ends the connecting phase, so a link idle for
    // lack of demand does not run into the connect timeout. The tester is started later, when the
    // link goes online.
    env_.hso_reset_bad_attempts();
    if (env_.tester_configured()) {
      phase_ = phase_proving;
    } else {
      phase_ = phase_established;
      failure_count_ = 0;
    }
  }
  return false;
}

}  // namespace zt::qnv::wls_3g::ppp
