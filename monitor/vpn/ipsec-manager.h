// The IPsec tunnel model: four tunnel groups of a primary and a secondary
// tunnel, each with its physical layer and ten traffic maps, their records
// in the store (older records converted on reading), the connection names
// the IKE daemon knows them by, and the tunnels' interfaces 7 to 14 in the
// aggregate "Any IPsec". The daemon's two files are written from here too
// (ipsec-config.cpp).
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/network/connection-tester.h"
#include "monitor/network/firewall-service-access.h"
#include "monitor/network/interface-data.h"
#include "monitor/process.h"
#include "monitor/watchdog.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv {
class arena;
}
namespace zlb::web {
class request;
}

namespace zt::qnv::ipsec {

enum ConnectionLevel : int { LEVEL_DOWN = 0, LEVEL_PHASE1 = 1, LEVEL_UP = 2 };
enum RedundancyModelMode : int { REDUNDANCY_0 = 0, REDUNDANCY_1 = 1, REDUNDANCY_2 = 2 };
enum NextHopTypeEnum : int { NEXT_HOP_PEER = 1, NEXT_HOP_ADDRESS = 2 };
enum StartupAction : int { STARTUP_ADD = 0, STARTUP_INITIATE = 1 };

// A physical-layer interface that no record has set yet.
inline constexpr int IFACE_UNSET = 51;
inline constexpr int GROUPS = 4;
inline constexpr int TRAFFIC_MAPS = 10;
inline constexpr int EXTRA_ADDRESSES = 11;
// Label lengths the pages may set: every connection name built from them
// ("<group>_<tunnel>_TM9") fits a command line of the daemon's tool.
inline constexpr std::size_t TUNNEL_LABEL_MAX = 10;
inline constexpr std::size_t GROUP_LABEL_MAX = 32;

// The numbers the IKE daemon takes:
//   the MTU: 0 (no "overridemtu" line), else 68 .. 65535, an IPv4
//     interface's MTU (RFC 791's least, and the most an interface takes).
//   the IKE and key lifetimes: 1 .. 1440 minutes; the daemon takes lifetimes
//     of at most 24 h for the keying channel and for the keys.
inline constexpr zlb::configs::field_range MTUS{68, 65535, true};
inline constexpr zlb::configs::field_range LIFETIME_MINUTES{1, 24 * 60};

// The wizard's rule for a label: not empty, at most max characters, a letter
// first, then letters, digits, '_', '-' and '.'; so a connection name is
// safe as a file name and as one shell word.
bool LabelAllowed(const std::string& text, std::size_t max);

// The XAUTH texts and the algorithm names as the daemon's file takes them;
// one that breaks its syntax makes the daemon refuse the file whole, every
// tunnel with it. Longer texts are refused, never cut.
inline constexpr zlb::configs::field_range XAUTH_LENGTHS{0, 80};
inline constexpr std::size_t ALGORITHM_TEXT_MAX = 32;
// A user is an unquoted word: printable, no blank, quote, backslash or '#',
// and no ';' or '=' (an item of its record).
bool XauthUserAllowed(const std::string& text);
// A password may hold blanks (it is then written quoted), but no control
// character, double quote or backslash, which no quoting carries.
bool XauthPasswordAllowed(const std::string& text);
// The word a password is written as: as it stands when it holds nothing the
// daemon's lexer reads otherwise, else in double quotes.
std::string XauthPasswordWord(const std::string& text);
// An algorithm name ("aes256", "sha2_256", "modp2048"): letters, digits and
// '_' only, at most ALGORITHM_TEXT_MAX; empty for none.
bool AlgorithmAllowed(const std::string& text);

// What the service asks of a group (stop, start, restart).
enum service_controls : int { CONTROL_STOP = 0, CONTROL_START = 1, CONTROL_RESTART = 2 };

// Detached "up" commands still running: command line to the pid that leads
// their process group.
using BackgroundCommands = std::map<std::string, int>;

// One line of the daemon's status listing: which SA it says is established
// (both markers of its phase), the connection between the first two double
// quotes and the SA number after the first '#'. False, and nothing for the
// caller, for any other line.
struct StatusLine {
  bool phase1 = false;
  bool phase2 = false;
  std::string name;
  int sa = 0;
};
bool ParseStatusLine(const std::string& line, StatusLine& out);

// The addresses an up/down file gives ("PLUTO_ME: " and
// "PLUTO_MY_SOURCEIP: " lines); what is no dotted address stays invalid.
void ParseUpDownFile(const std::string& text, zlb::tcpip::address& me, zlb::tcpip::address& source);

bool ValidateRedundancyModelMode(int value);
bool ConvertRedundancyModelMode(int value, RedundancyModelMode& out);

class Manager;
class TunnelGroup;

class TrafficMap {
 public:
  void CloneConfiguration(const TrafficMap& other);
  // The registered interface the local side depends on, or null.
  interface::data* FindAssociatedInterface(arena& a) const;
  bool TrafficMapActive(arena& a) const;

