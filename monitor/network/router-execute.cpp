// The route lists into the kernel: static routes with route, policy tables
// with ip rule and ip route, the WAN interfaces' queues with tc, and the
// firewall's marking and classification rules for them.
#include <cstdio>
#include <iostream>
#include <string>

#include "monitor/arena.h"
#include "monitor/network/router-data.h"

namespace zt::qnv::router {

namespace {

constexpr const char* HOST_MASK = "255.255.255.255";

// A line over 255 characters is cut. The values go through C varargs, so strings must be passed as
// c_str().
std::string text(const char* format, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

// Where an interface of the registry sends a route: its device, and its
// peer unless it routes by device. Found only while its link is up.
struct route_via {
  // While this is false the other members are empty and must not be used.
  bool found = false;
  std::string device;
  bool by_device = false;
  zlb::tcpip::address peer;
};

// Takes the registry's lock first and the interface's own second, and copies out what a route
// needs. The pointer from find_interface is used only under the registry's lock, and the caller
// runs its commands with neither of the two held.
route_via look_up(arena& a, interface::interfaces id) {
  route_via v;
  interface::manager& registry = a.interfaces;
  zlb::os::mutex_guard g(registry.get_lock());
  interface::data* d = registry.find_interface(id);
  // A device name that could not stand in a command line is no device.
  if (d == nullptr || d->link_up.load() != 1 || !interface::valid_device_name(d->device)) return v;
  zlb::os::mutex_guard own(d->lock);
  v.found = true;
  v.device = d->device;
  v.by_device = d->route_by_device;
  v.peer = d->peer_address;
  return v;
}

// The add or del line of a static route: host or network, with a device, a
// next hop or both.
std::string static_line(const char* verb, const static_route_data& r) {
  // The texts live in named strings because the formatting below takes bare pointers into them.
  const std::string target = r.target.get_address_str();
  const std::string mask = r.netmask.get_address_str();
  const std::string gw = r.gateway.get_address_str();
  const char* dev = r.device.c_str();
  // Compared as text; route takes a -host target without a netmask, so these lines leave it out.
  const bool host = mask == HOST_MASK;
  // Without a gateway the lines name the device, so the caller must give at least one of the two;
  // execute_static_routes skips a route that has neither.
  const bool has_gw = r.gateway.is_valid_and_nonzero();
  const bool has_dev = !r.device.empty();
  if (host) {
    if (!has_gw) return text("/sbin/route %s -host %s dev %s metric %d", verb, target.c_str(), dev, r.metric);
    if (has_dev)
      return text("/sbin/route %s -host %s gw %s dev %s metric %d", verb, target.c_str(), gw.c_str(), dev, r.metric);
    return text("/sbin/route %s -host %s gw %s metric %d", verb, target.c_str(), gw.c_str(), r.metric);
  }
  if (!has_gw)
    return text("/sbin/route %s -net %s netmask %s dev %s metric %d", verb, target.c_str(), mask.c_str(), dev, r.metric);
  if (has_dev)
    return text("/sbin/route %s -net %s netmask %s gw %s dev %s metric %d", verb, target.c_str(), mask.c_str(),
                gw.c_str(), dev, r.metric);
  return text("/sbin/route %s -net %s netmask %s gw %s metric %d", verb, target.c_str(), mask.c_str(), gw.c_str(),
              r.metric);
}

// The applied flag is left out, as it only marks what the current execution still wants.
bool same_route(const static_route_data& a, const static_route_data& b) {
  // The metric is part of the route: one whose metric changed is another,
  // and the old one is withdrawn.
  return a.target == b.target && a.netmask == b.netmask && a.gateway == b.gateway && a.device == b.device &&
         a.metric == b.metric;
}

std::string rule_line(const char* verb, const policy_route_data& r) {
  // Table 1 gives mark 0x10000 and table and preference 201. Table 4095 gives 0xfff0000, which
  // fills the mask exactly, so a higher number would not fit. Add and del are built alike, so the
  // deletion names the rule that was added.
  const int table = unique_id_to_table_id(r.table);
  return text("/bin/ip rule %s fwmark 0x%x/0x%x pref %d table %d", verb, static_cast<unsigned>(r.table) << 16,
              POLICY_MARK_MASK, table, table);
}

}  // namespace

// Clears every record's mark, adds what the entries want now and marks it, then withdraws the
// records left unmarked. An entry that is skipped for whatever reason thus loses its route in the
// same pass.
void data::execute_static_routes(command_runner& commands) {
  zlb::os::mutex_guard g(static_routes.lock);
  for (auto& r : applied_static) r.applied = false;
  for (int i = 0; i < static_routes.size(); ++i) {
    static_route* e = static_routes[i];
    if (e == nullptr || !e->in_use || !e->enabled) continue;
    static_route_data wanted;
    wanted.target = e->target;
    wanted.netmask = e->netmask;
    wanted.metric = e->metric;
    if (e->iface == interface::IFACE_NONE) {
      wanted.gateway = e->gateway;
    } else {
      route_via v = look_up(arena_, e->iface);
      // A link that is down ends here, which leaves its old record unmarked and has the route
      // deleted below.
      if (!v.found) continue;
      wanted.device = v.device;
      if (!v.by_device) {
        // An interface that does not route by device needs a peer as next hop; without one there
        // is no route to install.
        if (!v.peer.is_valid_and_nonzero()) continue;
        wanted.gateway = v.peer;
      }
    }
    if (!wanted.gateway.is_valid_and_nonzero() && wanted.device.empty()) continue;
    // Run every time: the kernel may have lost it.
    commands.run(static_line("add", wanted));
    // Two entries wanting the same route share one record, so the route stays until neither of
    // them wants it.
    bool known = false;
    for (auto& r : applied_static)
      if (same_route(r, wanted)) {
        r.applied = true;
        known = true;
        break;
      }
    if (!known) {
      wanted.applied = true;
      applied_static.push_back(wanted);
    }
  }
  // Deletions come after the additions: when only a metric changed from 3 to 7, the new route is
  // in place before the old one goes.
  for (auto it = applied_static.begin(); it != applied_static.end();) {
    if (it->applied) {
      ++it;
      continue;
    }
    // Built from the record and not from the entry, whose settings may have changed since the
    // route went in.
    commands.run(static_line("del", *it));
    it = applied_static.erase(it);
  }
}

// The same mark and sweep as for static routes, but each record stands for a kernel table with one
// default route and one rule leading marked packets to it. It also leaves in each executed entry
// the table number that the firewall's rules need.
void data::execute_policy_routes(command_runner& commands) {
  zlb::os::mutex_guard g(policy_routes.lock);
  for (auto& r : applied_policy) r.applied = false;
  for (int i = 0; i < policy_routes.size(); ++i) {
    policy_route* e = policy_routes[i];
    if (e == nullptr || !e->in_use || !e->enabled) continue;
    policy_route_data wanted;
    wanted.chain = e->chain;
    if (e->iface == interface::IFACE_NONE) {
      wanted.gateway = e->gateway;
    } else if (route_via v = look_up(arena_, e->iface); v.found) {
      wanted.device = v.device;
      // The peer is noted even for a device route, where the commands do not use it; it still
      // counts in the comparison below, so a new peer gets a new table.
      wanted.gateway = v.peer;
      wanted.device_route = v.by_device;
    }
    // Reset before the check below, so that an entry without a usable next hop does not keep the
    // number of a table that is about to be withdrawn.
    e->table = 0;
    if (!wanted.gateway.is_valid_and_nonzero() && !wanted.device_route) continue;

    policy_route_data* record = nullptr;
    // Entries with the same way out and the same chain share one table. The chain is compared too,
    // so forwarded traffic and the unit's own never share.
    for (auto& r : applied_policy)
      if (r.device == wanted.device && r.gateway == wanted.gateway && r.device_route == wanted.device_route &&
          r.chain == wanted.chain) {
        record = &r;
        break;
      }
    if (record == nullptr) {
      // Finds the smallest free number by scanning the records again for each candidate: with 1
      // and 3 in use it stops at 2. Records waiting to be withdrawn still count as taken, so their
      // numbers come free only for the next execution.
      int n = 1;
      for (bool taken = true; taken && n <= LAST_POLICY_TABLE;) {
        taken = false;
        for (auto& r : applied_policy)
          if (r.table == n) taken = true;
        if (taken) ++n;
      }
      if (n > LAST_POLICY_TABLE) {
        std::cout << "ROUTER: warning: exceeded the policy route cache" << std::endl;
        continue;
      }
      wanted.table = n;
      applied_policy.push_back(wanted);
      // Points at the stored record and not at the local copy, so that the mark set below survives
      // for the sweep.
      record = &applied_policy.back();
      // The rule goes in once, with its table; the route is replaced at every execution, which can
      // be repeated without piling up.
      commands.run(rule_line("add", *record));
    }
    record->applied = true;
    e->table = record->table;

    const int table = unique_id_to_table_id(record->table);
    const std::string via = record->gateway.get_address_str();
    if (record->device.empty())
      commands.run(text("/bin/ip route replace default via %s table %d", via.c_str(), table));
    else if (record->device_route)
      commands.run(text("/bin/ip route replace default dev %s table %d", record->device.c_str(), table));
    else
      commands.run(
          text("/bin/ip route replace default via %s dev %s table %d", via.c_str(), record->device.c_str(), table));
  }
  for (auto it = applied_policy.begin(); it != applied_policy.end();) {
    if (it->applied) {
      ++it;
      continue;
    }
    const int table = unique_id_to_table_id(it->table);
    // The rule goes before the route, so marked packets are no longer led to the table when it is
    // emptied.
    commands.run(rule_line("del", *it));
    if (it->device_route)
      commands.run(text("/bin/ip route del default dev %s table %d", it->device.c_str(), table));
    else
      commands.run(text("/bin/ip route del default via %s table %d", it->gateway.get_address_str().c_str(), table));
    it = applied_policy.erase(it);
  }
  // Called with the list still locked and after the loop, since the table numbers must be settled
  // before the marking rules are made from them.
  arena_.firewall.execute_policy_route_rules(policy_routes);
}

void data::execute_qos_routes(command_runner& commands) {
  zlb::os::mutex_guard g(qos_routes.lock);
  for (int i = 0; i < qos_count_; ++i) {
    const qos_config& q = qos_configs_[i];
    std::string device;
    {
      interface::manager& registry = arena_.interfaces;
      zlb::os::mutex_guard r(registry.get_lock());
      interface::data* d = registry.find_interface(static_cast<interface::interfaces>(q.iface));
      // The link state is not asked for: a registered WAN interface has its queues rebuilt even
      // while it is down.
      if (d == nullptr || d->if_class != interface::CLASS_WAN || !interface::valid_device_name(d->device)) continue;
      device = d->device;
    }
    const char* dev = device.c_str();
    // Deleting the root takes its classes and leaf queues along, so the lines below start from
    // nothing, and an interface with QoS off is left with the kernel's default queue.
    commands.run(text("/bin/tc qdisc del dev %s root", dev));
    if (!q.enabled || q.rate <= 0) continue;
    const int rate = q.rate;
    // Traffic that no rule classifies falls to class 1:20, the middle one.
    commands.run(text("/bin/tc qdisc add dev %s root handle 1: htb default 20", dev));
    commands.run(text("/bin/tc class add dev %s parent 1: classid 1:1 htb rate %dkbit quantum 2000", dev, rate));
    // 60, 30 and 10 % of the link for the three queues, each borrowing up
    // to all of it.
    const long long r = rate;
    // A bare rate is in bit/s to tc, while the ceiling is given in kbit. For 2048 kbit the shares
    // are 1228800, 614400 and 204800 bit/s, which add up to the link. The product is taken in long
    // long because 600 times the rate passes an int from 3579140 kbit on.
    commands.run(text("/bin/tc class add dev %s parent 1:1 classid 1:10 htb rate %lld ceil %dkbit prio 1 quantum 2000",
                      dev, 600 * r, rate));
    commands.run(text("/bin/tc class add dev %s parent 1:1 classid 1:20 htb rate %lld ceil %dkbit prio 2 quantum 2000",
                      dev, 300 * r, rate));
    commands.run(text("/bin/tc class add dev %s parent 1:1 classid 1:30 htb rate %lld ceil %dkbit prio 3 quantum 2000",
                      dev, 100 * r, rate));
    // Each class gets a fair queue with the class's own number as handle, so one connection cannot
    // crowd out the others in it.
    for (int handle : {10, 20, 30})
      commands.run(text("/bin/tc qdisc add dev %s parent 1:%d handle %d: sfq perturb 10", dev, handle, handle));
  }
  arena_.firewall.execute_qos_route_rules(qos_routes);
}

}  // namespace zt::qnv::router
