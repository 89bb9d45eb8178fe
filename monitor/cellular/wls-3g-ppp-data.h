// The cellular packet-data settings: the link modes and thresholds
// ("ppp-params", "ppp-est-params", "ppp-maint-params"), the connection
// profiles ("ppp-prof-<n>-user/-pass/-apn/-params", counted by
// "ppp-prof-entries") and which profile each SIM slot uses
// ("ppp-sim-to-profile").
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/file-writer.h"
#include "monitor/network/config-vector.h"
#include "monitor/network/connection-tester-types.h"
#include "monitor/network/ppp-secrets.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"

namespace zthw::Modems {
class QNV;
}
namespace zt::qnv::ConnectionTester {
class ConnectionTester;
}

namespace zt::qnv::wls_3g {

using FileWriter = ::zt::qnv::FileWriter;

namespace ppp {

enum link_connection_mode : int { link_disabled = 0, link_always_on = 1, link_on_demand = 2, link_follow_vrrp = 3 };
// The modes a page may set.
inline constexpr zlb::configs::field_range LINK_MODES{link_disabled, link_follow_vrrp};

// The longest access point name a profile keeps.
constexpr std::size_t APN_MAX = 80;

// Whether a text may stand as a profile's access point name: it holds none
// of the characters that would end its quoted value in the module's
// commands or start a line or a command of its own in the chat script (a
// double quote, a backslash, a semicolon, a control character). Whether
// there is one at all is the profile's validation (an empty name gives 2).
bool apn_acceptable(std::string_view apn);

// The authentications a profile may ask for.
inline constexpr zlb::configs::field_range AUTH_MODES{::zt::qnv::ppp::auth_none, ::zt::qnv::ppp::auth_chap};

class profile {
 public:
  // The default profile: no elements, not in use, no authentication.
  profile();
  profile(zlb::configs::agent& store, int index);
  profile(profile const&) = delete;
  profile& operator=(profile const&) = delete;

  void update();
  void finalise();
  void rekey(int index);
  // 0 usable (in use set); 1 no dial string, 2 no APN, 3 a user or
  // password missing with authentication (in use cleared).
  int validate();

  bool in_use = false;
  zlb::configs::element user;
  zlb::configs::element pass;
  zlb::configs::element apn;
  std::string dial = "*99#";
  ::zt::qnv::ppp::authentication auth = ::zt::qnv::ppp::auth_chap;
  zlb::configs::element params;
  bool changed = false;

 private:
  zlb::configs::field_table fields();
};

class SimProfile {
 public:
  static constexpr int MAX_PROFILE_INDEX = 5;

  SimProfile(zlb::configs::agent& store, int sims);

  int GetSimProfileIndex(int slot) const;
  profile* GetSimProfile(int slot);
  profile* GetProfile(int index);
  bool SetSimProfileIndex(int slot, int index);
  int GetProfileLength();
  int CreateProfile();

  void Import() { profiles.import(); }
  void Update(std::string const& label, bool second_pass);
  void Finalise();
  void ParseSimProfileList(std::string const& label, std::string const& text);

  int sim_count() const { return static_cast<int>(indices_.size()); }
  // The profile list's lock: held while the list or the SIM map is walked.
  zlb::os::mutex& lock() { return profiles.lock; }

 private:
  // The map's fields; the label is for what reading it logs.
  zlb::configs::field_table map_fields(std::string const& label);

  std::vector<int> indices_;
  zlb::configs::element map_;
  config_vector<profile> profiles;
  profile default_profile_;
};

// The link tester's settings as the records carry them.
struct tester_settings {
  ConnectionTester::Operation operation = ConnectionTester::OPERATION_DISABLED;
  unsigned poll = 0;
  unsigned retry = 0;
  unsigned retries = 0;
  unsigned establishment_interval = 0;
  unsigned establishment_count = 0;
};

class data {
 public:
  data(zlb::configs::agent& store, zthw::Modems::QNV* board);
  data(zlb::configs::agent& store, int sims);

  void import() { profiles.Import(); }
  void update(std::string const& label, bool second_pass, int module_type,
              ConnectionTester::ConnectionTester& tester);
  void finalise(ConnectionTester::ConnectionTester& tester);

  // The three records read over the tester's current settings, and written
  // with the tester's settings.
  void read_records(tester_settings& tester);
  void write_records(tester_settings const& tester);

  // The VRRP callbacks and the configuration write them from other threads.
  std::atomic<int> effective_mode{link_disabled};
  std::atomic<int> configured_mode{link_disabled};
  SimProfile profiles;
  unsigned on_demand_idle = 10;
  unsigned on_demand_redial = 30;
  bool debug = false;
  zlb::configs::element params;
  std::atomic<bool> changed{false};
  unsigned init_timeout = 120;
  unsigned connect_timeout = 45;
  int rf_restart_threshold = 3;
  int reboot_threshold = 12;
  int csd_threshold = 0;
  unsigned csd_fallback_minutes = 15;
  zlb::configs::element est_params;
  unsigned registration_timeout = 5;
  zlb::configs::element maint_params;
  bool ping_enabled = false;
  int ping_interval = 10;
  std::string ping_host;
  std::string label = "WLS";

  // Run-time fields of the session; the SNMP agent and the DNP3 outstation
  // read them from their own threads.
  std::atomic<int> state{0};
  std::atomic<int> snmp_state{0};
  std::atomic<int> error_code{0};
  std::atomic<bool> error_flag{false};
  std::atomic<unsigned long> connect_time{0};
  std::atomic<unsigned long> accumulated_time{0};
  std::atomic<unsigned> connections{0};
};

// The script pppd runs when the link is up: the connect state, the
// interface trigger, the name servers pppd learned (only those it set).
std::string up_command_text();
// Writes it to "/tmp/ppp-if-up"; false when a write failed.
bool write_up_command(std::string const& label);

// What the PPP files are made for, besides the profile.
struct link_files {
  std::string label;
  int module_type = 0;
  bool debug = false;
  int effective_mode = link_disabled;
  std::string device;  // the module's data port, for pppd
};

// The chat scripts "/tmp/config/ppp-connect" and "/tmp/config/ppp-hangup",
// the pppd options "/tmp/config/options.3g" (from "/etc/options-base" or,
// on demand, "/etc/options-base-demand") and the interface-up script; then
// the PPP secret from the profile. False for an incomplete profile, a user
// name pppd's option syntax cannot carry, or a file that cannot be written.
bool write_ppp_files(profile const& p, link_files const& link, ::zt::qnv::ppp::password_entry& secret);
// The profile is complete enough to connect with (in use is not asked).
bool profile_complete(profile const& p);

}  // namespace ppp
}  // namespace zt::qnv::wls_3g
