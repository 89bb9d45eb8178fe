// Supervision of the IKE daemon: its start and restart, the per-tunnel
// command sequence through the daemon's tool, the limited retrying of
// detached "up" commands, interface events, and the redundancy decision of
// each group (which tunnel is wanted at which connection level).
//
// A pass (Check) runs on the monitor thread under the manager's mutex, so
// a web setter never changes a setting halfway through it. Levels: 0 down,
// 1 phase 1 only (a probe of the primary), 2 the whole tunnel.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/network/command-runner.h"
#include "monitor/shell-escape.h"
#include "monitor/utils.h"
#include "monitor/vpn/ipsec-manager.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::ipsec {

namespace {

// auto_command refuses a line of this size or more, so the longest one it returns has 127
// characters.
constexpr std::size_t COMMAND_SIZE = 128;
// The longest line the pages' labels can give: the name quoted, the longest
// verb, the map suffix and the detaching " &".
static_assert(std::char_traits<char>::length("ipsec auto --delete ''_TM9 &") + GROUP_LABEL_MAX + 1 +
                      TUNNEL_LABEL_MAX <
                  COMMAND_SIZE,
              "a connection name must fit a command line");
// Detached starts allowed before StartDetached pauses. After the fourteenth it starts nothing
// until UP_PAUSE_S has passed since that start.
constexpr int UP_ATTEMPTS = 14;
constexpr unsigned long UP_PAUSE_S = 600;
constexpr unsigned long DAEMON_CHECK_S = 600;
constexpr unsigned long INCONSISTENT_S = 1800;
// Must match the command line that the daemon really runs with. If check_process does not find it,
// BuildConfigAndStartIPSec takes the daemon for dead and restarts it.
constexpr const char* DAEMON_COMMAND = "/bin/pluto --nofork";

// "ipsec auto --<verb> <name>" with the name as one shell word; empty when
// the name cannot be one or the line would not fit.
std::string auto_command(const char* verb, const std::string& name, bool detached = false) {
  // A refused name gives an empty line, which Run and StartDetached both drop, so callers need no
  // check of their own.
  if (name.empty() || has_control_characters(name)) return std::string();
  std::string line = std::string("ipsec auto --") + verb + " " + EscapeShellCharacters(name);
  if (detached) line += " &";
  // Measured after escaping and after the " &", since both lengthen the line. A cut-off command
  // could name another connection, so it is refused whole.
  if (line.size() >= COMMAND_SIZE) return std::string();
  return line;
}

void say(const TunnelGroup& g, const char* text) { std::cout << "IPSEC: " << g.Label() << text << std::endl; }

const char* which(bool primary) { return primary ? "primary" : "secondary"; }

}  // namespace

// ---------------------------------------------------------------- manager

void Manager::Run(const std::string& command) {
  if (command.empty()) return;
  const std::string host = command_runner::host_line(command);
  if (!host.empty()) runner_.start(host.c_str(), 0, false);
}

// Starts a command that the pass does not wait for, at most once at a time per command text. The
// caller owns the two counters, so each traffic map and each tunnel has its own budget.
void Manager::StartDetached(const std::string& command, BackgroundCommands& commands, int& attempts,
                            unsigned long& last_time) {
  if (command.empty()) return;
  const unsigned long now = zlb::os::uptime();
  if (attempts >= UP_ATTEMPTS) {
    // The call that ends the pause only resets the counter. With the last start at 1000, a call at
    // 1600 sets attempts to 0 and the one after it may start the command again.
    if (now - last_time >= UP_PAUSE_S) attempts = 0;
    return;
  }
  // The same line is still in the table, so nothing is started and no attempt is used up.
  // BuildConfigAndStartIPSec removes entries whose process group has gone.
  if (commands.count(command) != 0) return;
  const std::string host = command_runner::host_line(command);
  if (host.empty()) return;
  // A group of its own, so that the group kill reaches it and nothing else.
  runner_.start(host.c_str(), 0, true);
  commands[command] = runner_.get_started_pid();
  attempts += 1;
  last_time = now;
}