  // Supervision (ipsec-supervision.cpp).
  void Check(bool link_up, StartupAction startup, Manager& m, BackgroundCommands& commands);
  void ActivelyRequestLinkDown(Manager& m);
  void MarkRequestedLinkUp(const std::string& name);
  void MarkRequestedLinkDown();
  bool EvaluateInterfaceEvent(const interface::data& d, unsigned long events) const;
  void UpdateConnectedStatusStart() { link_seen = false; }
  void UpdateConnectedStatusLinkUp(int sa, bool& key_changed);
  bool UpdateConnectedStatusFinish();

  bool enabled = false;
  int local_type = 0;
  zlb::tcpip::address local_address;
  int local_prefix = -1;
  int remote_type = 2;
  zlb::tcpip::address remote_address;
  int remote_prefix = -1;

  // Run-time.
  std::string requested_name;
  bool link_up = false;
  bool link_seen = false;
  int up_attempts = 0;
  unsigned long last_request = 0;
  int phase2_sa = -1;
};

class PhysicalLayerConfiguration {
 public:
  PhysicalLayerConfiguration(zlb::configs::agent& store, int group, int sub);

  void Configure(int iface, NextHopTypeEnum type, const zlb::tcpip::address& next_hop, const char* remote_host);
  void UpdateConfigure(int iface, NextHopTypeEnum type, const zlb::tcpip::address& next_hop);
  void CloneConfiguration(const PhysicalLayerConfiguration& other);
  void Invalidate();
  std::string RemoteHost() const { return remote_host.peek(); }
  void BackCompat(arena& a);
  bool IsRouteToRemoteUp(arena& a) const;

  int interface_id = interface::IFACE_NONE;
  NextHopTypeEnum next_hop_type = NEXT_HOP_PEER;
  zlb::tcpip::address next_hop;
  zlb::configs::element remote_host;
};

class IPSecTunnel {
 public:
  IPSecTunnel(arena& a, TunnelGroup& group, interface::aggregate_interface& aggregate, int group_index, int sub);
  IPSecTunnel(const IPSecTunnel&) = delete;
  IPSecTunnel& operator=(const IPSecTunnel&) = delete;

  void Update(arena& a);
  void Finalise();

  bool Enabled() const { return valid && enabled; }
  void Validate() { valid = true; }
  void Enable(bool on);
  void Label(const char* text);
  const std::string& Label() const { return label; }
  std::string GroupLabel() const;
  std::string ConnectionName(int i) const;
  bool LabelMatches(const std::string& name, int& map_index) const;
  void CloneConfiguration(const IPSecTunnel& other, const std::string& new_label);
  int Errored() const;
  const std::string& KeySuffix() const { return suffix_; }
  int Sub() const { return sub_; }
  interface::data* Interface() const { return iface_; }

