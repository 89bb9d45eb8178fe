// The packet-data settings records, the connection profiles and the SIM map.
#include "monitor/cellular/wls-3g-ppp-data.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "monitor/cellular/csv-parser.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/network/connection-tester.h"
#include "monitor/shell-escape.h"
#include "platform/root.h"
#include "zlb/configs/tokenise.h"
#include "zlb/log/report.h"

namespace zt::qnv::wls_3g::ppp {

namespace {

std::string key(char const* format, int index) {
  char name[zlb::configs::element::max_key + 1];
  std::snprintf(name, sizeof name, format, index);
  return name;
}

// A whole decimal number; anything else leaves the value as it was, so a
// broken field keeps its default.
template <typename T>
bool read_number(char const* text, T& out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  if constexpr (std::is_unsigned_v<T>) {
    if (v < 0 || static_cast<unsigned long>(v) > UINT_MAX) return false;
  } else {
    if (v < INT_MIN || v > INT_MAX) return false;
  }
  out = static_cast<T>(v);
  return true;
}

bool read_flag(char const* text, bool& out) {
  long v = 0;
  if (!read_number(text, v)) return false;
  out = v != 0;
  return true;
}

// Walks "k=v;k=v" of an element, handing each key and value to f.
template <typename F>
void each_item(zlb::configs::element& e, F f) {
  char* value = nullptr;
  char* next = nullptr;
  while (char k = zlb::configs::tokenise_element(e, ';', value, next, 0)) f(k, value);
}

}  // namespace

// --- profile

profile::profile() : auth(::zt::qnv::ppp::auth_none) {}

profile::profile(zlb::configs::agent& store, int index)
    : user(store, key("ppp-prof-%d-user", index), ""),
      pass(store, key("ppp-prof-%d-pass", index), ""),
      apn(store, key("ppp-prof-%d-apn", index), ""),
      params(store, key("ppp-prof-%d-params", index), "") {}

void profile::update() {
  each_item(params, [this](char k, char const* v) {
    switch (k) {
      case 'a': {
        int a = 0;
        if (read_number(v, a) && a >= 0 && a <= 2) auth = static_cast<::zt::qnv::ppp::authentication>(a);
        break;
      }
      case 'd': dial = v; break;
      case 'v': read_flag(v, in_use); break;
      default: break;
    }
  });
}

void profile::finalise() { params.formatted_set("a=%d;d=%s;v=%d", static_cast<int>(auth), dial.c_str(), in_use ? 1 : 0); }

void profile::rekey(int index) {
  user.set_key(key("ppp-prof-%d-user", index).c_str());
  pass.set_key(key("ppp-prof-%d-pass", index).c_str());
  apn.set_key(key("ppp-prof-%d-apn", index).c_str());
  params.set_key(key("ppp-prof-%d-params", index).c_str());
}

bool apn_acceptable(std::string_view apn) {
  for (unsigned char c : apn)
    if (c == '"' || c == '\\' || c == ';' || c < 0x20 || c == 0x7f) return false;
  return true;
}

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

int SimProfile::GetSimProfileIndex(int slot) const {
  if (slot < 0 || slot >= sim_count()) return 0;
  int index = indices_[static_cast<std::size_t>(slot)];
  if (index == -1) return -1;
  auto& list = const_cast<config_vector<profile>&>(profiles);
  profile* p = list[index];
  if (p == nullptr || !p->in_use) return 0;
  return index;
}

profile* SimProfile::GetSimProfile(int slot) {
  int index = GetSimProfileIndex(slot);
  if (index == -1) return &default_profile_;
  return profiles[index];
}

profile* SimProfile::GetProfile(int index) {
  if (index == -1) return &default_profile_;
  if (index < 0 || index > MAX_PROFILE_INDEX) index = 0;
  return profiles[index];
}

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
  if (n > MAX_PROFILE_INDEX) return n - 1;
  return profiles.add();
}

void SimProfile::Update(std::string const& label, bool second_pass) {
  profiles.update(second_pass);
  each_item(map_, [&](char k, char const* v) {
    if (k == 'a') ParseSimProfileList(label, v);
  });
}

void SimProfile::ParseSimProfileList(std::string const& label, std::string const& text) {
  zt::qnv::CommaParser::Parser p(text.c_str(), static_cast<unsigned>(text.size()));
  for (int slot = 0; slot < sim_count(); ++slot) {
    int index = 0;
    if (zt::qnv::CommaParser::GetNext(p, index) && index >= -1 && index <= MAX_PROFILE_INDEX)
      indices_[static_cast<std::size_t>(slot)] = index;
    else
      std::cout << label << " / PKT: ignoring the configuration for sim " << slot << std::endl;
  }
  std::string rest;
  if (p.Get(rest) != zt::utils::csvParser::no_field)
    std::cout << label << " / PKT: warning more sim configurations than available sim slots" << std::endl;
}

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
  std::string text = "a=";
  for (std::size_t s = 0; s < indices_.size(); ++s) text += (s ? "," : "") + std::to_string(indices_[s]);
  map_.set(text);
}