void Manager::KillBackgroundCommands() {
  // A negative pid signals the whole process group. The test for more than 1 matters: kill(-1)
  // would reach every process we may signal, and kill(0) our own group.
  for (auto& [line, pid] : background_commands_)
    if (pid > 1) ::kill(-pid, SIGKILL);
  background_commands_.clear();
}

void Manager::Start() {
  Run("sh /etc/insmod-ipsec");
  for (auto& g : groups_) g->Start(arena_);
  {
    zlb::os::mutex_guard guard(mutex_);
    // Makes the first pass after the start run the full daemon setup.
    restart_pending_ = true;
  }
  // Until this is set, Check does nothing but stop and interface events are dropped.
  started_ = true;
  daemon_check_time_ = zlb::os::uptime();
}

void Manager::Restart() {
  zlb::os::mutex_guard guard(mutex_);
  for (auto& g : groups_) g->RequestRestart();
  restart_pending_ = true;
}

void Manager::Control(service_controls control, const char* name) {
  zlb::os::mutex_guard guard(mutex_);
  for (auto& g : groups_) TunnelGroupControl(*g, control, name);
}

void Manager::TunnelGroupControl(TunnelGroup& group, service_controls control, const char* name) {
  // A null name becomes the empty string, so it never counts as "ALL".
  const std::string wanted = name != nullptr ? name : "";
  if (wanted != "ALL" && group.Label() != wanted) return;
  switch (control) {
    case CONTROL_STOP: group.Enable(false); break;
    case CONTROL_START:
    case CONTROL_RESTART: group.Enable(true); break;
    default: zt::__zt_assert_failed("ipsec-manager", __LINE__, "TunnelGroupControl"); break;
  }
}

void Manager::interface_event(const interface::data& d, unsigned long events) {
  if (!started_ || !enable_) return;
  zlb::os::mutex_guard guard(mutex_);
  for (auto& g : groups_) g->InterfaceEvent(d, events);
}

// One supervision pass: read the status, decide the wanted level of each tunnel, then build the
// configuration and run the commands. The decision must come before the commands, because they are
// chosen from requested_level and the change flags.
void Manager::Check(watchdog::thread_watch& watch) {
  zlb::os::mutex_guard guard(mutex_);
  if (!started_) {
    StopIPSec();
    return;
  }
  // A disabled manager whose daemon still runs goes on instead, and BuildConfigAndStartIPSec stops
  // the daemon.
  if (!enable_ && !daemon_running_) {
    StopIPSec();
    return;
  }
  // Taking the request clears it. If the pass then ends in StopIPSec, nothing is lost:
  // daemon_running_ is false afterwards, which forces the setup command later.
  bool restart = restart_pending_;
  restart_pending_ = false;
  const unsigned long now = zlb::os::uptime();
  // An inconsistent status is tolerated for 1800 s. If it was last consistent at 1000, a pass at
  // 2800 still waits and one at 2801 restarts.
  if (UpdateConnectedStatus()) {
    last_consistent_status_time_ = now;
  } else if (now - last_consistent_status_time_ > INCONSISTENT_S) {
    std::cout << "IPSEC: status is inconsistent, restarting" << std::endl;
    restart = true;
  }
  for (auto& g : groups_) g->EvaluateRedundancy(arena_, restart);
  BuildConfigAndStartIPSec(watch, restart);
}

