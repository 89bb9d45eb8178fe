// The IKE daemon's two files, ipsec.conf and ipsec.secrets, rewritten in full
// from the tunnels that can come up. A tunnel whose texts could add a line
// or close their quoting, or whose line would not fit, is left out of both.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "monitor/arena.h"
#include "monitor/file-writer.h"
#include "monitor/network/command-runner.h"
#include "monitor/shell-escape.h"
#include "monitor/vpn/ipsec-manager.h"
#include "platform/root.h"
#include "zlb/log/report.h"
#include "zlb/os/write-all.h"

namespace zt::qnv::ipsec {

namespace {

// Decides which tunnels are ready to come up and writes the IKE daemon's connection and secrets
// files for them. BuildConfig writes a setup section, lets each group append its primary and
// secondary tunnel to two new files, and moves these into place unless the daemon's own check
// refuses a changed configuration. It relies on results made earlier: the interfaces line from
// ListInterfacesInUse and the local addresses from CalculateConfigurationParameters. One line
// buffer in BuildConfig is lent to every tunnel in turn.
interface::data* find(arena& a, int id) {
  return a.interfaces.find_interface(static_cast<interface::interfaces>(id));
}

bool link_is_up(const interface::data* d) { return d != nullptr && d->link_up.load() != 0; }

std::string mask_of(int prefix) {
  prefix = std::clamp(prefix, 0, 32);
  // A prefix of 20 shifts by 12 and gives 255.255.240.0. Zero is taken apart because a shift by 32
  // is undefined where unsigned long has 32 bits.
  const unsigned long mask = prefix == 0 ? 0UL : (0xFFFFFFFFUL << (32 - prefix)) & 0xFFFFFFFFUL;
  return zlb::tcpip::address(mask, 0).get_address_str();
}

// A setting as a log line may show it: printable ASCII as it is, anything
// else as \xNN, so that a refused text cannot forge lines of its own.
std::string shown(const std::string& text) {
  std::string out;
  // Read as unsigned, so that bytes from 0x80 up stay positive and print as two hex digits; a line
  // feed comes out as \x0A.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

bool exists(const char* unit) { return ::access(zt::platform::unit_path(unit).c_str(), F_OK) == 0; }

// The whole of a unit file, or the empty text.
std::string read_file(const std::string& unit) {
  // A missing file gives the same empty text as an empty one, which is why BuildConfig also asks
  // exists.
  std::ifstream in(zt::platform::unit_path(unit), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int open_private(const char* unit) {
  zt::platform::make_parent_dirs(unit);
  int fd = open_for_writing(unit, true, PRIVATE_FILE_MODE);
  // The mode passed at opening counts only for a file that is created, and the umask may cut it.
  // This sets it on a file left from an earlier run too, before any secret is written.
  if (fd >= 0) ::fchmod(fd, PRIVATE_FILE_MODE);
  return fd;
}

// The lines of one tunnel, each formatted into the caller's line buffer; a
// line that does not fit spoils the whole set.
class lines {
 public:
  // The buffer is borrowed and holds one line at a time; add copies it into text_ at once, so two
  // sets may share a buffer if their calls do not overlap.
  lines(char* buf, unsigned size) : buf_(buf), size_(size) {}
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf_, size_, format, args);
    va_end(args);
    // vsnprintf returns the length the whole line needs without its terminator: with a size of
    // 256, a line of 255 characters fits and one of 256 does not. The flag is never reset, so a
    // caller must ask too_long before using the text.
    if (n < 0 || static_cast<unsigned>(n) >= size_) {
      too_long_ = true;
      return;
    }
    text_.append(buf_, static_cast<size_t>(n));
  }
  bool too_long() const { return too_long_; }
  const std::string& text() const { return text_; }

 private:
  char* buf_;
  unsigned size_;
  bool too_long_ = false;
  std::string text_;
};

// The local side of a traffic map's connection: the subnet and source
// address its kind of local end gives.
void add_local_side(lines& conf, arena& a, const TrafficMap& m) {
  switch (m.local_type) {
    case 0:
    case 5: {
      // Both kinds offer a single host, the interface's own current address. Without a usable
      // address no line is written.
      interface::data* d = m.FindAssociatedInterface(a);
      if (d == nullptr) {
        zt::__zt_assert_failed("ipsec-manager", __LINE__, "AppendConfig");
      } else if (d->current_address.is_valid_and_nonzero()) {
        const std::string addr = d->current_address.get_address_str();
        conf.add("    leftsubnet=%s/255.255.255.255\n", addr.c_str());
        conf.add("    leftsourceip=%s\n", addr.c_str());
      }
      break;
    }
    case 1: {
      interface::data* lan = find(a, interface::IFACE_LAN);
      if (lan != nullptr) {
        const std::string addr = lan->current_address.get_address_str();
        conf.add("    leftsubnet=%s/%s\n", addr.c_str(), lan->current_netmask.get_address_str().c_str());
        conf.add("    leftsourceip=%s\n", addr.c_str());
      }
      break;
    }
    case 2: {
      const std::string addr = m.local_address.get_address_str();
      conf.add("    leftsubnet=%s/255.255.255.255\n", addr.c_str());
      conf.add("    leftsourceip=%s\n", addr.c_str());
      break;
    }
    case 3:
      // A prefix of -1 means that none is set, and the connection then gets no leftsubnet line.
      if (m.local_prefix != -1)
        conf.add("    leftsubnet=%s/%s\n", m.local_address.get_address_str().c_str(),
                 mask_of(m.local_prefix).c_str());
      break;
    // The local address is asked of the peer through mode config, so none is written here.
    case 4: conf.add("    leftmodecfgclient=yes\n"); break;
    case 6: conf.add("    leftsubnet=0.0.0.0/0.0.0.0\n"); break;
    default: break;
  }
}

}  // namespace

// ---------------------------------------------------------------- activity

interface::data* TrafficMap::FindAssociatedInterface(arena& a) const {
  if (local_type == 1 || local_type == 5) return find(a, interface::IFACE_LAN);
  if (local_type == 0) {
    // The order is the preference: the first of the three that is found is used, even if its link
    // is down. TrafficMapActive tests the link afterwards.
    for (int id : {interface::IFACE_WLS, interface::IFACE_WAN, interface::IFACE_DSL})
      if (interface::data* d = find(a, id)) return d;
  }
  return nullptr;
}

bool TrafficMap::TrafficMapActive(arena& a) const {
  if (!enabled) return false;
  // These kinds take nothing from an interface, so there is no link to wait for.
  if (local_type == 2 || local_type == 3 || local_type == 4 || local_type == 6) return true;
  return link_is_up(FindAssociatedInterface(a));
}

bool IPSecTunnel::TunnelActive(arena& a) const {
  if (!Enabled() || !physical.IsRouteToRemoteUp(a)) return false;
  // Transport mode uses no traffic maps, so the route to the remote end is enough.
  if (mode != 0) return true;
  // One enabled map whose interface is down holds back the whole tunnel; disabled maps do not
  // count.
  for (const TrafficMap& m : maps)
    if (m.enabled && !m.TrafficMapActive(a)) return false;
  return true;
}

bool TunnelGroup::GroupActive(arena& a) const { return primary.TunnelActive(a) || secondary.TunnelActive(a); }

// ---------------------------------------------------------------- interfaces line

void TunnelGroup::AppendInterfacesInUse(arena& a, std::list<std::string>& devices) {
  for (IPSecTunnel* t : {&primary, &secondary}) {
    if (!t->Enabled()) continue;
    const int id = t->physical.interface_id;
    if (id == IFACE_UNSET) {
      zt::__zt_assert_failed("ipsec-manager", __LINE__, "AppendInterfacesInUse");
      continue;
    }
    interface::data* d = find(a, id);
    // Also skips an id with no interface record, since link_is_up takes null as down.
    if (!link_is_up(d)) continue;
    // Tunnels over the same device share one entry, so that ListInterfacesInUse does not give it
    // two ipsec numbers.
    if (std::find(devices.begin(), devices.end(), d->device) == devices.end()) devices.push_back(d->device);
  }
}

bool Manager::ListInterfacesInUse(std::string& line) {
  std::list<std::string> devices;
  for (auto& g : groups_) g->AppendInterfacesInUse(arena_, devices);
  line.clear();
  // With no device in use the line stays empty, and the setup section then has no interfaces
  // setting.
  if (devices.empty()) return false;
  line = "    interfaces=\"";
  int n = 0;
  // Numbers follow the order in which the devices were found: eth0 and ppp0 give
  // interfaces="ipsec0=eth0 ipsec1=ppp0 ".
  for (const std::string& d : devices) line += "ipsec" + std::to_string(n++) + "=" + d + " ";
  line += "\"\n";
  return true;
}

// ---------------------------------------------------------------- local address

void IPSecTunnel::CalculateConfigurationParameters(arena& a) {
  if (!Enabled()) return;
  interface::data* d = find(a, physical.interface_id);
  // An invalid address makes AppendConfig leave out the "left" line, instead of writing one from
  // an earlier run.
  if (d == nullptr)
    local_address.invalidate();
  else
    local_address = d->current_address;
}

void TunnelGroup::CalculateConfigurationParameters(arena& a) {
  primary.CalculateConfigurationParameters(a);
  secondary.CalculateConfigurationParameters(a);
}

void Manager::CalculateConfigurationParameters() {
  for (auto& g : groups_) g->CalculateConfigurationParameters(arena_);
}

// ---------------------------------------------------------------- the files

bool IPSecTunnel::DaemonTextsSafe(arena& a) const {
  (void)a;
  const std::string host = physical.RemoteHost();
  // Unquoted values: no line breaks; the quoted ones cannot close their quote.
  for (const std::string* s : std::initializer_list<const std::string*>{&group_.label, &label, &xauth_user, &xauth_pass, &cert, &ike_encrypt, &ike_hash,
                               &ike_group, &esp_encrypt, &esp_hash, &pfs_group, &host})
    if (has_control_characters(*s)) return false;
  for (const char* s : {local_id.peek(), remote_id.peek(), psk.peek()})
    if (has_control_characters(s)) return false;
  // Both ids are written between double quotes and the shared key between single quotes, so each
  // is searched for the quote that would end it.
  if (std::string(local_id.peek()).find('"') != std::string::npos) return false;
  if (std::string(remote_id.peek()).find('"') != std::string::npos) return false;
  if (std::string(psk.peek()).find('\'') != std::string::npos) return false;
  // The host stands unquoted in both files, where a blank would split it into two words.
  if (host.find_first_of(" \t\"'") != std::string::npos) return false;
  // A stored record may hold what the pages refuse: one such tunnel is left
  // out, so it never makes the daemon refuse the file and every tunnel.
  if (p2_auth_mode == 1 && (!XauthUserAllowed(xauth_user) || !XauthPasswordAllowed(xauth_pass))) return false;
  // These texts are joined with hyphens into the ike and esp values, or stand alone as the pfs
  // group.
  for (const std::string* s : {&ike_encrypt, &ike_hash, &ike_group, &esp_encrypt, &esp_hash, &pfs_group})
    if (!AlgorithmAllowed(*s)) return false;
  return true;
}

void IPSecTunnel::AppendConfig(arena& a, char* buf, unsigned size, int conf_fd, int secrets_fd) {
  // An inactive tunnel is left out without a message, as this is an ordinary state; a refused text
  // or an overlong line is logged.
  if (!TunnelActive(a)) return;
  if (!DaemonTextsSafe(a)) {
    std::cout << "IPSEC: " << shown(group_.label) << ": tunnel " << shown(label)
              << " left out of the configuration: a setting the daemon cannot read (a line break, a quote or "
                 "a blank where none may stand)"
              << std::endl;
    return;
  }
  // Everything is gathered in memory first, so a tunnel can still be dropped whole after its last
  // line.
  lines conf(buf, size);
  const std::string group_label = GroupLabel();
  // "add" only loads the connection, while "route" also makes the first matching traffic bring it
  // up.
  const char* auto_line = clear_route ? "    auto=add\n" : "    auto=route\n";

  if (mode != 0) {
    // Transport mode has a single connection, limited by protocol and port instead of by subnets.
    conf.add("\n\nconn %s\n", ConnectionName(0).c_str());
    conf.add("%s", auto_line);
    conf.add("    type=transport\n");
    conf.add("    leftprotoport=%d/%d\n", local_protocol, local_port);
    conf.add("    rightprotoport=%d/%d\n", remote_protocol, remote_port);
    conf.add("    also=%s\n", group_label.c_str());
  } else {
    for (int i = 0; i < TRAFFIC_MAPS; ++i) {
      const TrafficMap& m = maps[i];
      if (!m.enabled) continue;
      // The name comes from the map's own index, so disabling one map does not rename those after
      // it.
      conf.add("\n\nconn %s\n", ConnectionName(i).c_str());
      conf.add("    type=tunnel\n");
      add_local_side(conf, a, m);
      // A subnet needs a prefix other than -1. If neither this case nor the next applies, the
      // connection has no rightsubnet line.
      if (m.remote_type == 2 && m.remote_prefix != -1)
        conf.add("    rightsubnet=%s/%s\n", m.remote_address.get_address_str().c_str(),
                 mask_of(m.remote_prefix).c_str());
      else if (m.remote_type == 1)
        conf.add("    rightsubnet=0.0.0.0/0.0.0.0\n");
      conf.add("%s", auto_line);
      conf.add("    also=%s\n", group_label.c_str());
    }
  }

  // The shared section.
  interface::data* phys = find(a, physical.interface_id);
  const std::string host = physical.RemoteHost();
  // Every connection above names this section in its "also" line and takes the common settings
  // from it.
  conf.add("\n\nconn %s\n", group_label.c_str());
  conf.add("    leftupdown=\"sh /etc/_updown\"\n");
  if (local_address.is_valid_and_nonzero()) conf.add("    left=%s\n", local_address.get_address_str().c_str());
  // The interface's current peer address is the next hop in this case; otherwise the stored
  // address is used.
  if (physical.next_hop_type == NEXT_HOP_PEER) {
    if (phys != nullptr) conf.add("    leftnexthop=%s\n", phys->peer_address.get_address_str().c_str());
  } else {
    conf.add("    leftnexthop=%s\n", physical.next_hop.get_address_str().c_str());
  }
  if (host == "0.0.0.0")
    conf.add("    right=%%any\n");
  else
    conf.add("    right=%s\n", host.c_str());
  // A local id is written only for shared-key authentication, the remote id for every mode.
  if (p1_auth_mode == 0 && local_id.peek()[0] != '\0') conf.add("    leftid=\"%s\"\n", local_id.peek());
  if (remote_id.peek()[0] != '\0') conf.add("    rightid=\"%s\"\n", remote_id.peek());
  conf.add("    rekey=%s\n", init_rekey ? "yes" : "no");
  conf.add("    rekeymargin=%dm\n", rekey_margin);
  conf.add("    rekeyfuzz=%d%%\n", rekey_fuzz);
  conf.add("    ikelifetime=%dm\n", ike_lifetime);
  conf.add("    keylife=%dm\n", key_lifetime);
  if (dpd_enabled) {
    // Zero selects a default: 30 seconds between probes here, and 120 seconds until the peer
    // counts as dead below.
    conf.add("    dpddelay=%d\n", dpd_delay == 0 ? 30 : dpd_delay);
    conf.add("    dpdtimeout=%d\n", dpd_timeout == 0 ? 120 : dpd_timeout);
    // Matches the auto line: a routed connection is held, so that new traffic can bring it up
    // again, and one that was only added is cleared.
    conf.add("    dpdaction=%s\n", clear_route ? "clear" : "hold");
  }
  conf.add("    pfs=%s\n", pfs ? "yes" : "no");
  if (pfs && !pfs_group.empty()) conf.add("    pfsgroup=%s\n", pfs_group.c_str());
  conf.add("    aggrmode=%s\n", aggr_mode ? "yes" : "no");
  conf.add("    ike=%s-%s-%s\n", ike_encrypt.c_str(), ike_hash.c_str(), ike_group.c_str());
  conf.add("    esp=%s-%s\n", esp_encrypt.c_str(), esp_hash.c_str());
  if (p1_auth_mode == 0)
    conf.add("    authby=secret\n");
  else if (p1_auth_mode == 1 || p1_auth_mode == 2)
    conf.add("    authby=rsasig\n");
  // The store is looked up, and its paths taken, under the certificate
  // manager's lock: a page may delete the store meanwhile.
  std::string cert_path, key_path;
  if (!cert.empty()) {
    // Only the two path texts leave this block, so the store is not touched once the lock is
    // released.
    zlb::os::mutex_guard g(a.certificates.get_lock());
    if (Certificates::CertificateStore* store = a.certificates.Certificate(cert)) {
      cert_path = store->Path(Certificates::PUBLIC_CERT);
      key_path = store->Path(Certificates::PRIVATE_KEY);
    }
  }
  // Mode 1 also signs with RSA, but only mode 2 names certificates.
  if (p1_auth_mode == 2) {
    const std::string& path = cert_path;
    // With a common certificate both ends are given the same file. Otherwise only the local one is
    // named, and the peer's must come from the same authority.
    if (common_cert) {
      conf.add("    leftrsasigkey=%%cert\n");
      conf.add("    rightrsasigkey=%%cert\n");
      conf.add("    leftcert=%s\n", path.c_str());
      conf.add("    rightcert=%s\n", path.c_str());
    } else {
      conf.add("    rightca=%%same\n");
      conf.add("    leftrsasigkey=%%cert\n");
      conf.add("    leftcert=%s\n", path.c_str());
    }
    conf.add("    leftsendcert=always\n");
  }
  if (p2_auth_mode == 1) {
    conf.add("    rightxauthserver=yes\n");
    conf.add("    leftxauthclient=yes\n");
    conf.add("    leftxauthcuser=%s\n", xauth_user.c_str());
    conf.add("    leftxauthcpass=%s\n", XauthPasswordWord(xauth_pass).c_str());
  }
  // Zero means that the daemon keeps trying without a limit.
  conf.add("    keyingtries=0\n");
  conf.add("    disablearrivalcheck=no\n");

  // Shares the buffer with conf, which has added its last line by now.
  lines secrets(buf, size);
  // Every mode but the shared key refers to the private key's file; the key itself is not copied
  // into the secrets.
  if (p1_auth_mode != 0) {
    secrets.add(": RSA %s\n", key_path.c_str());
  } else {
    std::string left;
    if (local_id.peek()[0] != '\0')
      left = std::string(local_id.peek()) + " ";
    else if (phys != nullptr)
      left = phys->current_address.get_address_str() + " ";
    const std::string right = remote_id.peek()[0] != '\0' ? std::string(remote_id.peek()) : host;
    secrets.add("%s%s : PSK '%s'\n", left.c_str(), right.c_str(), psk.peek());
  }
  // Both sets are tested before either is written, so a tunnel never has a connection without its
  // secret because of a long line.
  if (conf.too_long() || secrets.too_long()) {
    std::cout << "IPSEC: " << shown(group_.label) << ": tunnel " << shown(label)
              << " left out of the configuration: a line is longer than " << (size - 1) << " characters" << std::endl;
    return;
  }
  if (!zlb::os::write_all(conf_fd, conf.text()) || !zlb::os::write_all(secrets_fd, secrets.text()))
    std::cout << "IPSEC: unable to write the configuration of " << shown(group_label) << std::endl;
}

void TunnelGroup::AppendConfig(arena& a, char* buf, unsigned size, int conf_fd, int secrets_fd) {
  primary.AppendConfig(a, buf, size, conf_fd, secrets_fd);
  secondary.AppendConfig(a, buf, size, conf_fd, secrets_fd);
}

// Returns true when the tool accepts the file or is not there. On a refusal, reason gets the first
// line the tool printed.
bool Manager::CheckConfig(const std::string& file, std::string& reason) {
  const std::string output = CHECK_OUTPUT;
  ::unlink(zt::platform::unit_path(output).c_str());
  // Error output goes to the same file as normal output, so the reason is found whichever the tool
  // uses.
  const std::string host =
      command_runner::host_line("ipsec addconn --checkconfig --config " + file + " > " + output + " 2>&1");
  // Without the daemon's tool there is nothing to ask: the file stands.
  if (host.empty()) return true;
  runner_.start(host.c_str(), 0, false);
  const int status = runner_.get_retval();
  if (status == 0) return true;
  reason.clear();
  std::istringstream said(read_file(output));
  // Blank lines are passed over: reading goes on until reason holds some text or the output ends.
  for (std::string line; reason.empty() && std::getline(said, line);) reason = line;
  ::unlink(zt::platform::unit_path(output).c_str());
  // A tool that failed silently still gives the log something, as in "the check ended with status
  // 1".
  if (reason.empty()) reason = "the check ended with status " + std::to_string(status);
  return false;
}

// Returns false only when one of the new files cannot be opened. A refused configuration counts as
// handled and returns true, with the files in place untouched.
bool Manager::BuildConfig() {
  // The new files stand beside the old ones, so that rename can replace each in a single step and
  // the daemon does not see one half written.
  const std::string conf_path = std::string(CONFIG_PATH) + ".new";
  const std::string secrets_path = std::string(SECRETS_PATH) + ".new";
  int conf = open_private(conf_path.c_str());
  if (conf < 0) return false;
  int secrets = open_private(secrets_path.c_str());
  if (secrets < 0) {
    ::close(conf);
    ::unlink(zt::platform::unit_path(conf_path).c_str());
    return false;
  }
  std::string setup = "version 2.0\nconfig setup\n";
  // The line ListInterfacesInUse made, from the registry's device names.
  setup += interfaces_line_;
  setup += "    klipsdebug=none\n    plutodebug=none\n    uniqueids=yes\n    nhelpers=0\n";
  // Its size is the limit for every line a tunnel writes; longer ones make AppendConfig drop that
  // tunnel.
  char buf[LINE_SIZE];
  // Zero means no override, and the setting is left out.
  if (mtu_ != 0) {
    std::snprintf(buf, sizeof buf, "    overridemtu=%d\n", mtu_);
    setup += buf;
  }
  if (nat_traversal_) {
    std::snprintf(buf, sizeof buf, "    nat_traversal=yes\n    keep_alive=%d\n", nat_keepalive_);
    setup += buf;
  }
  bool ok = zlb::os::write_all(conf, setup);
  for (auto& g : groups_) g->AppendConfig(arena_, buf, sizeof buf, conf, secrets);
  // The close stands before the test of ok, so it runs even after a failed write, and an error
  // that only shows at closing is counted.
  ok = ::close(conf) == 0 && ok;
  ok = ::close(secrets) == 0 && ok;
  if (!ok) std::cout << "IPSEC: unable to write the daemon's configuration" << std::endl;

  auto drop_new = [&] {
    ::unlink(zt::platform::unit_path(conf_path).c_str());
    ::unlink(zt::platform::unit_path(secrets_path).c_str());
  };
  auto put_in_place = [&](const std::string& from, const char* to) {
    if (::rename(zt::platform::unit_path(from).c_str(), zt::platform::unit_path(to).c_str()) != 0)
      std::cout << "IPSEC: unable to put " << to << " in place: " << std::strerror(errno) << std::endl;
  };
  // Read back after closing, so the comparison is between what is really on disk in both files.
  const std::string new_conf = read_file(conf_path);
  // A file that does not exist yet counts as changed even if the new text were empty.
  const bool conf_changed = !exists(CONFIG_PATH) || new_conf != read_file(CONFIG_PATH);
  if (conf_changed) {
    // A text refused before is not asked about again; the file in place,
    // which the daemon accepted, serves meanwhile.
    if (new_conf == refused_config_) {
      // Both new files go, the secrets too, so the pair in place still belongs together.
      drop_new();
      return true;
    }
    std::string reason;
    if (!CheckConfig(conf_path, reason)) {
      // Kept whole, so that the next run with the same text skips the check and its log message.
      refused_config_ = new_conf;
      std::cout << "IPSEC: the daemon refuses the new configuration (" << shown(reason) << "); "
                << (exists(CONFIG_PATH) ? "the configuration it accepted stays" : "no configuration is in place")
                << std::endl;
      drop_new();
      return true;
    }
    put_in_place(conf_path, CONFIG_PATH);
  } else {
    ::unlink(zt::platform::unit_path(conf_path).c_str());
  }
  // Reached when the text was accepted or is the one already in place. Forgetting the refusal
  // means that the refused text, if it returns, is checked afresh.
  refused_config_.clear();
  // The secrets are replaced even when the connections are unchanged, since a new shared key
  // alters only this file.
  put_in_place(secrets_path, SECRETS_PATH);
  return true;
}

}  // namespace zt::qnv::ipsec
