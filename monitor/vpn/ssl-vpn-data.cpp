// The SSL VPN's record: reading and writing its five elements, the check of
// the settings and the reset before an import.
#include "monitor/vpn/ssl-vpn-data.h"

#include <cstdio>
#include <cstring>

#include "monitor/shell-escape.h"
#include "monitor/vpn/certificates.h"
#include "zlb/configs/tokenise.h"
#include "zlb/os/mutex.h"

namespace zt::qnv::vpn {

namespace {

// The index in this list is the value kept under 'a' in the record, so reordering or inserting
// names would change the cipher of stored configurations; a new one belongs at the end.
const char* const CIPHERS[] = {"DES-CBC", "DES-EDE3-CBC", "BF-CBC", "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
constexpr int CIPHER_COUNT = sizeof CIPHERS / sizeof CIPHERS[0];

// The records' numbers are unsigned decimal, kept as int. "z" is the
// static-address flag only in a record that holds both addresses; older
// records used it for the key direction.
zlb::configs::field_table conf_fields(data& d, bool z_is_static) {
  using namespace zlb::configs;
  // The same table serves reading in update() and writing in finalise(). Its entries refer to
  // members of d, so it must not outlive d.
  return {unsigned_flag('e', d.enabled),
          unsigned_flag('n', d.useLoopback),
          unsigned_number('m', d.mode),
          unsigned_flag('p', d.persistTun),
          unsigned_number('x', d.protocol),
          unsigned_number('l', d.layer),
          unsigned_flag('v', d.bridgeToLan),
          unsigned_number('i', d.pingInterval),
          unsigned_number('o', d.pingTimeout),
          unsigned_number('c', d.compression),
          unsigned_number('a', d.crypto),
          unsigned_number('b', d.tunMtu, TUN_MTUS),
          unsigned_number('g', d.fragment),
          unsigned_number('h', d.renegSecs),
          unsigned_flag('y', d.remoteCertIsNSCertTypeServer),
          other(
              'z',
              [&d, z_is_static](const char* v) {
                // A record with 'z' set to 1 but lacking 'q' or 'r' gives keyDirection 1; with
                // both present it turns useStaticAddress on instead. Writing ignores z_is_static.
                if (z_is_static)
                  d.useStaticAddress = read_unsigned_number(v) != 0;
                else
                  d.keyDirection = read_unsigned_number(v);
              },
              [&d] { return std::string(d.useStaticAddress ? "1" : "0"); }),
          address('q', d.staticAddress),
          address('r', d.staticNetmask),
          unsigned_number('f', d.keyDirection)};
}

// Each item of the ports' record ends with its ';'.
static_assert(REMOTES == 2);
// Each port has its own letter, so raising REMOTES needs another entry here, which the assertion
// enforces.
zlb::configs::field_table port_fields(data& d) {
  using namespace zlb::configs;
  return {unsigned_number('a', d.remotePort[0], REMOTE_PORTS), unsigned_number('b', d.remotePort[1], REMOTE_PORTS)};
}

// The password runs to the end of its record: it may hold ';'.
constexpr char LAST_KEY = 'p';

zlb::configs::field_table user_auth_fields(data& d) {
  using namespace zlb::configs;
  return {unsigned_flag('e', d.userAuth), text('u', d.user), text(LAST_KEY, d.password)};
}

// Remote 0 is kept under "vpn-rem-addr-conf-0". The 18 fixed characters, a 32-bit number's 11 at
// most and the terminator fit the buffer.
std::string remote_key(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "vpn-rem-addr-conf-%d", i);
  return buf;
}

}  // namespace

// An index outside the list yields "BF-CBC", the name at index 2, rather than null.
const char* cipher_name(int crypto) { return crypto >= 0 && crypto < CIPHER_COUNT ? CIPHERS[crypto] : "BF-CBC"; }

// The match is exact, case included. Callers must test for -1 before storing it, because
// cipher_name(-1) would quietly turn it into "BF-CBC".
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
    // Checking after each digit stops long input before it can overflow: with high 1500, "15000"
    // passes at 1500 and is refused at the fifth digit.
    if (value > high) return false;
  }
  // No digit was read: the text is empty, blank, or starts with something else such as a sign.
  if (p == text) return false;
  while (*p == ' ' || *p == '\t') ++p;
  // Refuses "80x" and "8 0"; out is written only past this point, so a refusal leaves it
  // unchanged.
  if (*p != '\0') return false;
  out = value;
  return true;
}

}  // namespace

