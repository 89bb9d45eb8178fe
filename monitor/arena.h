// The aggregate of the daemon's managers. Every manager gets the arena in its
// constructor and keeps it for its life; the members are built in the order
// below and destroyed in reverse.
//
// The order of the whole unit, for the managers still to come, each at its
// place: the factory data, branding, the root shell, the configuration store,
// the download manager, the interface registry, the router, the firewall, GRE,
// the network services, the RADIUS database, the serial service, (the GPIO
// service pointer) e-mail, (the power controller pointer) the PPP password
// handler, (the cellular, SSL VPN, IPsec and PPTP/L2TP pointers) certificates,
// enrolment, time, the DNP3 endpoint, (the board support pointer) the event
// hub, SNMP and tech support.
#pragma once

#include "hardware/factory-config.h"
#include "hardware/modem.h"
#include "monitor/branding.h"
#include "monitor/dnp3/endpoint.h"
#include "monitor/events-hub.h"
#include "monitor/network/firewall-manager.h"
#include "monitor/network/interface-manager.h"
#include "monitor/network/router-manager.h"
#include "monitor/network/ppp-secrets.h"
#include "monitor/network/services-manager.h"
#include "monitor/serial/serial-service.h"
#include "monitor/snmp/service.h"
#include "monitor/system/download-manager.h"
#include "monitor/system/email-service.h"
#include "monitor/system/power-controller.h"
#include "monitor/system/security-radius-core.h"
#include "monitor/system/tech-support.h"
#include "monitor/system/time-service.h"
#include "monitor/vpn/gre-manager.h"
#include "monitor/vpn/certificates.h"
#include "monitor/vpn/scep-manager.h"
#include "zlb/command/shell.h"
#include "zlb/configs/agent.h"

#include <memory>

namespace zt::qnv {

class service;
namespace gpio {
class service;
}
namespace ipsec {
class Manager;
}
namespace pptp_l2tp {
class manager;
}
namespace vpn {
class manager;
}
namespace wls_3g {
class manager;
}

class arena {
 public:
  // The store's settings: three rotating copies of at most 5000 records,
  // compressed, its directory made when missing, every write at once.
  static constexpr const char* STORE_PATH = "/etc/config/qnv";
  static constexpr int STORE_COPIES = 3;
  static constexpr int STORE_MAX_RECORDS = 5000;
  // The store's shell directory.
  static constexpr const char* STORE_COMMANDS = "/config";

  explicit arena(service& owner);
  arena(const arena&) = delete;
  arena& operator=(const arena&) = delete;

  service& owner;
  // Reads the factory device once, at construction.
  FactoryConfig::Parser factory_config;
  branding::manager branding;
  // The root shell: user id 0, at home in the product's shell directory,
  // printing to standard output. Every session works on a copy of it.
  zlb::command::shell shell;
  zlb::configs::agent store;
  zt::downloadManager::DownloadManager downloads;
  // The interface registry and its events.
  interface::manager interfaces;
  // The default, static, policy and QoS routes.
  router::manager router;
  // The packet filter and NAT rules.
  firewall::manager firewall;
  // The GRE tunnels with their keepalives' own event loop.
  Gre::GreManager gre;
  // The DHCP server, DNS forwarder, dynamic DNS and routing daemons.
  services::manager services;
  // The outside authentication source of the logins.
  security::radius_database radius;
  // The serial device server.
  serial::service serial;
  // The digital inputs and outputs, on units whose factory data call for
  // them (null otherwise); made by the service, which keeps it.
  gpio::service* gpio = nullptr;
  email::Service email;
  // The scheduled sleep controller, on units whose factory data call for it
  // (null otherwise); made by the service, which keeps it.
  power::control* power = nullptr;
  // The PPP links' credentials behind the secrets files.
  ppp::password_handler ppp_passwords;
  // The cellular manager, on units whose module it supports (null
  // otherwise); made by the service, which keeps it.
  wls_3g::manager* wls = nullptr;
  // The SSL VPN, when openvpn is installed (null otherwise); made by the
  // service, which keeps it.
  vpn::manager* ssl_vpn = nullptr;
  // The IPsec tunnels, when the IPsec tools are installed (null otherwise);
  // made by the service, which keeps it.
  ipsec::Manager* ipsec = nullptr;
  // The PPTP and L2TP client tunnels, when /bin/pptp is installed (null
  // otherwise); made by the service, which keeps it.
  pptp_l2tp::manager* pptp_l2tp = nullptr;
  // The certificate stores the tunnels authenticate with.
  Certificates::Manager certificates;
  // Enrolment and renewal of the stores' certificates.
  scep::SCEPManager scep;
  // The clock's source and zone, with the SNTP client.
  time::TimeController time;
  // The unit's own DNP3 outstation over IP.
  dnp3::endpoint dnp3;
  // The product that board selection made, for the life of the process: set
  // while the service is built, before any other thread can reach it.
  std::unique_ptr<zthw::Modems::QNV> board_support;
  // Link-mode triggers between managers (VRRP and the cellular link).
  events::EventHub event_hub;
  // The SNMP agent: its registry, its configuration file and its threads.
  snmp::Service snmp;
  zt::techSupport::TechSupportManager tech_support;
};

}  // namespace zt::qnv
