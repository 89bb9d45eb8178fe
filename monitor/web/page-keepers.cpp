// What each page area keeps before a page first changes it, to be put back
// when a change of the page is refused. Most areas keep their settings
// through their records: what they hold is written into their elements now
// (without applying anything) and read back from them on a refusal. The
// others keep what the page can change of them in memory.
#include "monitor/web/page-keepers.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/arena.h"
#include "monitor/cellular/wls-3g-manager.h"
#include "monitor/dnp3/endpoint.h"
#include "monitor/network/firewall-manager.h"
#include "monitor/network/interface-manager.h"
#include "monitor/network/router-manager.h"
#include "monitor/network/services-manager.h"
#include "monitor/serial/serial-service.h"
#include "monitor/service.h"
#include "monitor/snmp/service.h"
#include "monitor/system/email-config.h"
#include "monitor/system/gpio-service.h"
#include "monitor/system/power-controller.h"
#include "monitor/system/security-radius-core.h"
#include "monitor/system/time-service.h"
#include "monitor/vpn/gre-manager.h"
#include "monitor/vpn/ipsec-manager.h"
#include "monitor/vpn/pptp-l2tp-manager.h"
#include "monitor/vpn/ssl-vpn-manager.h"
#include "zlb/configs/kept-settings.h"

