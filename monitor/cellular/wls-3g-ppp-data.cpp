// The packet-data settings records, the connection profiles and the SIM map.
#include "monitor/cellular/wls-3g-ppp-data.h"

#include <climits>
#include <cstdio>
#include <functional>
#include <iostream>

#include "monitor/cellular/csv-parser.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/network/connection-tester.h"
#include "monitor/shell-escape.h"
#include "platform/root.h"
#include "zlb/configs/field-table.h"
#include "zlb/log/report.h"

namespace zt::qnv::wls_3g::ppp {

namespace {

// Maps the packet-data settings between stored text records and typed members, and keeps the
// connection profiles and each SIM slot's choice among them. One field table per record serves
// both reading and writing. On update the profiles and the SIM map are read first, then the three
// records, laid over the link tester's current settings; on the first pass the result goes back to
// the tester. On finalise the profile list is renumbered and the map written before the records,
// because one record repeats the first slot's profile index.
std::string key(char const* format, int index) {
  char name[zlb::configs::element::max_key + 1];
  // The index fills the %d: "ppp-prof-%d-user" with 2 gives "ppp-prof-2-user". A longer name is
  // cut to max_key characters, never written past the buffer.
  std::snprintf(name, sizeof name, format, index);
  return name;
}

// The readings a record's fields leave behind beside their members.
struct seen {
  // These flags let read_records tell a field that was missing or broken from one that was read,
  // which the members alone cannot show because they keep their old values.
  bool m = false;      // "ppp-params" held a whole "m"
  bool e = false;      // "ppp-est-params" held a whole "e"
  bool p = false;      // ... and a whole "p"
  bool p_set = false;  // ... which was not 0
};

// A field whose whole number goes to take, which keeps it or not.
zlb::configs::field checked(char letter, std::function<void(int)> take, std::function<std::string()> write) {
  return zlb::configs::other(
      letter,
      [take](const char* v) {
        int n = 0;
        // Text that is not a whole number never reaches take, so the setting keeps its value;
        // range checks are left to take itself.
        if (zlb::configs::read_whole_number(v, n)) take(n);
      },
      std::move(write));
}

// "ppp-params": the link modes, the first SIM's profile, the on-demand
// times. Broken fields keep what they held.
zlb::configs::field_table link_fields(data& d, seen& s) {
  using namespace zlb::configs;
  return {whole_number('e', d.effective_mode),
          other(
              'm', LINK_MODES,
              [&d, &s](const char* v) {
                int m = 0;
                s.m = read_whole_number(v, m);
                // Only a number that was read replaces the mode. When s.m stays false,
                // read_records derives the configured mode from "e" instead.
                if (s.m) d.configured_mode = m;
              },
              [&d] { return std::to_string(d.configured_mode.load()); }),
          checked(
              'c', [&d](int index) { d.profiles.SetSimProfileIndex(0, index); },
              [&d] { return std::to_string(d.profiles.GetSimProfileIndex(0)); }),
          whole_number('t', d.on_demand_idle),
          whole_number('r', d.on_demand_redial),
          whole_flag('d', d.debug)};
}

// "ppp-est-params": the establishment times and thresholds.
zlb::configs::field_table establishment_fields(data& d, tester_settings& t, seen& s) {
  using namespace zlb::configs;
  return {whole_number('n', d.init_timeout),
          whole_number('t', d.connect_timeout),
          other(
              'e', [&t, &s](const char* v) { s.e = read_whole_number(v, t.establishment_count); },
              [&t] { return std::to_string(static_cast<int>(t.establishment_count)); }),
          whole_number('q', t.establishment_interval),
          whole_number('r', d.rf_restart_threshold),
          whole_number('b', d.reboot_threshold),
          whole_number('c', d.csd_threshold),
          whole_number('d', d.csd_fallback_minutes),
          // Read, never written.
          other(
              'p',
              [&s](const char* v) {
                int p = 0;
                s.p = read_whole_number(v, p);
                // p_set only means something when s.p is true, so the two are tested together in
                // read_records.
                if (s.p) s.p_set = p != 0;
              },
              nullptr)};
}

// "ppp-maint-params": the link test and its ping. The poll period is kept
// in seconds; "i" holds the same in minutes.
zlb::configs::field_table maintenance_fields(data& d, tester_settings& t) {
  using namespace zlb::configs;
  return {checked(
              'm',
              [&t](int m) {
                ConnectionTester::Operation op;
                // The operation changes only when ConvertOperation accepts the number; otherwise
                // the tester's present one stays.
                if (ConnectionTester::ConvertOperation(m, op)) t.operation = op;
              },
              [&t] { return std::to_string(static_cast<int>(t.operation)); }),
          other(
              'i',
              [&t](const char* v) {
                unsigned minutes = 0;
                // The bound keeps minutes * 60 from wrapping: 5 becomes 300 seconds, while a value
                // above UINT_MAX / 60 is ignored and the period stays.
                if (read_whole_number(v, minutes) && minutes <= UINT_MAX / 60) t.poll = minutes * 60;
              },
              [&t] { return std::to_string(static_cast<int>(t.poll / 60)); }),
          whole_number('j', t.poll),
          whole_number('t', t.retry),
          whole_number('n', t.retries),
          whole_number('r', d.registration_timeout),
          whole_flag('l', d.ping_enabled),
          whole_number('x', d.ping_interval),
          text('a', d.ping_host)};
}

}  // namespace

// --- profile

profile::profile() : auth(::zt::qnv::ppp::auth_none) {}

// The index appears only in the four element keys, so rekey can move a profile to another number
// without touching its values.
profile::profile(zlb::configs::agent& store, int index)
    : user(store, key("ppp-prof-%d-user", index), ""),
      pass(store, key("ppp-prof-%d-pass", index), ""),
      apn(store, key("ppp-prof-%d-apn", index), ""),
      params(store, key("ppp-prof-%d-params", index), "") {}

zlb::configs::field_table profile::fields() {
  using namespace zlb::configs;
  return {checked(
              'a',
              [this](int a) {
                // The number is cast to the enumeration only after the range check, so auth never
                // holds a value from outside AUTH_MODES through this path.
                if (AUTH_MODES.holds(a)) auth = static_cast<::zt::qnv::ppp::authentication>(a);
              },
              [this] { return std::to_string(static_cast<int>(auth)); }),
          text('d', dial), whole_flag('v', in_use)};
}

void profile::update() { zlb::configs::read_fields(params, fields()); }

void profile::finalise() { zlb::configs::write_fields(params, fields()); }

// All four keys must change together, or one profile's elements would be spread over two indices.
void profile::rekey(int index) {
  user.set_key(key("ppp-prof-%d-user", index).c_str());
  pass.set_key(key("ppp-prof-%d-pass", index).c_str());
  apn.set_key(key("ppp-prof-%d-apn", index).c_str());
  params.set_key(key("ppp-prof-%d-params", index).c_str());
}

bool apn_acceptable(std::string_view apn) {
  // The bytes are taken as unsigned so that those from 0x80 up pass; as negative chars they would
  // fall below 0x20 and be refused. An empty name passes too.
  for (unsigned char c : apn)
    if (c == '"' || c == '\\' || c == ';' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// The first failing check decides the result, so a profile lacking both dial string and APN gives
// 1. With auth_none the user and password are not looked at. in_use is rewritten on each call, so
// a profile that became incomplete is also taken out of use.
int profile::validate() {
  int result = 0;
  if (dial.empty())
    result = 1;
  else if (apn.peek()[0] == '\0')
    result = 2;
  else if (auth != ::zt::qnv::ppp::auth_none && (user.peek()[0] == '\0' || pass.peek()[0] == '\0'))
    result = 3;
  in_use = result == 0;
  return result;
}

// --- SIM map

SimProfile::SimProfile(zlb::configs::agent& store, int sims)
    : indices_(static_cast<std::size_t>(sims < 1 ? 1 : sims), 0),
      map_(store, "ppp-sim-to-profile", ""),
      profiles(store, "ppp-prof-entries", 5) {
  ZT_ASSERT(sims >= 1);
}

// Resolves a slot to an index that can be used now: -1 stands for the built-in default profile and
// is passed through, while an unknown slot, or one whose profile is missing or not in use, falls
// back to 0. The stored index is not altered, so the choice returns once the profile is in use
// again.
int SimProfile::GetSimProfileIndex(int slot) const {
  if (slot < 0 || slot >= sim_count()) return 0;
  int index = indices_[static_cast<std::size_t>(slot)];
  if (index == -1) return -1;
  auto& list = const_cast<config_vector<profile>&>(profiles);
  profile* p = list[index];
  if (p == nullptr || !p->in_use) return 0;
  return index;
}

// Index 0 is also the fallback, so the profile returned may itself be out of use, or null if the
// list has no entry there; callers check for null.
profile* SimProfile::GetSimProfile(int slot) {
  int index = GetSimProfileIndex(slot);
  if (index == -1) return &default_profile_;
  return profiles[index];
}

profile* SimProfile::GetProfile(int index) {
  if (index == -1) return &default_profile_;
  // Anything outside 0 to 5 is treated as 0, so 9 yields the first profile; only -1 selects the
  // default one.
  if (index < 0 || index > MAX_PROFILE_INDEX) index = 0;
  return profiles[index];
}

// The result tells whether the stored index changed, not whether the call was accepted: setting
// the same index again gives false, just as a refused slot or index does.
bool SimProfile::SetSimProfileIndex(int slot, int index) {
  if (slot < 0 || slot >= sim_count() || index < -1 || index > MAX_PROFILE_INDEX) return false;
  int& stored = indices_[static_cast<std::size_t>(slot)];
  bool changed = stored != index;
  stored = index;
  return changed;
}

int SimProfile::GetProfileLength() {
  zlb::os::mutex_guard g(profiles.lock);
  int n = profiles.size();
  if (profiles.valid() != n) ZT_ASSERT(false);
  return n;
}

// A SIM maps only the first six profiles: the list stops there.
int SimProfile::CreateProfile() {
  zlb::os::mutex_guard g(profiles.lock);
  const int n = profiles.size();
  // With six profiles present nothing is added and the index of the last one, 5, is returned, so
  // the caller gets an existing profile.
  if (n > MAX_PROFILE_INDEX) return n - 1;
  return profiles.add();
}

void SimProfile::Update(std::string const& label, bool second_pass) {
  // The list is read before the map, so the profiles exist by the time the slots refer to them.
  profiles.update(second_pass);
  zlb::configs::read_fields(map_, map_fields(label));
}

// "a": each slot's profile index, comma-separated in slot order.
zlb::configs::field_table SimProfile::map_fields(std::string const& label) {
  // The reader holds the label by reference, so the table must be used while the caller's string
  // is still alive.
  return {zlb::configs::other(
      'a', [this, &label](const char* v) { ParseSimProfileList(label, v); },
      [this] {
        std::string text;
        for (std::size_t s = 0; s < indices_.size(); ++s) text += (s ? "," : "") + std::to_string(indices_[s]);
        return text;
      })};
}

void SimProfile::ParseSimProfileList(std::string const& label, std::string const& text) {
  zt::qnv::CommaParser::Parser p(text.c_str(), static_cast<unsigned>(text.size()));
  for (int slot = 0; slot < sim_count(); ++slot) {
    int index = 0;
    // A refused entry leaves that slot's earlier index alone. With three slots, "0,7,-1" sets slot
    // 0 to profile 0, ignores the 7 for slot 1 and gives slot 2 the default profile.
    if (zt::qnv::CommaParser::GetNext(p, index) && index >= -1 && index <= MAX_PROFILE_INDEX)
      indices_[static_cast<std::size_t>(slot)] = index;
    else
      std::cout << label << " / PKT: ignoring the configuration for sim " << slot << std::endl;
  }
  std::string rest;
  // One more read past the last slot finds out whether the text holds surplus entries; they are
  // reported and otherwise ignored.
  if (p.Get(rest) != zt::utils::csvParser::no_field)
    std::cout << label << " / PKT: warning more sim configurations than available sim slots" << std::endl;
}

// Keeps each slot on the same profile while the list's numbers move. The profile's address is
// remembered first and looked up again afterwards: if a slot used index 2 and the entry before it
// goes away, the profile is found at 1 and the slot becomes 1. Slots on -1 stay there, and a slot
// whose profile was absent or not in use ends at 0.
void SimProfile::Finalise() {
  zlb::os::mutex_guard g(profiles.lock);
  // The profiles each slot points at, before the list is renumbered.
  std::vector<profile*> pointed(indices_.size(), nullptr);
  for (std::size_t s = 0; s < indices_.size(); ++s) {
    profile* p = indices_[s] >= 0 ? profiles[indices_[s]] : nullptr;
    if (p != nullptr && p->in_use) pointed[s] = p;
  }
  profiles.finalise();
  for (std::size_t s = 0; s < indices_.size(); ++s) {
    if (indices_[s] == -1) continue;
    int now = 0;
    for (int i = 0; pointed[s] != nullptr && profiles[i] != nullptr; ++i)
      if (profiles[i] == pointed[s]) now = i;
    indices_[s] = now;
  }
  // The table needs a label to refer to, but only its reader uses one; writing the map logs
  // nothing.
  const std::string written;
  map_.set(zlb::configs::fields_text(map_fields(written)));
}

// --- the records

data::data(zlb::configs::agent& store, zthw::Modems::QNV* board)
    : data(store, static_cast<int>(::zt::qnv::wls_3g::manager::GetSimCount(board))) {}

data::data(zlb::configs::agent& store, int sims)
    : profiles(store, sims),
      params(store, "ppp-params", ""),
      est_params(store, "ppp-est-params", ""),
      maint_params(store, "ppp-maint-params", "") {}

// The tester argument is both input and output: fields absent from the records keep what the
// caller put there. Each fallback below runs after its record has been read, since it depends on
// which fields were found.
void data::read_records(tester_settings& tester) {
  seen s;
  zlb::configs::read_fields(params, link_fields(*this, s));
  // A non-empty record without a readable "m" takes its configured mode from the effective one: 1
  // and 2 carry over, anything else gives 0. An empty record changes nothing.
  if (!s.m && params.peek()[0] != '\0') configured_mode = effective_mode == 1 ? 1 : effective_mode == 2 ? 2 : 0;

  zlb::configs::read_fields(est_params, establishment_fields(*this, tester, s));
  if (est_params.peek()[0] != '\0' && !s.e && !(s.p && s.p_set)) tester.establishment_count = 0;

  zlb::configs::read_fields(maint_params, maintenance_fields(*this, tester));
  // A poll period of 0 takes over the retry period: poll 0 with retry 30 becomes poll 30 with
  // retry 0.
  if (tester.poll == 0) {
    tester.poll = tester.retry;
    tester.retry = 0;
  }
}

void data::write_records(tester_settings const& tester) {
  // The field tables bind to members they could also write, so a const tester needs a local copy;
  // s is likewise there only because the tables ask for it.
  tester_settings t = tester;
  seen s;
  zlb::configs::write_fields(params, link_fields(*this, s));
  zlb::configs::write_fields(est_params, establishment_fields(*this, t, s));
  zlb::configs::write_fields(maint_params, maintenance_fields(*this, t));
}

namespace {

tester_settings settings_of(ConnectionTester::ConnectionTester& t) {
  tester_settings s;
  s.operation = t.GetOperation();
  s.poll = t.PollPeriod();
  s.retry = t.RetryPeriod();
  s.retries = t.Retries();
  s.establishment_interval = t.EstablishmentInterval();
  s.establishment_count = t.EstablishmentCount();
  return s;
}

}  // namespace

void data::update(std::string const& label, bool second_pass, int module_type,
                  ConnectionTester::ConnectionTester& tester) {
  (void)module_type;
  // The map comes before the records, so a valid "c" in "ppp-params" has the last word on the
  // first slot's profile.
  profiles.Update(label, second_pass);
  // Starting from the tester's own values lets fields missing from the records keep them when
  // Configure hands everything back.
  tester_settings s = settings_of(tester);
  read_records(s);
  if (!second_pass) {
    tester.Update();
    tester.Configure(s.operation, s.poll, s.retry, s.retries, s.establishment_interval, s.establishment_count);
  }
}

void data::finalise(ConnectionTester::ConnectionTester& tester) {
  // Renumbering must come first: write_records stores slot 0's index in "c", which would otherwise
  // still be the old number.
  profiles.Finalise();
  write_records(settings_of(tester));
  tester.Finalise();
}

std::string up_command_text() {
  // Each path is first mapped by unit_path and then escaped, so it stays one word in the script.
  auto at = [](char const* unit) { return EscapeShellCharacters(zt::platform::unit_path(unit)); };
  const std::string resolv = at("/var/run/ppp0.resolv");
  // The name servers are tested quoted: an unset one must not write an
  // empty "nameserver" line.
  return "#!/bin/sh\n"
         "\n"
         "echo STATE-IP-UP > " + at("/var/run/ppp0.connectstate") + " \n"
         "echo 1 > " + at("/tmp/ifev.ppp0") + "\n"
         "echo  > " + resolv + "\n"
         "if [ -n \"$DNS1\" ]; then echo \"nameserver $DNS1\" >> " + resolv + "; fi\n"
         "if [ -n \"$DNS2\" ]; then echo \"nameserver $DNS2\" >> " + resolv + "; fi\n"
         "sh " + at("/etc/ip-up") + "\n";
}

}  // namespace zt::qnv::wls_3g::ppp