  // The records Finalise writes that hold texts; RecordsFit is false when
  // one is longer than an element keeps (its later items would be cut).
  std::string ParamsRecord() const;
  std::string Params2Record() const;
  std::string XauthRecord() const;
  bool RecordsFit() const;

  // The daemon's files (ipsec-config.cpp).
  bool TunnelActive(arena& a) const;
  void CalculateConfigurationParameters(arena& a);
  void AppendConfig(arena& a, char* buf, unsigned size, int conf_fd, int secrets_fd);

  // Supervision (ipsec-supervision.cpp).
  void StartIPSec(arena& a, watchdog::thread_watch& watch, Manager& m, BackgroundCommands& commands,
                  bool restarted, bool& reread_done);
  void StopIPSec();
  void InterfaceEvent(const interface::data& d, unsigned long events);
  void SetRequestedConnectionLevel(ConnectionLevel level);
  // Connection status (ipsec-status.cpp).
  void UpdateConnectedStatusStart();
  void UpdateConnectedStatusMarkPhase1AsUp(arena& a, int sa);
  void UpdateConnectedStatusMarkPhase2AsUp(arena& a, int map_index, int sa);
  void UpdateConnectedStatusFinish(arena& a, bool& links_changed, bool& consistent);
  void SetLinkUp(arena& a, bool& links_changed);
  void SetLinkDown(arena& a, bool& links_changed);
  void GetAllIPAddresses(std::string& out) const;
  bool Connected() const { return connected_since != 0; }

  // The web area's tunnel keys (ipsec-web.cpp); argv starts at
  // the key. The caller holds the manager's mutex.
  static void WebGetIPSecTunnel(zlb::web::request& r, IPSecTunnel* t, int argc, const char** argv);
  static void WebSetIPSecTunnel(zlb::web::request& r, int argc, const char** argv, arena& a, IPSecTunnel* t);

  // Settings.
  std::string label;
  PhysicalLayerConfiguration physical;
  zlb::configs::element local_id;
  int mode = 0;
  int local_protocol = 17;
  int local_port = 1701;
  int remote_protocol = 17;
  int remote_port = 1701;
  TrafficMap maps[TRAFFIC_MAPS];
  zlb::configs::element remote_id;
  zlb::configs::element psk;
  std::string xauth_user;
  std::string xauth_pass;
  std::string cert;
  bool common_cert = false;
  bool valid = false;
  bool enabled = false;
  int p1_auth_mode = 0;
  int p2_auth_mode = 0;
  int startup = STARTUP_INITIATE;
  bool aggr_mode = false;
  std::string ike_encrypt = "aes";
  std::string ike_hash = "sha1";
  std::string ike_group = "modp1024";
  bool init_rekey = true;
  int rekey_margin = 10;
  int rekey_fuzz = 100;
  int ike_lifetime = 60;
  int key_lifetime = 480;
  std::string esp_encrypt = "aes";
  std::string esp_hash = "sha1";
  bool dpd_enabled = true;
  int dpd_delay = 0;
  int dpd_timeout = 0;
  bool clear_route = false;
  bool pfs = false;
  std::string pfs_group;

  // Run-time.
  bool changed = false;
  ConnectionLevel requested_level = LEVEL_DOWN;
  bool level_changed = false;
  unsigned long key_time = 0;
  int phase1_sa = -1;
  bool phase1_changed = false;
  bool phase1_up = false;
  bool phase1_seen = false;
  int up_attempts = 0;
  unsigned long last_attempt = 0;
  bool phase2_changed = false;
  unsigned long connected_since = 0;
  zlb::tcpip::address local_address;

 private:
  // The text the daemon's files get of one tunnel: false when a value could
  // add a line or close its quoting.
  bool DaemonTextsSafe(arena& a) const;