// Brings the daemon in line with the settings. It must not be called while the manager is disabled
// and the daemon is down; Check deals with that case first.
void Manager::BuildConfigAndStartIPSec(watchdog::thread_watch& watch, bool restart) {
  if (!enable_ && !daemon_running_) zt::__zt_assert_failed("ipsec-manager", __LINE__, "BuildConfigAndStartIPSec");
  bool active = false;
  for (auto& g : groups_) active = active || g->GroupActive(arena_);
  if (!enable_ || !active) {
    StopIPSec();
    return;
  }
  std::string line;
  if (!ListInterfacesInUse(line)) {
    std::cout << "IPSEC: no available interfaces." << std::endl;
    StopIPSec();
    return;
  }
  // The interfaces in use are compared as text with those of the last pass; a difference restarts
  // the daemon instead of reloading single tunnels.
  if (line != interfaces_line_) {
    interfaces_line_ = line;
    restart = true;
  }
  CalculateConfigurationParameters();
  // Built before any command runs. On failure the tunnels' change flags stay set, since their
  // StartIPSec has not been reached.
  if (!BuildConfig()) {
    zt::__zt_assert_failed("ipsec-manager", __LINE__, "BuildConfigAndStartIPSec");
    return;
  }
  const unsigned long now = zlb::os::uptime();
  // The process is looked up only once in a while. If it is missing, the cleared flag leads into
  // the restart just below, in the same pass.
  if (daemon_running_ && now - daemon_check_time_ > DAEMON_CHECK_S) {
    daemon_check_time_ = now;
    daemon_running_ = check_process(DAEMON_COMMAND) != 0;
    if (!daemon_running_) std::cout << "IPSEC: restarting ipsec process" << std::endl;
  }
  bool restarted = false;
  if (restart || !daemon_running_) {
    watch.toggle();
    Run("ipsec setup --restart");
    watch.toggle();
    Run("ipsec auto --ready");
    daemon_running_ = true;
    // These commands were meant for the previous daemon run. Emptying the table also lets the
    // tunnels below issue the same lines again at once.
    KillBackgroundCommands();
    // Read again so that the tunnels below act on the state after the restart, not on connections
    // that went down with it.
    UpdateConnectedStatus();
    // Gives the restarted daemon a full period before an inconsistent status can cause the next
    // restart.
    last_consistent_status_time_ = zlb::os::uptime();
    restarted = true;
  }
  // Signal 0 delivers nothing and only tests whether the group still exists. A finished command
  // leaves the table, so that StartDetached may retry it.
  for (auto it = background_commands_.begin(); it != background_commands_.end();) {
    if (it->second <= 1 || ::kill(-it->second, 0) != 0)
      it = background_commands_.erase(it);
    else
      ++it;
  }
  // Shared by the tunnels of all groups, so the secrets and certificates are reread at most once
  // in a pass.
  bool reread_done = false;
  for (auto& g : groups_) g->StartIPSec(arena_, watch, background_commands_, restarted, reread_done);
}

// May be called on each pass while nothing should run: the stop command is sent only if the daemon
// is marked as running, but the groups' state is reset each time.
void Manager::StopIPSec() {
  if (daemon_running_) {
    Run("ipsec setup --stop");
    KillBackgroundCommands();
    daemon_running_ = false;
  }
  for (auto& g : groups_) g->StopIPSec();
}

void Manager::StatusLogging(std::ostream& out) {
  zlb::os::mutex_guard guard(mutex_);
  if (!enable_) return;
  const unsigned long now = zlb::os::uptime();
  for (auto& g : groups_) {
    if (!g->Enabled()) continue;
    IPSecTunnel& t = g->GetActive();
    out << "STATUS: IPSEC: " << g->Label() << ": state " << g->StatusStr(true);
    if (t.Connected()) {
      std::string ips;
      t.GetAllIPAddresses(ips);
      // Both figures are differences of system uptime in seconds: connected since 1400 and now
      // 5000 prints 3600.
      out << ", IP " << ips << ", uptime " << now - t.connected_since << ", key uptime " << now - t.key_time;
    }
    out << std::endl;
  }
}

// ---------------------------------------------------------------- traffic map

