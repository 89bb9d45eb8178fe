// The SSL VPN's record: reading and writing its five elements, the check of
// the settings and the reset before an import.
#include "monitor/vpn/ssl-vpn-data.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitor/network/record-fields.h"
#include "monitor/shell-escape.h"
#include "monitor/vpn/certificates.h"
#include "zlb/configs/tokenise.h"
#include "zlb/os/mutex.h"

namespace zt::qnv::vpn {

namespace {

const char* const CIPHERS[] = {"DES-CBC", "DES-EDE3-CBC", "BF-CBC", "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
constexpr int CIPHER_COUNT = sizeof CIPHERS / sizeof CIPHERS[0];

int number(const char* text) { return static_cast<int>(std::strtoul(text, nullptr, 10)); }
bool flag(const char* text) { return number(text) != 0; }

// Walks a record's items; last is the key whose value runs to the end.
template <typename F>
void walk(zlb::configs::element& e, char last, F&& f) {
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(e, ';', value, next, last)) f(key, value);
}

std::string remote_key(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "vpn-rem-addr-conf-%d", i);
  return buf;
}

}  // namespace

const char* cipher_name(int crypto) { return crypto >= 0 && crypto < CIPHER_COUNT ? CIPHERS[crypto] : "BF-CBC"; }

int cipher_value(const std::string& name) {
  for (int i = 0; i < CIPHER_COUNT; ++i)
    if (name == CIPHERS[i]) return i;
  return -1;
}

namespace {

// Decimal digits with blanks around them, at most high.
bool decimal(const char* text, long high, long& out) {
  if (text == nullptr) return false;
  while (*text == ' ' || *text == '\t') ++text;
  long value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > high) return false;
  }
  if (p == text) return false;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0') return false;
  out = value;
  return true;
}

}  // namespace

bool remote_port_allowed(const char* text, int& out) {
  long v = 0;
  if (!decimal(text, REMOTE_PORT_MAX, v) || v < REMOTE_PORT_MIN) return false;
  out = static_cast<int>(v);
  return true;
}

bool tun_mtu_allowed(const char* text, int& out) {
  long v = 0;
  if (!decimal(text, TUN_MTU_MAX, v) || (v != 0 && v < TUN_MTU_MIN)) return false;
  out = static_cast<int>(v);
  return true;
}

bool text_safe(const std::string& text) { return !has_control_characters(text); }

bool host_safe(const std::string& text) {
  return text_safe(text) && text.find_first_of(" \"'\\") == std::string::npos;
}

data::data(zlb::configs::agent& store)
    : conf_(store, "vpn-conf", ""),
      ports_(store, "vpn-rem-port-conf", ""),
      common_name_(store, "vpn-conf-comm-name", ""),
      user_auth_(store, "vpn-conf-user-auth", "") {
  for (int i = 0; i < REMOTES; ++i) remotes_[i].insert(store, remote_key(i).c_str(), "");
}

std::string data::remote_host(int i) const {
  if (i < 0 || i >= REMOTES || remotes_[i].peek() == nullptr) return std::string();
  return remotes_[i].peek();
}

bool data::set_remote_host(int i, const std::string& host) {
  if (i < 0 || i >= REMOTES || !host_safe(host)) return false;
  return remotes_[i].set(host);
}

std::string data::common_name() const { return common_name_.peek() != nullptr ? common_name_.peek() : ""; }

bool data::set_common_name(const std::string& name) {
  if (!text_safe(name)) return false;
  return common_name_.set(name);
}

bool data::set_credentials(const std::string& new_user, const std::string& new_password) {
  if (!text_safe(new_user) || !text_safe(new_password) || !zlb::configs::is_field_text(new_user)) return false;
  user = new_user;
  password = new_password;
  return true;
}