  TunnelGroup& group_;
  const int group_index_;
  const int sub_;
  const std::string suffix_;
  interface::data* iface_ = nullptr;
  zlb::configs::element lcl_;
  zlb::configs::element rem_;
  zlb::configs::element params_;
  zlb::configs::element params2_;
  zlb::configs::element xauth_;
  zlb::configs::element trafmap_;
  std::unique_ptr<zlb::configs::element> map_elements_[TRAFFIC_MAPS];
};

class TunnelGroup {
 public:
  TunnelGroup(arena& a, Manager& m, interface::aggregate_interface& aggregate, int index);
  TunnelGroup(const TunnelGroup&) = delete;
  TunnelGroup& operator=(const TunnelGroup&) = delete;

  void Update(arena& a);
  void Finalise();
  bool Valid() const { return primary.valid || secondary.valid; }
  bool Enabled() const { return primary.Enabled() || secondary.Enabled(); }
  IPSecTunnel& GetActive() { return primary_active ? primary : secondary; }
  IPSecTunnel* GetIPSecTunnel(int i);
  IPSecTunnel* FindIPSecTunnel(const std::string& name, int& map_index);
  void Enable(bool on);
  void RequestRestart();
  void Label(const char* text);
  const std::string& Label() const { return label; }
  void Configure(const std::string& text, RedundancyModelMode mode, unsigned long reconnect, unsigned long exclusive,
                 unsigned long hold);
  void EvaluateValid(arena& a);
  void Stop() {}

  // Supervision and redundancy (ipsec-supervision.cpp).
  void Start(arena& a);
  void StartIPSec(arena& a, watchdog::thread_watch& watch, BackgroundCommands& commands, bool restarted,
                  bool& reread_done);
  void StopIPSec();
  void InterfaceEvent(const interface::data& d, unsigned long events);
  void EvaluateRedundancy(arena& a, bool restart);
  bool ChangeTunnelConnectionLevel(arena& a);
  void SetRequestedConnectionLevel();
  // Connection status (ipsec-status.cpp).
  void UpdateConnectedStatusStart();
  void UpdateConnectedStatusFinish(arena& a, bool& links_changed, bool& consistent, unsigned pass);
  void SetAllLinksDown(arena& a, bool& links_changed);
  void NotifyTunnelUp(IPSecTunnel* t);
  void NotifyTunnelDown(IPSecTunnel* t);
  bool Connected() { return GetActive().Connected(); }
  std::string StatusStr(bool short_form);
  int Index() const { return index_; }
  Manager& GetManager() { return manager_; }

  // The daemon's files (ipsec-config.cpp).
  bool GroupActive(arena& a) const;
  void AppendInterfacesInUse(arena& a, std::list<std::string>& devices);
  void CalculateConfigurationParameters(arena& a);
  void AppendConfig(arena& a, char* buf, unsigned size, int conf_fd, int secrets_fd);

  std::string label;
  bool primary_active = true;
  RedundancyModelMode redundancy_mode = REDUNDANCY_2;
  int reconnect_timeout = 600;
  int primary_exclusive_timeout = 60;
  int secondary_hold_timeout = 0;
  bool active_was_up = false;
  unsigned long last_switch_time = 0;
  unsigned long primary_start_time = 0;
  bool tester_running = false;
  bool poll_timed_out = false;

 private:
  Manager& manager_;
  const int index_;
  zlb::configs::element selector_;
  zlb::configs::element legacy_physical_;

 public:
  IPSecTunnel primary;
  IPSecTunnel secondary;
  ConnectionTester::ConnectionTester tester;
};

class Manager {
 public:
  static constexpr const char* CONFIG_PATH = "/etc/config/ipsec.conf";
  static constexpr const char* SECRETS_PATH = "/etc/config/ipsec.secrets";
  // Where the check of a new configuration writes what it says.
  static constexpr const char* CHECK_OUTPUT = "/tmp/ipsec-check";
  static constexpr unsigned LINE_SIZE = 256;