void TrafficMap::ActivelyRequestLinkDown(Manager& m) {
  // requested_name also records that something is loaded. When it is empty there is nothing to
  // delete, so repeated calls run no command.
  if (requested_name.empty()) return;
  // Deletes by the name that was loaded, which still works if the settings now give another name.
  m.Run(auto_command("delete", requested_name));
  requested_name.clear();
  up_attempts = 0;
  last_request = zlb::os::uptime();
}

// Records the name under which the map was loaded and gives it a fresh set of attempts. Check will
// not bring up a map without this name.
void TrafficMap::MarkRequestedLinkUp(const std::string& name) {
  requested_name = name;
  up_attempts = 0;
  last_request = zlb::os::uptime();
}

// Only forgets the name; unlike ActivelyRequestLinkDown it sends no delete command.
void TrafficMap::MarkRequestedLinkDown() { requested_name.clear(); }

void TrafficMap::Check(bool link_up_now, StartupAction startup, Manager& m, BackgroundCommands& commands) {
  if (link_up_now || startup != STARTUP_INITIATE) return;
  if (!enabled || requested_name.empty()) return;
  m.StartDetached(auto_command("up", requested_name, true), commands, up_attempts, last_request);
}

// Tells whether an event touches the interface behind this map's local side; the tunnel then marks
// itself changed and is reloaded by the next StartIPSec.
bool TrafficMap::EvaluateInterfaceEvent(const interface::data& d, unsigned long events) const {
  if (!enabled) return false;
  // The three bits make 0x83. An event of 0x04 alone gives 0 against it and is ignored for type 5,
  // while type 1 adds that bit and accepts it.
  const unsigned long usual = 0x01 | 0x02 | 0x80;
  switch (local_type) {
    case 0:
      return (d.id == interface::IFACE_WLS || d.id == interface::IFACE_WAN || d.id == 40) && (events & usual) != 0;
    case 5: return d.id == interface::IFACE_LAN && (events & usual) != 0;
    case 1: return d.id == interface::IFACE_LAN && (events & (usual | 0x04)) != 0;
    default: return false;
  }
}

// ---------------------------------------------------------------- tunnel

void IPSecTunnel::StartIPSec(arena& a, watchdog::thread_watch& watch, Manager& m, BackgroundCommands& commands,
                             bool restarted, bool& reread_done) {
  const bool active = TunnelActive(a);
  // A tunnel has one requested level, so want2 and want1 are never both true. The phase 1 probe is
  // a connection of its own under the group's label, apart from the maps' connections.
  const bool want2 = active && requested_level == LEVEL_UP;
  const bool want1 = active && requested_level == LEVEL_PHASE1;
  const bool reload = restarted || changed;
  const bool connected = connected_since != 0;
  const std::string phase1 = GroupLabel();

  // Old connections are deleted before new ones are added. Going from level 2 to 1 deletes the
  // maps here and adds the probe below; going from 1 to 2 deletes the probe and then loads the
  // maps.
  if (reload || (!want2 && (connected || level_changed)))
    for (TrafficMap& map : maps) map.ActivelyRequestLinkDown(m);

  // A tunnel that is not in use has nothing loaded to take down on a reload.
  if ((reload && (active || phase1_up)) || (!want1 && (phase1_up || level_changed))) {
    m.Run(auto_command("delete", phase1));
    up_attempts = 0;
    last_attempt = zlb::os::uptime();
    // The reread falls between the deletes and the adds, so that connections added below use the
    // new data.
    if (reload && !reread_done) {
      watch.toggle();
      m.Run("ipsec auto --rereadall");
      reread_done = true;
    }
  }

  if (want1) {
    if (reload || level_changed || (phase1_changed && !phase1_up)) {
      watch.toggle();
      m.Run(auto_command("add", phase1));
    }
    // Asked for again on each pass until phase 1 is up; StartDetached keeps the retries within
    // their limit.
    if (!phase1_up && startup == STARTUP_INITIATE)
      m.StartDetached(auto_command("up", phase1, true), commands, up_attempts, last_attempt);
  }

  if (want2 && (reload || level_changed || (phase2_changed && !connected))) {
    // Loads one connection and marks it as requested. After a mere phase 2 change the add is
    // skipped, and only the route and the fresh attempts remain.
    auto load = [&](TrafficMap& map, const std::string& name) {
      if (reload || level_changed) {
        watch.toggle();
        m.Run(auto_command("add", name));
      }
      if (!clear_route) m.Run(auto_command("route", name));
      map.MarkRequestedLinkUp(name);
    };
    // In these modes the tunnel has a single connection, kept in the first map; in mode 0 each
    // enabled map with a name has its own.
    if (mode != 0) {
      load(maps[0], ConnectionName(0));
    } else {
      for (int i = 0; i < TRAFFIC_MAPS; ++i) {
        const std::string name = ConnectionName(i);
        if (maps[i].enabled && !name.empty()) load(maps[i], name);
      }
    }
  }

  if (want2 && !connected && startup == STARTUP_INITIATE)
    for (TrafficMap& map : maps) map.Check(false, static_cast<StartupAction>(startup), m, commands);

  // Cleared last, because the conditions above read them several times. The flags are thus used up
  // by one pass.
  level_changed = false;
  changed = false;
  phase1_changed = false;
  phase2_changed = false;
}