namespace zt::qnv::web {

namespace {

using restorer = zlb::web::page_changes::restorer;

restorer by_records(arena& a, std::function<void()> write, std::function<void()> read) {
  return zlb::configs::keep_settings(a.store, std::move(write), std::move(read));
}

restorer internal(arena& a) {
  datastore& d = a.owner.get_datastore();
  return by_records(a, [&d] { d.finalise(); }, [&d] { d.update(); });
}

// The client's record cannot give back a server that was never set.
restorer sec(arena& a) {
  security::radius_database& r = a.radius;
  const bool enabled = r.Enabled();
  const zlb::tcpip::address server = r.Server();
  const std::string secret = r.SharedSecret();
  const unsigned group = r.DefaultGroup();
  return [&r, enabled, server, secret, group] {
    r.Enabled(enabled);
    r.RestoreServer(server);
    r.SharedSecret(secret);
    r.DefaultGroup(group);
  };
}

restorer iface(arena& a) {
  interface::manager& m = a.interfaces;
  auto each = [&m](bool write) {
    zlb::os::mutex_guard g(m.get_lock());
    for (auto& [id, d] : m.get_data()) {
      zlb::os::mutex_guard record(d->lock);
      if (write)
        d->finalise();
      else
        d->update();
    }
  };
  return by_records(a, [each] { each(true); }, [each] { each(false); });
}

restorer wls_3g(arena& a) {
  if (a.wls == nullptr) return nullptr;
  wls_3g::manager& m = *a.wls;
  return by_records(a, [&m] { m.write_records(); }, [&m] { m.update(true); });
}

// The agent's texts, trap sinks and communities; users the page added go.
// (A user's pass phrases are not kept: one the page deleted stays deleted.)
restorer snmp_area(arena& a) {
  snmp::Service& s = a.snmp;
  const snmp::Service::Snapshot was = s.TakeSnapshot();
  return [&s, was] {
    zlb::os::mutex_guard hold(s.Mutex());
    s.Location(was.location);
    s.Contact(was.contact);
    s.V12cEnabled(was.v12c_enabled);
    s.UseLoopback(was.use_loopback);
    while (s.TrapSinkCount() > 0) s.RemoveTrapSink(0);
    for (auto const& sink : was.sinks) {
      zlb::tcpip::address to;
      to.set_address(sink.address);
      to.set_port(static_cast<int>(sink.port));
      s.AddTrapSink(to, sink.community);
    }
    const snmp::Service::Snapshot now = s.TakeSnapshot();
    auto same = [](auto const& x, auto const& y) { return x.id == y.id && x.name == y.name && x.read_write == y.read_write; };
    for (auto const& c : now.communities) {
      bool kept = false;
      for (auto const& k : was.communities) kept = kept || same(c, k);
      if (!kept) s.DeleteCommunityByCID(c.id);
    }
    for (auto const& k : was.communities)
      if (s.CommunityByCID(k.id) == nullptr) s.StoreExistingCommunity(k.id, true, k.name, k.read_write);
    s.PublicCommunity(was.public_cid);
    s.PrivateCommunity(was.private_cid);
    for (auto const& u : now.users) {
      bool kept = false;
      for (auto const& k : was.users) kept = kept || k.id == u.id;
      if (!kept) s.DeleteUserByUID(u.id);
    }
  };
}

restorer time_controller(arena& a) {
  return by_records(a, [&a] { a.time.Finalise(); }, [&a] { a.time.Update(); });
}

restorer firewall_area(arena& a) {
  firewall::data& d = a.firewall.get_data();
  return by_records(
      a, [&d] { d.finalise(); },
      [&d] {
        zlb::os::mutex_guard f(d.port_forwards.lock), c(d.custom_filters.lock), m(d.mac_filters.lock),
            n(d.custom_nats.lock);
        d.update(true);
      });
}

restorer route(arena& a) {
  router::manager& m = a.router;
  router::data& d = m.get_data();
  return by_records(
      a, [&m] { m.finalise(); },
      [&m, &d] {
        zlb::os::mutex_guard s(d.static_routes.lock), p(d.policy_routes.lock), q(d.qos_routes.lock);
        m.update(true);
      });
}

restorer gre(arena& a) {
  Gre::GreManager& m = a.gre;
  const std::map<int, std::string> records = m.Records();
  return [&m, records] { m.Restore(records); };
}

restorer services_area(arena& a) {
  services::manager& m = a.services;
  return by_records(
      a,
      [&m] {
        zlb::os::mutex_guard g(m.get_lock());
        m.dhcpd().finalise();
        m.zebra().finalise();
        m.dyndns().finalise();
        m.vrrpd().finalise();
      },
      [&m] {
        {
          zlb::os::mutex_guard g(m.get_lock());
          zlb::os::mutex_guard leases(m.dhcpd().leases.lock);
          m.dhcpd().update(true);
          m.zebra().update();
          m.dyndns().update();
        }
        m.vrrpd().update();
      });
}

restorer vpn(arena& a) {
  if (a.ssl_vpn == nullptr) return nullptr;
  vpn::data& d = a.ssl_vpn->settings();
  return by_records(a, [&d] { d.finalise(); }, [&d] { d.update(); });
}

restorer ipsec_area(arena& a) {
  if (a.ipsec == nullptr) return nullptr;
  ipsec::Manager& m = *a.ipsec;
  return by_records(a, [&m] { m.Finalise(); }, [&m] { m.Update(); });
}

restorer pptp(arena& a) {
  if (a.pptp_l2tp == nullptr) return nullptr;
  pptp_l2tp::manager& m = *a.pptp_l2tp;
  return by_records(a, [&m] { m.finalise(); }, [&m] { m.update(); });
}

restorer gpio(arena& a) {
  if (a.gpio == nullptr) return nullptr;
  gpio::service& io = *a.gpio;
  return by_records(a, [&io] { io.finalise(); }, [&io] { io.update(false); });
}

restorer email(arena& a) {
  return by_records(
      a, [&a] { email::config::WriteConfigurationToAgent(a.store, a.email); },
      [&a] { email::config::ConfigureServiceFromAgent(a.store, a.email); });
}

// The controller's finalise would act on a changed schedule at once: the
// page's schedule is kept as it stands instead.
restorer power(arena& a) {
  if (a.power == nullptr) return nullptr;
  power::data& d = a.power->get_data();
  const int enabled = d.enabled.load(), cycle = d.cycle.load(), on_time = d.on_time.load(),
            error = d.off_to_on_error.load(), start = d.start.load();
  return [&d, enabled, cycle, on_time, error, start] {
    d.enabled.store(enabled);
    d.cycle.store(cycle);
    d.on_time.store(on_time);
    d.off_to_on_error.store(error);
    d.start.store(start);
  };
}

restorer dnp3(arena& a) {
  dnp3::endpoint_data& d = a.dnp3.settings();
  return by_records(a, [&d] { d.finalise(); }, [&d] { d.update(); });
}

// The ports' and their functions' records, as serCtlSet keeps them.
restorer serial(arena& a) {
  zlb::serial::controller& c = a.serial.get_controller();
  return by_records(a, [&c] { c.write_records(); }, [&c] { c.ReadConfigurationElements(); });
}

restorer nothing(arena&) { return nullptr; }

struct keeper {
  char const* area;
  restorer (*keep)(arena& a);
};

// Every area of "qnvSet"; those whose keys act (a download, a certificate's
// files) or that hold nothing keep nothing.
const keeper KEEPERS[] = {
    {"internal", internal},       {"sec", sec},
    {"iface", iface},             {"wls-3g", wls_3g},
    {"dsl", nothing},             {"snmp", snmp_area},
    {"time-controller", time_controller},
    {"firewall", firewall_area},  {"route", route},
    {"gre", gre},                 {"services", services_area},
    {"vpn", vpn},                 {"orvalink", nothing},
    {"ipsec", ipsec_area},        {"pptp", pptp},
    {"cert", nothing},            {"serial", serial},
    {"gpio", gpio},               {"email", email},
    {"power", power},             {"dnp3", dnp3},
};

}  // namespace

bool has_keeper(char const* area) {
  for (const keeper& k : KEEPERS)
    if (std::strcmp(k.area, area) == 0) return true;
  return false;
}

void keep_area(arena& a, zlb::web::page_changes& page, char const* area) {
  if (area == nullptr || page.kept(area)) return;
  // After an import the store holds the next start's configuration: the
  // running settings are not written over it.
  if (a.owner.get_datastore().config_replaced.load()) {
    page.keep(area, nullptr);
    return;
  }
  for (const keeper& k : KEEPERS) {
    if (std::strcmp(k.area, area) != 0) continue;
    page.keep(area, k.keep(a));
    return;
  }
}

}  // namespace zt::qnv::web