  explicit Manager(arena& a);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Update();
  void Finalise();
  // Supervision (ipsec-supervision.cpp).
  void Start();
  void Stop() { started_ = false; }
  void Check(watchdog::thread_watch& watch);
  void Control(service_controls control, const char* name);
  void TunnelGroupControl(TunnelGroup& group, service_controls control, const char* name);
  void interface_event(const interface::data& d, unsigned long events);
  void BuildConfigAndStartIPSec(watchdog::thread_watch& watch, bool restart);
  void StopIPSec();
  void StatusLogging(std::ostream& out);
  bool DaemonRunning() const { return daemon_running_; }
  // One command line of the daemon's tool, run to its end.
  void Run(const std::string& command);
  // One detached "up" command through the retry rule: 14 starts, then none
  // until 600 s after the last.
  void StartDetached(const std::string& command, BackgroundCommands& commands, int& attempts,
                     unsigned long& last_time);
  const BackgroundCommands& Background() const { return background_commands_; }
  // Connection status (ipsec-status.cpp).
  bool UpdateConnectedStatus();
  void GetStatusString(std::string& out, bool multi_line);
  void GetRawStatusString(std::string& out);

  bool IPSecEnable() const { return enable_; }
  void IPSecEnable(bool on) { enable_ = on; }
  bool NatTraversalEnable() const { return nat_traversal_; }
  void NatTraversalEnable(bool on) { nat_traversal_ = on; }
  int NatKeepaliveSeconds() const { return nat_keepalive_; }
  void NatKeepaliveSeconds(int s) { nat_keepalive_ = s; }
  int MTU() const { return mtu_; }
  void MTU(int m) { mtu_ = m; }
  bool Debug() const { return debug_; }
  void Debug(bool on) { debug_ = on; }
  // The link testers' log flag.
  const bool& DebugFlag() const { return debug_; }
  arena& Arena() { return arena_; }

  TunnelGroup* GetTunnelGroup(int i);
  int TunnelGroupSize() const { return GROUPS; }
  IPSecTunnel* FindTunnel(const std::string& name, int& map_index);
  void EvaluateValid();
  int Errored();
  // Every tunnel reloads and the daemon restarts on the next pass.
  void Restart();
  void SetUpFirewall();
  bool Started() const { return started_; }

  // The daemon's files (ipsec-config.cpp).
  bool ListInterfacesInUse(std::string& line);
  // Runs the daemon's check on a configuration file (a unit path): true when
  // it is accepted, else false with the first line the check printed.
  bool CheckConfig(const std::string& file, std::string& reason);
  void CalculateConfigurationParameters();
  // Writes both files. A new daemon configuration is first written beside
  // the one in place and checked with the daemon's own tool; only one it
  // accepts replaces the file, otherwise the previous file stays and the
  // refusal is logged once. False when a file cannot be opened.
  bool BuildConfig();
  void SetInterfacesLine(const std::string& line) { interfaces_line_ = line; }
  const std::string& InterfacesLine() const { return interfaces_line_; }

  zlb::os::mutex& get_lock() { return mutex_; }
  interface::aggregate_interface& Aggregate() { return aggregate_; }

 private:
  arena& arena_;
  bool debug_ = false;
  bool enable_ = false;
  bool nat_traversal_ = true;
  int nat_keepalive_ = 45;
  int mtu_ = 0;
  zlb::configs::element globals_;
  firewall::service_access firewall_access_;
  interface::aggregate_interface aggregate_;
  process runner_;
  std::string interfaces_line_;
  // The last configuration the daemon's check refused: the same text is
  // neither checked nor reported again.
  std::string refused_config_;
  zlb::os::mutex mutex_;
  bool restart_pending_ = false;
  unsigned long daemon_check_time_ = 0;
  unsigned long last_consistent_status_time_ = 0;
  bool started_ = false;
  bool daemon_running_ = false;
  std::vector<std::unique_ptr<TunnelGroup>> groups_;
  BackgroundCommands background_commands_;
  void KillBackgroundCommands();
};

}  // namespace zt::qnv::ipsec