// --- the records

data::data(zlb::configs::agent& store, zthw::Modems::QNV* board)
    : data(store, static_cast<int>(::zt::qnv::wls_3g::manager::GetSimCount(board))) {}

data::data(zlb::configs::agent& store, int sims)
    : profiles(store, sims),
      params(store, "ppp-params", ""),
      est_params(store, "ppp-est-params", ""),
      maint_params(store, "ppp-maint-params", "") {}

void data::read_records(tester_settings& tester) {
  bool have_m = false;
  each_item(params, [&](char k, char const* v) {
    switch (k) {
      case 'e': {
        int e = effective_mode;
        if (read_number(v, e)) effective_mode = e;
        break;
      }
      case 'm': {
        int m = configured_mode;
        have_m = read_number(v, m);
        if (have_m) configured_mode = m;
        break;
      }
      case 'c': {
        int index = 0;
        if (read_number(v, index)) profiles.SetSimProfileIndex(0, index);
        break;
      }
      case 't': read_number(v, on_demand_idle); break;
      case 'r': read_number(v, on_demand_redial); break;
      case 'd': read_flag(v, debug); break;
      default: break;
    }
  });
  if (!have_m && params.peek()[0] != '\0')
    configured_mode = effective_mode == 1 ? 1 : effective_mode == 2 ? 2 : 0;

  bool have_e = false;
  bool p_set = false;
  bool have_p = false;
  each_item(est_params, [&](char k, char const* v) {
    switch (k) {
      case 'n': read_number(v, init_timeout); break;
      case 't': read_number(v, connect_timeout); break;
      case 'e': have_e = read_number(v, tester.establishment_count); break;
      case 'q': read_number(v, tester.establishment_interval); break;
      case 'r': read_number(v, rf_restart_threshold); break;
      case 'b': read_number(v, reboot_threshold); break;
      case 'c': read_number(v, csd_threshold); break;
      case 'd': read_number(v, csd_fallback_minutes); break;
      case 'p': have_p = read_flag(v, p_set); break;
      default: break;
    }
  });
  if (est_params.peek()[0] != '\0' && !have_e && !(have_p && p_set)) tester.establishment_count = 0;

  each_item(maint_params, [&](char k, char const* v) {
    switch (k) {
      case 'm': {
        int m = 0;
        ConnectionTester::Operation op;
        if (read_number(v, m) && ConnectionTester::ConvertOperation(m, op)) tester.operation = op;
        break;
      }
      case 'i': {
        unsigned minutes = 0;
        if (read_number(v, minutes) && minutes <= UINT_MAX / 60) tester.poll = minutes * 60;
        break;
      }
      case 'j': read_number(v, tester.poll); break;
      case 't': read_number(v, tester.retry); break;
      case 'n': read_number(v, tester.retries); break;
      case 'r': read_number(v, registration_timeout); break;
      case 'l': read_flag(v, ping_enabled); break;
      case 'x': read_number(v, ping_interval); break;
      case 'a': ping_host = v; break;
      default: break;
    }
  });
  if (tester.poll == 0) {
    tester.poll = tester.retry;
    tester.retry = 0;
  }
}

void data::write_records(tester_settings const& tester) {
  params.formatted_set("e=%d;m=%d;c=%d;t=%d;r=%d;d=%d", effective_mode.load(), configured_mode.load(),
                       profiles.GetSimProfileIndex(0), static_cast<int>(on_demand_idle),
                       static_cast<int>(on_demand_redial), debug ? 1 : 0);
  est_params.formatted_set("n=%d;t=%d;e=%d;q=%d;r=%d;b=%d;c=%d;d=%d", static_cast<int>(init_timeout),
                           static_cast<int>(connect_timeout), static_cast<int>(tester.establishment_count),
                           static_cast<int>(tester.establishment_interval), rf_restart_threshold, reboot_threshold,
                           csd_threshold, static_cast<int>(csd_fallback_minutes));
  maint_params.formatted_set("m=%d;i=%d;j=%d;t=%d;n=%d;r=%d;l=%d;x=%d;a=%s", static_cast<int>(tester.operation),
                             static_cast<int>(tester.poll / 60), static_cast<int>(tester.poll),
                             static_cast<int>(tester.retry), static_cast<int>(tester.retries),
                             static_cast<int>(registration_timeout), ping_enabled ? 1 : 0, ping_interval,
                             ping_host.c_str());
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
  profiles.Update(label, second_pass);
  tester_settings s = settings_of(tester);
  read_records(s);
  if (!second_pass) {
    tester.Update();
    tester.Configure(s.operation, s.poll, s.retry, s.retries, s.establishment_interval, s.establishment_count);
  }
}

void data::finalise(ConnectionTester::ConnectionTester& tester) {
  profiles.Finalise();
  write_records(settings_of(tester));
  tester.Finalise();
}

std::string up_command_text() {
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