void IPSecTunnel::StopIPSec() {
  changed = false;
  // With the address forgotten, the next address event compares as a change and leads to a
  // restart.
  local_address = zlb::tcpip::address();
}

void IPSecTunnel::InterfaceEvent(const interface::data& d, unsigned long events) {
  if (!Enabled()) return;
  if (physical.interface_id == IFACE_UNSET) {
    zt::__zt_assert_failed("ipsec-manager", __LINE__, "InterfaceEvent");
    return;
  }
  // Bit 0x08 matters only when the next hop is taken from the peer. The other three count for any
  // next hop type.
  if (d.id == physical.interface_id &&
      ((events & (0x01 | 0x02 | 0x80)) != 0 || ((events & 0x08) != 0 && physical.next_hop_type == NEXT_HOP_PEER))) {
    // A new local address restarts through the manager and so affects each group; other events
    // only reload this tunnel.
    if ((events & 0x02) != 0 && !(d.current_address == local_address)) {
      std::cout << "IPSEC: " << label << " the physical layer's local interface changed address" << std::endl;
      group_.GetManager().Restart();
    }
    changed = true;
    return;
  }
  for (const TrafficMap& map : maps)
    if (map.EvaluateInterfaceEvent(d, events)) {
      changed = true;
      return;
    }
}

void IPSecTunnel::SetRequestedConnectionLevel(ConnectionLevel level) {
  // Only ever set here and cleared by StartIPSec, so a change survives until a pass has acted on
  // it. Asking for the same level again causes no reload.
  if (level != requested_level) level_changed = true;
  requested_level = level;
}

// ---------------------------------------------------------------- group

void TunnelGroup::Start(arena& a) {
  // The primary's flag also makes the next redundancy decision begin with the primary tunnel.
  primary.changed = true;
  secondary.changed = true;
  EvaluateValid(a);
  poll_timed_out = false;
}

void TunnelGroup::StartIPSec(arena& a, watchdog::thread_watch& watch, BackgroundCommands& commands, bool restarted,
                             bool& reread_done) {
  primary.StartIPSec(a, watch, manager_, commands, restarted, reread_done);
  secondary.StartIPSec(a, watch, manager_, commands, restarted, reread_done);
  // The tester follows the group's state: it is started or stopped only when that differs from
  // tester_running.
  const bool active = GroupActive(a);
  if (active && !tester_running) {
    tester.Start();
    tester_running = true;
  } else if (!active && tester_running) {
    tester.Stop();
    tester_running = false;
  }
}