// decimal() enforces just the upper bound; holds() adds the lower one.
bool remote_port_allowed(const char* text, int& out) {
  long v = 0;
  if (!decimal(text, REMOTE_PORTS.max, v) || !REMOTE_PORTS.holds(v)) return false;
  out = static_cast<int>(v);
  return true;
}

bool tun_mtu_allowed(const char* text, int& out) {
  long v = 0;
  if (!decimal(text, TUN_MTUS.max, v) || !TUN_MTUS.holds(v)) return false;
  out = static_cast<int>(v);
  return true;
}

bool text_safe(const std::string& text) { return !has_control_characters(text); }

// An empty host passes, which lets set_remote_host() clear a remote.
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

// Both values are checked before either is assigned, so a refusal keeps the old pair. The name
// must also be field text because the password follows it in the same record. Nothing is stored
// until finalise().
bool data::set_credentials(const std::string& new_user, const std::string& new_password) {
  if (!text_safe(new_user) || !text_safe(new_password) || !zlb::configs::is_field_text(new_user)) return false;
  user = new_user;
  password = new_password;
  return true;
}

void data::update() {
  // Cleared first, so a value from an earlier read cannot survive a record without 'n'.
  useLoopback = false;
  // Which letters the record holds, wherever they stand.
  bool has_q = false, has_r = false, has_y = false;
  auto seen = [](bool& has) { return [&has](const char*) { has = true; }; };
  // A separate pass is needed because 'z' may stand before 'q' and 'r', and its meaning depends on
  // both.
  zlb::configs::read_fields(
      conf_, {zlb::configs::other('q', seen(has_q), nullptr), zlb::configs::other('r', seen(has_r), nullptr),
              zlb::configs::other('y', seen(has_y), nullptr)});
  // Must precede the test below, which relies on the enabled flag just read.
  zlb::configs::read_fields(conf_, conf_fields(*this, has_q && has_r));
  // A record that was never used asks for a server certificate.
  if (!has_y) remoteCertIsNSCertTypeServer = !enabled.load() && remote_host(0).empty();
  zlb::configs::read_fields(ports_, port_fields(*this));
  zlb::configs::read_fields(user_auth_, user_auth_fields(*this), LAST_KEY);
}

void data::finalise() {
  // The timeout covers at least two ping intervals: interval 30 with timeout 40 becomes 60, while
  // 120 stays. The member itself changes too.
  if (pingTimeout < 2 * pingInterval) pingTimeout = 2 * pingInterval;
  zlb::configs::write_fields(conf_, conf_fields(*this, false));
  ports_.set(zlb::configs::terminated_fields_text(port_fields(*this)));
  user_auth_.set(zlb::configs::fields_text(user_auth_fields(*this)));
}

// The first remote and the common name are set in their entries at once; the other values change
// in memory and wait for finalise(). Members not named here, such as enabled and mode, keep their
// values.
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
  // Set first, so every early return leaves the configuration invalid; configError then tells why.
  // Success does not reset configError, so it has meaning only while configValid is false.
  configValid.store(false);
  if (mode == 0) mode = 1;
  if (mode == 1) {
    // Host and port must belong to the same index: a host at 0 with port 0 is not completed by a
    // port at 1.
    bool remote = false;
    for (int i = 0; i < REMOTES; ++i)
      if (!remote_host(i).empty() && remotePort[i] > 0) remote = true;
    if (!remote) {
      configError.store(ERROR_NO_REMOTE);
      return false;
    }
  }
  {
    // Held for as long as the store pointer is in use, including the read of its commonName.
    zlb::os::mutex_guard g(certificates.get_lock());
    Certificates::CertificateStore* store = certificates.Certificate(common_name());
    if (store == nullptr) {
      store = certificates.default_cert();
      if (store == nullptr) {
        configError.store(ERROR_NO_CERTIFICATE);
        return false;
      }
      // The check has a side effect: when the configured name matches no certificate, the default
      // one's name replaces it in the entry.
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