void data::update() {
  useLoopback = false;
  // "z" is the static-address flag only in a record that holds both
  // addresses; older records used it for the key direction.
  bool has_q = false, has_r = false, has_y = false;
  walk(conf_, 0, [&](char key, const char*) {
    has_q = has_q || key == 'q';
    has_r = has_r || key == 'r';
    has_y = has_y || key == 'y';
  });
  walk(conf_, 0, [&](char key, const char* v) {
    switch (key) {
      case 'e': enabled.store(flag(v)); break;
      case 'n': useLoopback = flag(v); break;
      case 'm': mode = number(v); break;
      case 'p': persistTun = flag(v); break;
      case 'x': protocol = number(v); break;
      case 'l': layer = number(v); break;
      case 'v': bridgeToLan = flag(v); break;
      case 'i': pingInterval = number(v); break;
      case 'o': pingTimeout = number(v); break;
      case 'c': compression = number(v); break;
      case 'a': crypto = number(v); break;
      case 'b': tunMtu = number(v); break;
      case 'g': fragment = number(v); break;
      case 'h': renegSecs = number(v); break;
      case 'y': remoteCertIsNSCertTypeServer = flag(v); break;
      case 'z':
        if (has_q && has_r)
          useStaticAddress = flag(v);
        else
          keyDirection = number(v);
        break;
      case 'q': record::address(v, staticAddress); break;
      case 'r': record::address(v, staticNetmask); break;
      case 'f': keyDirection = number(v); break;
      default: break;
    }
  });
  // A record that was never used asks for a server certificate.
  if (!has_y) remoteCertIsNSCertTypeServer = !enabled.load() && remote_host(0).empty();
  walk(ports_, 0, [&](char key, const char* v) {
    if (key == 'a') remotePort[0] = number(v);
    if (key == 'b') remotePort[1] = number(v);
  });
  walk(user_auth_, 'p', [&](char key, const char* v) {
    switch (key) {
      case 'e': userAuth = flag(v); break;
      case 'u': user = v; break;
      case 'p': password = v; break;
      default: break;
    }
  });
}

void data::finalise() {
  if (pingTimeout < 2 * pingInterval) pingTimeout = 2 * pingInterval;
  conf_.formatted_set("e=%d;n=%d;m=%d;p=%d;x=%d;l=%d;v=%d;i=%d;o=%d;c=%d;a=%d;b=%d;g=%d;h=%d;y=%d;z=%d;q=%s;r=%s;f=%d",
                      enabled.load() ? 1 : 0, useLoopback ? 1 : 0, mode, persistTun ? 1 : 0, protocol, layer,
                      bridgeToLan ? 1 : 0, pingInterval, pingTimeout, compression, crypto, tunMtu, fragment,
                      renegSecs, remoteCertIsNSCertTypeServer ? 1 : 0, useStaticAddress ? 1 : 0,
                      staticAddress.get_address_str().c_str(), staticNetmask.get_address_str().c_str(), keyDirection);
  std::string ports;
  const char letters[REMOTES] = {'a', 'b'};
  for (int i = 0; i < REMOTES; ++i) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%c=%d;", letters[i], remotePort[i]);
    ports += buf;
  }
  ports_.set(ports);
  user_auth_.set("e=" + std::to_string(userAuth ? 1 : 0) + ";u=" + user + ";p=" + password);
}

void data::clear() {
  persistTun = false;
  protocol = 0;
  useLoopback = false;
  bridgeToLan = false;
  keyDirection = 0;
  remoteCertIsNSCertTypeServer = false;
  userAuth = false;
  layer = 1;
  remotes_[0].set("");
  remotePort[0] = DEFAULT_PORT;
  pingInterval = 30;
  pingTimeout = 120;
  compression = 0;
  crypto = 2;
  tunMtu = 1500;
  fragment = 0;
  renegSecs = 3600;
  common_name_.set("");
  user.clear();
  password.clear();
}

bool data::validate_config(Certificates::Manager& certificates) {
  configValid.store(false);
  if (mode == 0) mode = 1;
  if (mode == 1) {
    bool remote = false;
    for (int i = 0; i < REMOTES; ++i)
      if (!remote_host(i).empty() && remotePort[i] > 0) remote = true;
    if (!remote) {
      configError.store(ERROR_NO_REMOTE);
      return false;
    }
  }
  {
    zlb::os::mutex_guard g(certificates.get_lock());
    Certificates::CertificateStore* store = certificates.Certificate(common_name());
    if (store == nullptr) {
      store = certificates.default_cert();
      if (store == nullptr) {
        configError.store(ERROR_NO_CERTIFICATE);
        return false;
      }
      common_name_.set(store->commonName);
    }
  }
  if (userAuth && (user.empty() || password.empty())) {
    configError.store(ERROR_NO_CREDENTIALS);
    return false;
  }
  configValid.store(true);
  return true;
}

}  // namespace zt::qnv::vpn