void TunnelGroup::StopIPSec() {
  primary.StopIPSec();
  secondary.StopIPSec();
  tester.Stop();
  tester_running = false;
  // A time-out reported before the stop must not cause a switch after the next start.
  poll_timed_out = false;
}

void TunnelGroup::InterfaceEvent(const interface::data& d, unsigned long events) {
  primary.InterfaceEvent(d, events);
  secondary.InterfaceEvent(d, events);
}

void TunnelGroup::EvaluateRedundancy(arena& a, bool restart) {
  if (!Enabled()) {
    tester.Stop();
    tester_running = false;
    return;
  }
  const bool changed = ChangeTunnelConnectionLevel(a);
  // Levels are rewritten only after a change or a restart. The tester's counters start over then,
  // so failures of the earlier state do not count against the new one.
  if (changed || restart) {
    SetRequestedConnectionLevel();
    tester.ResetCounters();
  }
}

// Decides which tunnel is in use and returns true if the levels must be set again. It moves
// primary_active and the timers but leaves requested_level to SetRequestedConnectionLevel. The
// order of the tests is their priority.
bool TunnelGroup::ChangeTunnelConnectionLevel(arena& a) {
  const unsigned long now = zlb::os::uptime();
  IPSecTunnel& active = GetActive();
  IPSecTunnel& other = primary_active ? secondary : primary;
  auto standby = [&](IPSecTunnel& t) {
    return t.TunnelActive(a) &&
           a.interfaces.validate_interface(static_cast<interface::interfaces>(t.physical.interface_id));
  };
  // Seconds since the secondary connected; one that is not connected counts
  // as connected long ago.
  const unsigned long hold_s = static_cast<unsigned long>(secondary_hold_timeout) * 60;
  const bool within_hold =
      secondary_hold_timeout != 0 && secondary.connected_since != 0 && now - secondary.connected_since <= hold_s;

  // A. The primary's settings changed or a restart was asked for.
  if (primary.changed) {
    const bool was = primary_active && primary.requested_level == LEVEL_UP;
    active_was_up = false;
    poll_timed_out = false;
    primary_active = true;
    primary_start_time = last_switch_time = now;
    if (was) say(*this, " the primary tunnel is restarting");
    return true;
  }

  if (redundancy_mode == REDUNDANCY_0 || redundancy_mode == REDUNDANCY_1) {
    if (poll_timed_out) {
      poll_timed_out = false;
      active_was_up = false;
      last_switch_time = now;
      if (standby(other)) {
        primary_active = !primary_active;
        say(*this, " connection management rotating the tunnel");
      } else {
        // With no usable partner the same tunnel is reloaded: the flag makes its StartIPSec delete
        // and add the connections.
        active.changed = true;
        say(*this, " restarting the tunnel");
      }
      return true;
    }
    const bool active_usable = active.TunnelActive(a);
    if (active_usable && active.Connected()) {
      if (primary_active) return false;
      // A working secondary is given up only when its hold has run out. With a hold of zero it
      // stays in use as long as it is connected.
      if (secondary_hold_timeout != 0 && !within_hold) {
        last_switch_time = now;
        active_was_up = false;
        primary_active = true;
        say(*this, " secondary hold timeout, returning to the primary tunnel");
        return true;
      }
      return false;
    }
    // An unusable active tunnel is replaced at once, without waiting for reconnect_timeout.
    if (!active_usable && standby(other)) {
      last_switch_time = now;
      active_was_up = false;
      primary_active = !primary_active;
      std::cout << "IPSEC: " << label << " using the " << which(primary_active) << " tunnel" << std::endl;
      return true;
    }
    // In this mode a connection that was up and dropped leads back to the primary. If the primary
    // was already active, no level changes, but it gets a new reconnect period.
    if (redundancy_mode == REDUNDANCY_1 && active_was_up && standby(primary)) {
      last_switch_time = now;
      active_was_up = false;
      const bool was = primary_active;
      primary_active = true;
      if (was) return false;
      say(*this, " returning to the primary tunnel");
      return true;
    }
    // With a timeout of 60 and the last switch at 1000, the tunnel may keep trying up to 1060;
    // from 1061 it rotates. Without a usable partner the period simply starts again.
    if (now - last_switch_time <= static_cast<unsigned long>(reconnect_timeout)) return false;
    last_switch_time = now;
    active_was_up = false;
    if (!standby(other)) return false;
    primary_active = !primary_active;
    std::cout << "IPSEC: " << label << " rotating to the " << which(primary_active) << " tunnel" << std::endl;
    return true;
  }

  if (redundancy_mode == REDUNDANCY_2) {
    if (poll_timed_out) {
      poll_timed_out = false;
      primary.changed = true;
      primary_active = true;
      primary_start_time = now;
      say(*this, " connection management is restarting the primary tunnel");
      return true;
    }
    if (primary_active && primary.Connected()) return false;
    // While the secondary carries the traffic, the primary is probed at phase 1. Once the probe
    // succeeds, the primary takes over.
    if (primary.phase1_up || primary.Connected()) {
      if (primary_active) return false;
      primary_active = true;
      primary_start_time = now;
      say(*this, " the primary tunnel is starting phase 2");
      return true;
    }
    // The primary has the first primary_exclusive_timeout seconds to itself, unless it is not
    // usable. With 120 and a start at 1000, the secondary may start from 1121.
    if (secondary.TunnelActive(a) &&
        (now - primary_start_time > static_cast<unsigned long>(primary_exclusive_timeout) || !primary.TunnelActive(a))) {
      const bool was = primary_active;
      if (was) {
        primary_active = false;
        say(*this, " the secondary tunnel is starting");
      }
      // The result is true only if the primary's level must move. With a 5 minute hold and the
      // secondary connected at 1000, the next pass lowers the primary from 1 to 0; at 1301 it is
      // raised to 1 again and probing resumes.
      if (within_hold) return primary.requested_level != LEVEL_DOWN ? true : was;
      if (primary.requested_level != LEVEL_DOWN) return was;
      say(*this, " the primary tunnel is starting phase 1");
      return true;
    }
    // Reached when the secondary may not or cannot run; the primary is then the tunnel to use,
    // with a new exclusive period.
    if (primary_active) return false;
    primary_active = true;
    primary_start_time = now;
    say(*this, " the primary tunnel is starting");
    return true;
  }
  return false;
}

