// The connection state of the tunnels, read from the IKE daemon's status
// listing and from the files its up/down script leaves for connections that
// came up; published on the tunnels' interfaces and as status texts.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "monitor/arena.h"
#include "monitor/utils.h"
#include "monitor/vpn/ipsec-manager.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "zlb/log/report.h"
#include "zlb/os/time.h"

namespace zt::qnv::ipsec {

namespace {

// Each status pass redirects the daemon tool's listing here and reads it back. GetRawStatusString
// uses a temporary file of its own instead.
constexpr const char* STATUS_FILE = "/tmp/ipsec.status";

// The path is mapped by unit_path before it is opened. When the open fails, out keeps its old
// contents; an empty file counts as read and gives an empty text.
bool read_file(const std::string& unit_path, std::string& out) {
  std::ifstream in(zt::platform::unit_path(unit_path), std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// The text between the first two double quotes (empty when there are not two).
std::string quoted_name(const std::string& line) {
  const auto a = line.find('"');
  if (a == std::string::npos) return std::string();
  const auto b = line.find('"', a + 1);
  if (b == std::string::npos) return std::string();
  return line.substr(a + 1, b - a - 1);
}

// The decimal number after the first '#', 0 without one.
int sa_number(const std::string& line) {
  const auto h = line.find('#');
  if (h == std::string::npos) return 0;
  return static_cast<int>(std::strtol(line.c_str() + h + 1, nullptr, 10));
}

// The two markers may stand anywhere in the line and in either order; the match is case-sensitive.
bool has(const std::string& line, const char* a, const char* b) {
  return line.find(a) != std::string::npos && line.find(b) != std::string::npos;
}

// Called at most once per status pass, and only after some tunnel's link went up or down: it
// empties the route cache and the connection tracking table, which may still describe the old
// paths.
void flush_caches(Manager& m) {
  m.Run("/bin/ip route flush cache");
  m.Run("conntrack -F");
}

}  // namespace

// The result is meaningful only when true is returned: a line with both markers but no quoted name
// leaves its phase flag set in out and still returns false. For example, #4: "Site_IPsec-1_TM0"
// with the phase 2 markers gives that name, phase2 and sa 4.
bool ParseStatusLine(const std::string& line, StatusLine& out) {
  out = StatusLine();
  // "Established" alone is not enough, the line must also carry the newest mark. The capitals
  // matter: a summary line reading "newest IPsec SA: #0" does not match "newest IPSEC".
  out.phase2 = has(line, "IPsec SA established", "newest IPSEC");
  out.phase1 = has(line, "ISAKMP SA established", "newest ISAKMP");
  if (!out.phase1 && !out.phase2) return false;
  out.name = quoted_name(line);
  if (out.name.empty()) return false;
  out.sa = sa_number(line);
  return true;
}

// Both addresses are invalidated first, so one whose line is missing from the text comes back
// invalid instead of keeping the caller's earlier value.
void ParseUpDownFile(const std::string& text, zlb::tcpip::address& me, zlb::tcpip::address& source) {
  me.invalidate();
  source.invalidate();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // rfind from position 0 tests for a prefix. The offsets 19 and 10 are the lengths of the two
    // prefixes, with the colon and the blank, so they must change along with the texts.
    if (line.rfind("PLUTO_MY_SOURCEIP: ", 0) == 0)
      interface::parse_dotted(line.c_str() + 19, source);
    else if (line.rfind("PLUTO_ME: ", 0) == 0)
      interface::parse_dotted(line.c_str() + 10, me);
  }
}

// ---------------------------------------------------------------- traffic map

void TrafficMap::UpdateConnectedStatusLinkUp(int sa, bool& key_changed) {
  link_seen = true;
  // A different SA number means the daemon negotiated new keys. The number is -1 while the link is
  // down, so even a 0 from a line without '#' counts as a change.
  if (sa != phase2_sa) {
    phase2_sa = sa;
    key_changed = true;
  }
}

// Turns what the listing showed into the map's state, so it belongs after the last line of the
// listing has been handled.
bool TrafficMap::UpdateConnectedStatusFinish() {
  link_up = link_seen;
  if (!link_seen) phase2_sa = -1;
  return link_up;
}

// ---------------------------------------------------------------- tunnel

void IPSecTunnel::UpdateConnectedStatusStart() {
  // Only the marks gathered during a pass are cleared. phase1_up and phase1_sa keep the previous
  // pass's values, which UpdateConnectedStatusFinish compares against.
  phase1_seen = false;
  for (TrafficMap& m : maps) m.UpdateConnectedStatusStart();
}

// The key time restarts only when the SA number differs from the last one seen, so repeated passes
// over the same listing leave it alone.
void IPSecTunnel::UpdateConnectedStatusMarkPhase1AsUp(arena&, int sa) {
  if (sa != phase1_sa) {
    phase1_sa = sa;
    key_time = zlb::os::uptime();
  }
  phase1_seen = true;
}

// Marks the map as seen, then takes in the up/down file if the script has left one. The file is
// removed once it has been read, so each one is used for a single pass.
void IPSecTunnel::UpdateConnectedStatusMarkPhase2AsUp(arena&, int map_index, int sa) {
  if (map_index < 0 || map_index >= TRAFFIC_MAPS) {
    zt::__zt_assert_failed("ipsec-manager", __LINE__, "UpdateConnectedStatusMarkPhase2AsUp");
    return;
  }
  // With a nonzero mode the state of any connection is kept in map 0, while map_index still
  // chooses the file name and the address to set.
  TrafficMap& map = mode != 0 ? maps[0] : maps[map_index];
  bool key_changed = false;
  map.UpdateConnectedStatusLinkUp(sa, key_changed);
  if (key_changed) key_time = zlb::os::uptime();

  const std::string name = ConnectionName(map_index);
  if (name.empty()) return;
  const std::string path = "/tmp/ipsec.s." + name;
  // Leaving here keeps the wait below to those passes that find a new file.
  if (!FileExists(path.c_str())) return;
  // The script may still be writing it.
  zt::platform::current_clock().sleep(std::chrono::milliseconds(250));
  std::string text;
  const bool read = read_file(path, text);
  ::unlink(zt::platform::unit_path(path).c_str());
  // The file is already gone at this point, read or not, so a file that cannot be read does not
  // cost a wait on every pass.
  if (!read) return;
  zlb::tcpip::address me, source;
  ParseUpDownFile(text, me, source);
  if (iface_ == nullptr) return;
  bool publish = false;
  {
    // The lock covers just the address update; the event is posted after the block has released
    // it.
    zlb::os::mutex_guard g(iface_->lock);
    zlb::tcpip::address* target = nullptr;
    // Map 0 owns the interface's main address and map n the extra address n - 1, so map 2 sets
    // extra_addresses[1]. If that list is too short, nothing is published.
    if (map_index == 0)
      target = &iface_->current_address;
    else if (static_cast<std::size_t>(map_index - 1) < iface_->extra_addresses.size())
      target = &iface_->extra_addresses[static_cast<std::size_t>(map_index - 1)];
    if (target != nullptr) {
      // The source address wins over PLUTO_ME. The latter is a fallback for maps with local_type 0
      // and, with a nonzero mode, for map 0.
      if (source.is_valid_and_nonzero()) {
        *target = source;
        publish = true;
      } else if (me.is_valid_and_nonzero() &&
                 (map_index == 0 ? (mode != 0 || maps[0].local_type == 0) : maps[map_index].local_type == 0)) {
        *target = me;
        publish = true;
      }
    }
  }
  if (!publish) return;
  iface_->post_events(0x03);
  group_.GetManager().Arena().interfaces.wake_signaler();
}

// Compares the marks of this pass with the state of the last one. links_changed is only ever set
// here, not cleared, so one flag can gather the changes of all tunnels.
void IPSecTunnel::UpdateConnectedStatusFinish(arena& a, bool& links_changed, bool& consistent) {
  const bool seen = phase1_seen;
  if (!seen) phase1_sa = -1;
  if (phase1_up != seen) {
    phase1_changed = true;
    phase1_up = seen;
  }
  bool all_up;
  if (mode != 0) {
    all_up = maps[0].UpdateConnectedStatusFinish();
  } else {
    // The tunnel is up only when every enabled map is; with maps 0 and 1 enabled and only 0 listed
    // it is down. Without an enabled map, any keeps it from counting as up.
    all_up = true;
    bool any = false;
    for (TrafficMap& m : maps) {
      if (!m.enabled) continue;
      any = true;
      // There is no early exit, because each enabled map must have its own link_up brought up to
      // date.
      if (!m.UpdateConnectedStatusFinish()) all_up = false;
    }
    all_up = all_up && any;
  }
  if (all_up)
    SetLinkUp(a, links_changed);
  else
    SetLinkDown(a, links_changed);
  // A tunnel that should initiate must show phase 1 or a complete link to be consistent; for other
  // startup kinds being enabled and requested is enough.
  consistent = enabled && requested_level != LEVEL_DOWN && (startup != STARTUP_INITIATE || seen || all_up);
}

void IPSecTunnel::SetLinkUp(arena& a, bool& links_changed) {
  // connected_since doubles as the "up" flag. The early return keeps the start time and avoids new
  // events and flushes while the tunnel stays up.
  if (connected_since != 0) return;
  const unsigned long now = zlb::os::uptime();
  key_time = now;
  phase2_changed = true;
  connected_since = now;
  links_changed = true;
  group_.NotifyTunnelUp(this);
  if (iface_ != nullptr) {
    // The new state is stored before the events are posted, so whoever handles them finds it in
    // place.
    iface_->link_up.store(1);
    iface_->post_events(0x03);
    a.interfaces.wake_signaler();
  }
}

// The counterpart of SetLinkUp: it does nothing for a tunnel that is already down, so it can be
// called on every pass.
void IPSecTunnel::SetLinkDown(arena& a, bool& links_changed) {
  if (connected_since == 0) return;
  phase2_changed = true;
  key_time = 0;
  connected_since = 0;
  links_changed = true;
  group_.NotifyTunnelDown(this);
  if (iface_ != nullptr) {
    iface_->link_up.store(0);
    iface_->post_events(0x01);
    a.interfaces.wake_signaler();
  }
}

void IPSecTunnel::GetAllIPAddresses(std::string& out) const {
  out.clear();
  if (iface_ == nullptr) return;
  std::vector<std::string> listed;
  // Addresses are compared as text, so maps sharing one address list it once, at its first place.
  auto add = [&](const zlb::tcpip::address& ad) {
    if (!ad.is_valid_and_nonzero()) return;
    const std::string text = ad.get_address_str();
    for (const auto& l : listed)
      if (l == text) return;
    listed.push_back(text);
  };
  if (mode != 0) {
    add(iface_->current_address);
  } else {
    for (int i = 0; i < TRAFFIC_MAPS; ++i) {
      if (!maps[i].enabled) continue;
      if (i == 0)
        add(iface_->current_address);
      else if (static_cast<std::size_t>(i - 1) < iface_->extra_addresses.size())
        add(iface_->extra_addresses[static_cast<std::size_t>(i - 1)]);
    }
  }
  for (std::size_t i = 0; i < listed.size(); ++i) out += (i == 0 ? "" : ", ") + listed[i];
}

// ---------------------------------------------------------------- group

void TunnelGroup::UpdateConnectedStatusStart() {
  primary.UpdateConnectedStatusStart();
  secondary.UpdateConnectedStatusStart();
}

// The group is consistent as soon as one of its two tunnels is, since the other may be held down
// on purpose.
void TunnelGroup::UpdateConnectedStatusFinish(arena& a, bool& links_changed, bool& consistent, unsigned pass) {
  bool c1 = false, c2 = false;
  primary.UpdateConnectedStatusFinish(a, links_changed, c1);
  secondary.UpdateConnectedStatusFinish(a, links_changed, c2);
  consistent = c1 || c2;
  // The time-out is kept in poll_timed_out for EvaluateRedundancy. A restart of the daemon is
  // asked for only in a pass below 2 and when the two tunnels are not both active.
  if (Enabled() && tester.PollTimedOut()) {
    poll_timed_out = true;
    if (pass < 2 && !(primary.TunnelActive(a) && secondary.TunnelActive(a))) manager_.Restart();
  }
}

void TunnelGroup::SetAllLinksDown(arena& a, bool& links_changed) {
  primary.SetLinkDown(a, links_changed);
  secondary.SetLinkDown(a, links_changed);
  tester.ResetCounters();
}

void TunnelGroup::NotifyTunnelUp(IPSecTunnel* t) {
  // Zero clears the time of the last drop, whichever of the two tunnels came up; the other steps
  // concern the active one alone.
  last_switch_time = 0;
  if (t == &GetActive()) {
    active_was_up = true;
    tester.ResetCounters();
  }
}

void TunnelGroup::NotifyTunnelDown(IPSecTunnel* t) {
  last_switch_time = zlb::os::uptime();
  if (t == &GetActive()) tester.ResetCounters();
}

// s picks the short wording. Up or down follows the active tunnel alone; the primary's requested
// level only tells whether it stands by while the secondary is in use.
std::string TunnelGroup::StatusStr(bool s) {
  const bool up = GetActive().Connected();
  const bool has_secondary = secondary.Enabled();
  const bool standby = primary.requested_level != LEVEL_DOWN;
  if (up) {
    if (!has_secondary) return s ? "Up" : "Connected";
    if (primary_active) return s ? "Up (primary)" : "Connected (primary)";
    if (standby) return s ? "Up (secondary up, primary standby)" : "Connected (secondary connected, primary standby)";
    return s ? "Up (secondary)" : "Connected (secondary)";
  }
  if (!has_secondary) return s ? "Down" : "Not connected";
  if (primary_active) return s ? "Down (primary)" : "Not connected (primary)";
  if (standby) return s ? "Down (primary and secondary)" : "Not connected (primary and secondary)";
  return s ? "Down (secondary)" : "Not connected (secondary)";
}

// ---------------------------------------------------------------- manager

bool Manager::UpdateConnectedStatus() {
  bool links_changed = false;
  bool any_enabled = false;
  for (auto& g : groups_) any_enabled = any_enabled || g->Enabled();
  // Without a daemon or an enabled group there is nothing to list. Links still marked up are taken
  // down, and the result is true because down is then the expected state.
  if (!daemon_running_ || !any_enabled) {
    for (auto& g : groups_) g->SetAllLinksDown(arena_, links_changed);
    if (links_changed) flush_caches(*this);
    return true;
  }
  Run(std::string("ipsec auto --status > ") + STATUS_FILE);
  std::string text;
  // This return comes before any mark is cleared, so an unreadable listing leaves each tunnel in
  // its last known state.
  if (!read_file(STATUS_FILE, text)) {
    std::cout << "IPSEC: unable to read tunnel connection status" << std::endl;
    return false;
  }
  // All groups are cleared before the first line and finished after the last, because lines of
  // different tunnels may come in any order.
  for (auto& g : groups_) g->UpdateConnectedStatusStart();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    StatusLine parsed;
    if (!ParseStatusLine(line, parsed)) continue;
    // The index stays -1 for a tunnel's own connection and is the map number for a traffic
    // connection. A phase 1 line naming a traffic connection is therefore ignored.
    int index = -1;
    IPSecTunnel* t = FindTunnel(parsed.name, index);
    if (t == nullptr) continue;
    if (parsed.phase2) {
      if (index == -1)
        t->UpdateConnectedStatusMarkPhase1AsUp(arena_, parsed.sa);
      else
        t->UpdateConnectedStatusMarkPhase2AsUp(arena_, index, parsed.sa);
    } else if (index == -1) {
      t->UpdateConnectedStatusMarkPhase1AsUp(arena_, parsed.sa);
    }
  }
  bool consistent = false;
  for (auto& g : groups_) {
    bool c = false;
    g->UpdateConnectedStatusFinish(arena_, links_changed, c, 1);
    consistent = consistent || c;
  }
  if (links_changed) flush_caches(*this);
  return consistent;
}

// Appends to out, after a comma if it already holds text, so callers reusing a string must clear
// it. The one-line form looks like "IPsec: Site_IPsec-1:Up".
void Manager::GetStatusString(std::string& out, bool multi_line) {
  // Other threads ask; the pages change labels under the same mutex.
  zlb::os::mutex_guard guard(mutex_);
  if (!enable_) return;
  bool first = true;
  for (auto& g : groups_) {
    IPSecTunnel& t = g->GetActive();
    if (!t.Enabled()) continue;
    if (multi_line) {
      out += t.GroupLabel() + ": " + g->StatusStr(true) + "\n";
      continue;
    }
    if (first) {
      if (!out.empty()) out += ", ";
      out += "IPsec: ";
    } else {
      out += ",";
    }
    first = false;
    out += t.GroupLabel() + ":" + g->StatusStr(true);
  }
}

// out is cleared first, so an empty text is what a caller gets when the daemon is not running or
// the listing cannot be read.
void Manager::GetRawStatusString(std::string& out) {
  out.clear();
  if (!started_ || !enable_ || !daemon_running_) return;
  const std::string file = short_lived_unique_temp_file();
  Run("ipsec auto --status > " + file);
  read_file(file, out);
  ::unlink(zt::platform::unit_path(file).c_str());
}

}  // namespace zt::qnv::ipsec
