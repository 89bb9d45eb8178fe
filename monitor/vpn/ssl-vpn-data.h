// The SSL VPN's settings and run-time state: the record behind the five
// configuration elements, the check that the settings can run openvpn, and
// the reset of what an imported client configuration replaces.
#pragma once

#include <atomic>
#include <string>

#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/tcpip/address.h"

namespace zt::qnv::Certificates {
class Manager;
}

namespace zt::qnv::vpn {

// The supervision's view of openvpn.
enum client_states : int {
  STATE_DISABLED = 0,
  STATE_STARTED = 1,
  STATE_CONFIG_INVALID = 2,
  STATE_CONNECTING = 3,
  STATE_WAIT = 4,
  STATE_AUTH = 5,
  STATE_GET_CONFIG = 6,
  STATE_ASSIGN_IP = 7,
  STATE_ADD_ROUTES = 8,
  STATE_CONNECTED = 9,
  STATE_RECONNECTING = 10,
  STATE_EXITING = 11,
};

enum config_errors : int { ERROR_NONE = 0, ERROR_NO_REMOTE = 1, ERROR_NO_CERTIFICATE = 4, ERROR_NO_CREDENTIALS = 5 };

inline constexpr int DEFAULT_PORT = 1194;
inline constexpr int REMOTES = 2;

// The cipher of a crypto value; any value outside the table gives "BF-CBC".
const char* cipher_name(int crypto);
// The crypto value of a cipher name, or -1 for a name not in the table.
int cipher_value(const std::string& name);

// The numbers openvpn takes, for the pages and the import alike; a text
// outside them, or one that is no decimal number, is refused:
//   remote port: 1 .. 65535, a TCP or UDP port.
//   tun-mtu: 0 (no "tun-mtu" line) or 100 .. 65535: openvpn refuses an MTU
//     below 100, and no Linux interface takes one above 65535.
inline constexpr zlb::configs::field_range REMOTE_PORTS{1, 65535};
inline constexpr zlb::configs::field_range TUN_MTUS{100, 65535, true};
// True and the value in out when the text (blanks around it allowed) is in
// range; false and out untouched otherwise.
bool remote_port_allowed(const char* text, int& out);
bool tun_mtu_allowed(const char* text, int& out);

// Texts that reach openvpn's configuration: no control character, and for a
// host also no blank and no quote, so that none can end its line or its word.
bool text_safe(const std::string& text);
bool host_safe(const std::string& text);

class data {
 public:
  explicit data(zlb::configs::agent& store);
  data(const data&) = delete;
  data& operator=(const data&) = delete;

  void update();
  void finalise();
  void clear();
  bool validate_config(Certificates::Manager& certificates);

  // The remote elements' texts. The setters refuse (false) a text that is
  // not safe in openvpn's configuration and keep the stored one.
  std::string remote_host(int i) const;
  bool set_remote_host(int i, const std::string& host);
  std::string common_name() const;
  bool set_common_name(const std::string& name);
  // Refuses (false, nothing changed) a text that is not safe, and a user
  // name with ';' or '=': it is an item of "vpn-conf-user-auth" before the
  // password, where those would end it and add items of their own.
  bool set_credentials(const std::string& new_user, const std::string& new_password);

  // Set from the control command and the supervision thread, read anywhere.
  std::atomic<bool> enabled{false};
  int mode = 1;
  bool persistTun = false;
  int protocol = 0;
  bool useLoopback = false;
  int layer = 1;
  bool bridgeToLan = false;
  bool useStaticAddress = false;
  zlb::tcpip::address staticAddress;
  zlb::tcpip::address staticNetmask;
  int remotePort[REMOTES] = {DEFAULT_PORT, DEFAULT_PORT};
  int pingInterval = 30;
  int pingTimeout = 120;
  int compression = 0;
  int crypto = 2;
  int tunMtu = 1500;
  int fragment = 0;
  int renegSecs = 3600;
  bool clientToClient = false;
  bool remoteCertIsNSCertTypeServer = false;
  int keyDirection = 0;
  bool userAuth = false;
  std::string user;
  std::string password;

  // Run-time.
  std::atomic<bool> restartRequested{false};
  std::atomic<bool> configValid{false};
  std::atomic<int> configError{ERROR_NONE};
  std::atomic<int> clientState{STATE_DISABLED};
  std::atomic<unsigned long> connectedSince{0};

 private:
  zlb::configs::element conf_;
  zlb::configs::element ports_;
  zlb::configs::element remotes_[REMOTES];
  zlb::configs::element common_name_;
  zlb::configs::element user_auth_;
};

}  // namespace zt::qnv::vpn