void TunnelGroup::SetRequestedConnectionLevel() {
  const unsigned long now = zlb::os::uptime();
  switch (redundancy_mode) {
    case REDUNDANCY_0:
    case REDUNDANCY_1:
      // The tunnel in use is wanted whole and the other one down, so these modes never probe.
      GetActive().SetRequestedConnectionLevel(LEVEL_UP);
      (primary_active ? secondary : primary).SetRequestedConnectionLevel(LEVEL_DOWN);
      break;
    case REDUNDANCY_2:
      if (primary_active) {
        primary.SetRequestedConnectionLevel(LEVEL_UP);
        secondary.SetRequestedConnectionLevel(LEVEL_DOWN);
      } else {
        secondary.SetRequestedConnectionLevel(LEVEL_UP);
        // Must stay the same test as in ChangeTunnelConnectionLevel. If the two differed, that
        // method could ask for a level that is not set here, and repeat this on each pass.
        const bool within_hold = secondary_hold_timeout != 0 &&
                                 (secondary.connected_since != 0 &&
                                  now - secondary.connected_since <=
                                      static_cast<unsigned long>(secondary_hold_timeout) * 60);
        primary.SetRequestedConnectionLevel(within_hold ? LEVEL_DOWN : LEVEL_PHASE1);
      }
      break;
    default: break;
  }
}

}  // namespace zt::qnv::ipsec
