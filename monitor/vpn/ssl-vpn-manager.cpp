// The SSL VPN manager's settings side: construction, the lifecycle steps,
// openvpn's configuration and password files, and the device tap0.
#include "monitor/vpn/ssl-vpn-manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <sstream>

#include "monitor/arena.h"
#include "monitor/file-writer.h"
#include "monitor/network/command-runner.h"
#include "monitor/service.h"
#include "monitor/utils.h"
#include "monitor/vpn/certificates.h"
#include "platform/root.h"
#include "zlb/os/time.h"

namespace zt::qnv::vpn {

namespace {

// Turns the settings record into what openvpn needs on the host: its configuration file, its
// password file and the tap0 device. build_config_file checks the settings before it writes
// anything, and the supervision thread calls it just before it starts the program. update and
// finalise load and save the record, start lets the supervision begin, and both start and finalise
// bring tap0 into line with the settings. started_, stopping_ and wake_ are shared with the
// thread, which is inserted last in the constructor and waited for in the destructor.
constexpr int THREAD_PRIORITY = 105;
constexpr int THREAD_STACK = 4096;

}  // namespace

manager::manager(arena& a, bool run_thread)
    : arena_(a), access_(a.store, "VPN Server"), data_(a.store), link_(make_socket_link()) {
  a.firewall.register_service_access(&access_);
  a.interfaces.register_interface(interface::IFACE_SSL_VPN, "SSL VPN", "tun0", interface::CLASS_VPN, false);
  if (run_thread) {
    thread_.insert("vpn ", *this, &manager::manager_loop, THREAD_PRIORITY, THREAD_STACK, 0);
    watch_.enable();
  }
}

// Both flags are set before the signal, so a thread woken from its pause finds them and leaves the
// inner and the outer loop instead of waiting again.
manager::~manager() {
  stopping_.store(true);
  started_.store(false);
  wake_.signal();
  zlb::os::thread_erased(thread_, 100000, 200);
}

void manager::update() {
  data_.update();
  access_.enabled.store(false);
}

// Saving is also the moment when changed settings reach tap0: it is made, bridged, kept or removed
// according to the record just written.
void manager::finalise() {
  data_.finalise();
  access_.enabled.store(false);
  tap0_handling(false);
}

void manager::start() {
  started_.store(true);
  tap0_handling(true);
}

// Wants tap0 while the VPN is enabled in layer 0 and gives it up otherwise. tap0_created_
// remembers a device this manager made, so repeated calls do not make it twice and a device it
// never made is not removed.
void manager::tap0_handling(bool starting) {
  auto run = [this](const char* command) {
    const std::string line = command_runner::host_line(command);
    if (!line.empty()) runner_.start(line.c_str(), 0, false);
  };
  if (data_.enabled.load() && data_.layer == 0) {
    if (!tap0_created_) {
      run("openvpn --mktun --dev tap0");
      tap0_created_ = true;
    }
    // Called even when the device exists already, so a changed bridgeToLan takes effect on the
    // next save.
    arena_.owner.bridge_to_lan("tap0", data_.bridgeToLan);
    return;
  }
  if (starting) return;
  if (tap0_created_) {
    if (!data_.persistTun) {
      run("openvpn --rmtun --dev tap0");
      tap0_created_ = false;
    }
    arena_.owner.bridge_to_lan("tap0", false);
  }
}

bool manager::build_config_file(zlb::tcpip::address const& local) {
  data& d = data_;
  if (!d.validate_config(arena_.certificates)) return false;
  const bool client = d.mode == 1;
  // What openvpn reads as words of its lines: nothing that could end a line
  // or add a word.
  for (int i = 0; i < REMOTES; ++i)
    if (!host_safe(d.remote_host(i))) {
      // validate_config has marked the settings valid by now, so a text refused after it must take
      // the mark back.
      d.configError.store(ERROR_NO_REMOTE);
      d.configValid.store(false);
      return false;
    }
  // The two texts go one to a line into the password file, where a line break inside the user
  // would push the password out of place.
  if (d.userAuth && (!text_safe(d.user) || !text_safe(d.password))) {
    d.configError.store(ERROR_NO_CREDENTIALS);
    d.configValid.store(false);
    return false;
  }

  std::ostringstream out;
  if (client) {
    out << "client\n";
    for (int i = 0; i < REMOTES; ++i) {
      const std::string host = d.remote_host(i);
      if (!host.empty() && d.remotePort[i] > 0) out << "remote " << host << ' ' << d.remotePort[i] << '\n';
    }
    if (d.layer == 0 && d.useStaticAddress)
      out << "ifconfig " << d.staticAddress.get_address_str() << ' ' << d.staticNetmask.get_address_str() << '\n'
          // Debian's openvpn does not know the unit's "ifconfig-nopull" and
          // would refuse the whole file.
          << "ignore-unknown-option ifconfig-nopull\n"
          << "ifconfig-nopull\n";
  }
  // An invalid or zero address writes no line, which leaves openvpn unbound to a particular
  // address.
  if (local.is_valid_and_nonzero()) out << "local " << local.get_address_str() << '\n';
  if (d.protocol == 0)
    out << "proto udp\n";
  else if (client)
    out << "proto tcp-client\nconnect-retry 30\n";
  else
    out << "proto tcp-server\n";
  out << (d.layer == 1 ? "dev tun\n" : "dev tap0\n");
  if (d.persistTun) out << "persist-tun\n";
  out << "syslog\n";
  out << "management 127.0.0.1 " << MANAGEMENT_PORT << '\n';
  {
    Certificates::Manager& certs = arena_.certificates;
    // Held until the last path is written, because the store pointer belongs to the certificate
    // manager.
    zlb::os::mutex_guard g(certs.get_lock());
    if (Certificates::CertificateStore* store = certs.Certificate(d.common_name())) {
      using namespace Certificates;
      if (!store->Contains(P12_CERT)) {
        if (store->Contains(CA_CERT)) out << "ca " << store->Path(CA_CERT) << '\n';
        if (store->Contains(PUBLIC_CERT)) out << "cert " << store->Path(PUBLIC_CERT) << '\n';
        if (store->Contains(PRIVATE_KEY)) out << "key " << store->Path(PRIVATE_KEY) << '\n';
        if (store->Contains(TLS_AUTH)) {
          out << "tls-auth " << store->Path(TLS_AUTH);
          // The setting is one above openvpn's own word: 1 writes 0, 2 writes 1, and 0 writes no
          // direction.
          if (d.keyDirection == 1) out << " 0";
          if (d.keyDirection == 2) out << " 1";
          out << '\n';
        }
      } else if (store->ContainsP12CAOnly()) {
        out << "ca " << store->Path(CA_CERT) << '\n';
      } else {
        out << "pkcs12 " << store->Path(P12_CERT) << '\n';
      }
      // A listening end has no "client" to put openvpn in TLS mode: without
      // these openvpn refuses the certificate lines and never starts.
      if (!client) out << "tls-server\ndh none\n";
      if (d.remoteCertIsNSCertTypeServer) out << "ns-cert-type server\n";
    }
  }
  if (d.userAuth) out << "auth-user-pass " << PASSWORD_FILE << '\n';
  out << "keepalive " << d.pingInterval << ' ' << d.pingTimeout << '\n';
  out << "up /etc/ip-up\ndown /etc/ip-down\n";
  if (d.compression != 0) out << "comp-lzo\n";
  if (d.compression == 2) out << "comp-noadapt\n";
  // For this and the next two options zero means leaving the line out, so openvpn's default
  // applies.
  if (d.tunMtu != 0) out << "tun-mtu " << d.tunMtu << '\n';
  if (d.fragment != 0) out << "fragment " << d.fragment << '\n';
  if (d.renegSecs != 0) out << "reneg-sec " << d.renegSecs << '\n';
  out << "cipher " << cipher_name(d.crypto) << '\n';

  if (!write_private_file(CONFIG_FILE, out.str())) return true;
  if (d.userAuth) write_private_file(PASSWORD_FILE, d.user + "\n" + d.password + "\n");
  return true;
}

}  // namespace zt::qnv::vpn
