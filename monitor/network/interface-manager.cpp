// The interface registry: records, look-ups, evaluation and the event queue.
#include "monitor/network/interface-manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "monitor/arena.h"
#include "monitor/network/interface-dhcp.h"
#include "platform/root.h"
#include "zlb/log/debug-log.h"
#include "zlb/log/report.h"

namespace zt::qnv::interface {

namespace {

using E = event_record;

// An information file larger than this is not one the client wrote.
constexpr std::size_t MAX_INFO_FILE = 16384;

// False only when the file cannot be opened. An empty file gives true and an empty text, and a
// read error after the opening gives true with what was read so far.
bool read_small_file(const std::string& unit_path, std::string& out) {
  int fd = ::open(zt::platform::unit_path(unit_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Tested after each piece is added, so a long file is cut rather than refused: with full
    // 512-byte reads, 32 pieces make exactly 16384 and pass, and the 33rd ends the loop at 16896.
    if (out.size() > MAX_INFO_FILE) break;
  }
  ::close(fd);
  return true;
}

// "WLS CSD" as a key: "WLS_CSD".
std::string label_key(const std::string& label) {
  std::string out = label;
  for (char& c : out) {
    if (c == ' ') c = '_';
    else c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

bool differs(const zlb::tcpip::address& a, std::uint32_t value) { return a.get_host_address() != value; }

}  // namespace

// The store and the branding of the arena must exist before the registry, since both are used
// here. The values set are only defaults: update() later lays the stored settings over them.
manager::manager(arena& a) : arena_(a) {
  data* lan = register_interface(IFACE_LAN, "LAN", "eth0", CLASS_LAN, true);
  data* loopback = register_interface(IFACE_LOOPBACK, "Loopback", "lo", CLASS_LAN, true);
  loopback->use_dns = false;
  loopback->in_routing = false;
  unsigned long address = 0, gateway = 0, pool_start = 0, pool_end = 0;
  arena_.branding.get_default_ip_configuration(address, gateway, pool_start, pool_end);
  lan->address.set_address(address);
  lan->gateway.set_address(gateway);
  lan->mode = MODE_STATIC;
}

manager::~manager() {
  close_signaler();
  for (auto& entry : registry) delete entry.second;
}

// The registry does not own the probe, and null brings back its own kernel probe. Records hold the
// address of probe_, not its value, so a change reaches existing records too. One evaluation loads
// it more than once, so change it only while none is running.
void manager::set_probe(probe* p) { probe_.store(p != nullptr ? p : &kernel_); }

data* manager::register_interface(int id, char const* label, char const* device, interface_class cls,
                                  bool configurable) {
  // delete_interface takes the same lock again below, as do other nested calls in the registry, so
  // it has to be a lock that one thread may take repeatedly.
  zlb::os::mutex_guard g(lock);
  // Owners register each id once; a second registration replaces the first,
  // whose element leaves the store before the new one joins it.
  delete_interface(id);
  // Owners of several tunnels register them all under one placeholder
  // label ("IPsec", "XXX"); the first takes "iface-<label>", each other its
  // own "iface-<label>-<id>", so that every record keeps its settings.
  std::string key = std::string(ELEMENT_PREFIX) + (label != nullptr ? label : "");
  if (arena_.store.get(key.c_str()) != nullptr) key += "-" + std::to_string(id);
  auto* d = new data(arena_.store, id, label, device, cls, configurable, &probe_, key.c_str());
  registry.emplace(id, d);
  return d;
}

void manager::delete_interface(int id) {
  zlb::os::mutex_guard g(lock);
  auto it = registry.find(id);
  // Quiet for an unknown id, which lets register_interface call it for every new record. Events
  // already handed out by pop_events() are beyond its reach, so their record pointers must not be
  // used after the deletion.
  if (it == registry.end()) return;
  // Events still queued for it must never reach the monitor thread.
  events.remove_if([&](const event_record& e) { return e.iface == it->second; });
  delete it->second;
  registry.erase(it);
}

// The lock is released on return, so the pointer stays good only until the record is deleted. A
// caller that needs the record to hold still takes the registry's lock around the call and the
// use, as LoopbackIpCheck does.
data* manager::find_interface(interfaces id) {
  if (id == IFACE_NONE) return nullptr;
  zlb::os::mutex_guard g(lock);
  auto it = registry.find(id);
  return it == registry.end() ? nullptr : it->second;
}

void manager::set_active(interfaces id, bool on) {
  zlb::os::mutex_guard g(lock);
  auto it = registry.find(id);
  if (it != registry.end()) it->second->active = on;
}

int manager::count_class(interface_class cls) {
  zlb::os::mutex_guard g(lock);
  int n = 0;
  for (auto& entry : registry) n += entry.second->if_class == cls;
  return n;
}

data* manager::get_class_member(interface_class cls, int n) {
  zlb::os::mutex_guard g(lock);
  if (n < 0) return nullptr;
  for (auto& entry : registry) {
    if (entry.second->if_class != cls) continue;
    // Counts down on members of the class only: with n = 1 the first match lowers it to 0 and the
    // second is returned.
    if (n-- == 0) return entry.second;
  }
  return nullptr;
}

bool manager::validate_interface(interfaces id) {
  if (id >= IFACE_NONE) return true;
  zlb::os::mutex_guard g(lock);
  auto it = registry.find(id);
  if (it == registry.end()) return false;
  return it->second->aggregate != nullptr || it->second->active;
}

data* manager::find_and_update_interface(char const* text, bool by_key) {
  if (text == nullptr || *text == '\0') return nullptr;
  zlb::os::mutex_guard g(lock);
  data* found = nullptr;
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    long id = std::strtol(text, nullptr, 10);
    auto it = registry.find(static_cast<int>(id));
    // The comparison with the long value catches what the cast cuts off: where long has 64 bits,
    // "4294967302" becomes 6 as an int but is not equal to 6, so record 6 is not returned for it.
    if (it != registry.end() && it->first == id) found = it->second;
  } else {
    for (auto& entry : registry) {
      const std::string& label = entry.second->label;
      if (label == text || (by_key && label_key(label) == text)) {
        found = entry.second;
        break;
      }
    }
  }
  if (found != nullptr) found->UpdateCounters();
  return found;
}

bool manager::interfaces_in_error() {
  zlb::os::mutex_guard g(lock);
  for (auto& entry : registry)
    if (entry.second->configurable && entry.second->in_error) return true;
  return false;
}

void manager::update() {
  {
    zlb::os::mutex_guard g(lock);
    for (auto& entry : registry) entry.second->update();
  }
  prepare_signaler();
}

void manager::finalise() {
  zlb::os::mutex_guard g(lock);
  for (auto& entry : registry) entry.second->finalise();
}

// The request for a rebuild is taken and cleared under the lock, and several records asking in one
// pass cause a single rebuild. A dns_event() that arrives while the file is being built sets the
// flag anew and is served by the next check().
void manager::check() {
  bool rebuild = false;
  {
    zlb::os::mutex_guard g(lock);
    for (auto& entry : registry) evaluate_interface(*entry.second);
    rebuild = dns_changed;
    dns_changed = false;
  }
  if (rebuild) build_dns_servers();
}

void manager::pop_events(std::list<event_record>& out) {
  // The queue is filled under the lock by check() and set_configuration().
  zlb::os::mutex_guard g(lock);
  // Replaces whatever the caller's list held; it does not add to it.
  out = events;
  events.clear();
}

void manager::dns_event() {
  zlb::os::mutex_guard g(lock);
  dns_changed = true;
}

// Called with the registry's lock held, and takes the record's lock inside it; code that needs
// both must keep that order.
void manager::evaluate_interface(data& d) {
  if (!d.active) return;
  zlb::os::mutex_guard g(d.lock);
  unsigned long raised = 0;
  if (d.id == IFACE_LOOPBACK) {
    ZT_ASSERT(d.configurable);
    evaluate_loopback(d, raised);
  } else if (d.owner_evaluated.load()) {
    // Reads and clears in one step, so bits posted by the owner at the same moment are either
    // taken now or left for the next check, never lost.
    unsigned posted = d.posted_events.exchange(0);
    // The owner told all there is: no counters, no DHCP.
    if (posted != 0) queue_event(d, posted);
    return;
  } else {
    probe* p = probe_.load();
    if (!p->begin()) return;
    evaluate_device(d, raised);
    p->end();
  }
  if (raised & E::EVENT_STATE) d.clear_counters();
  if (raised == 0) return;
  // Comes before queue_event because it may add the gateway bit to the same event. It is reached
  // only when something was raised, so a new lease with unchanged kernel values depends on the
  // trigger file.
  if (d.applied_mode == MODE_DHCP) read_dhcp_info(d, raised);
  queue_event(d, raised);
}

void manager::evaluate_loopback(data& d, unsigned long& raised) {
  // Up exactly while it is configured; the kernel is not asked.
  int up = d.applied_mode != MODE_OFF ? 1 : 0;
  if (up != d.link_up.load()) {
    d.link_up.store(up);
    raised |= E::EVENT_STATE;
  }
  // Address and netmask are copied whatever the mode, so switching the Loopback off raises only
  // the state event and leaves its address in the record.
  if (d.current_address != d.address) {
    d.current_address = d.address;
    raised |= E::EVENT_ADDRESS;
  }
  if (d.current_netmask != d.netmask) {
    d.current_netmask = d.netmask;
    raised |= E::EVENT_NETMASK;
  }
}

void manager::evaluate_device(data& d, unsigned long& raised) {
  probe* p = probe_.load();
  // Removing the file is also the test for it: success means it was there. Doing this before the
  // information file is read means that a trigger left during this pass survives for the next one.
  if (::unlink(zt::platform::unit_path(trigger_path(d.device)).c_str()) == 0) raised |= E::EVENT_EXTERNAL;

  device_reading r;
  p->read(d.device, true, r);
  int up = r.flags_ok && (r.flags & LINK_FLAGS) == LINK_FLAGS ? 1 : 0;
  if (up != d.link_up.load()) raised |= E::EVENT_STATE;
  d.link_up.store(up);

  // Each value is compared before it is overwritten, here and below; the other way round no change
  // would ever be seen.
  if (differs(d.current_address, r.address)) raised |= E::EVENT_ADDRESS;
  d.current_address.set_address(static_cast<unsigned long>(r.address));
  if (r.flags & POINT_TO_POINT) {
    if (differs(d.peer_address, r.destination)) raised |= E::EVENT_GATEWAY;
    d.peer_address.set_address(static_cast<unsigned long>(r.destination));
  }
  if (differs(d.current_netmask, r.netmask)) raised |= E::EVENT_NETMASK;
  d.current_netmask.set_address(static_cast<unsigned long>(r.netmask));
  std::copy(std::begin(r.hw_address), std::end(r.hw_address), d.hw_address);

  d.in_error = d.applied_mode != MODE_OFF && (up == 0 || r.address == 0 || r.netmask == 0);

  // A static interface routes through its configured gateway.
  if (d.configurable && d.applied_mode == MODE_STATIC && up == 1) {
    if (d.peer_address.get_host_address() != d.gateway.get_host_address()) raised |= E::EVENT_GATEWAY;
    d.peer_address = d.gateway;
  }

  if (!valid_device_name(d.alias_device)) {
    if (d.alias_link_up != 0) raised |= E::EVENT_STATE;
    d.alias_link_up = 0;
    if (d.alias_address.get_host_address() != 0) raised |= E::EVENT_ADDRESS;
    d.alias_address.set_address(0UL);
    if (d.alias_peer.get_host_address() != 0) raised |= E::EVENT_GATEWAY;
    d.alias_peer.set_address(0UL);
    return;
  }
  device_reading a;
  p->read(d.alias_device, false, a);
  int alias_up = a.flags_ok && (a.flags & LINK_FLAGS) == LINK_FLAGS ? 1 : 0;
  // The alias raises the same bits as the device itself. A change of its link therefore also makes
  // evaluate_interface clear the interface's counters.
  if (alias_up != d.alias_link_up) raised |= E::EVENT_STATE;
  d.alias_link_up = alias_up;
  if (differs(d.alias_address, a.address)) raised |= E::EVENT_ADDRESS;
  d.alias_address.set_address(static_cast<unsigned long>(a.address));
  if (a.flags & POINT_TO_POINT) {
    if (differs(d.alias_peer, a.destination)) raised |= E::EVENT_GATEWAY;
    d.alias_peer.set_address(static_cast<unsigned long>(a.destination));
  }
}

void manager::read_dhcp_info(data& d, unsigned long& raised) {
  std::string text;
  if (!read_small_file(dhcp_info_path(d.device), text)) return;
  dhcp_info info = parse_dhcp_info(text);
  if (info.dns) {
    d.dns_servers[0] = info.dns_servers[0];
    // A lease with one server leaves the second as it was, while a line missing from the file
    // leaves its fields untouched.
    if (info.second_dns) d.dns_servers[1] = info.dns_servers[1];
    dns_event();
  }
  if (info.domain_given) {
    // A refused domain arrives here as empty text and still replaces the old one, so the earlier
    // domain does not linger.
    d.domain = info.domain;
    dns_event();
  }
  if (info.gateway_given) {
    d.peer_address = info.gateway;
    // Raised without comparing, so each reading of a file with a GATEWAY line reports the gateway,
    // even an unchanged one.
    raised |= E::EVENT_GATEWAY;
  }
}

void manager::queue_event(data& d, unsigned long raised) {
  events.push_back(event_record{&d, raised});
  if (!log::enabled(log::net)) return;
  // With a valid alias name the line tells the link of the alias, even when the device itself is
  // in the other state.
  bool up = valid_device_name(d.alias_device) ? d.alias_link_up == 1 : d.link_up.load() == 1;
  log::writer << "NET: interface " << d.label << ": events " << event_letters(raised) << " " << (up ? "up" : "down")
              << std::endl;
}

// Returns true exactly when it has changed the tracked address, which tells the service that what
// it bound no longer holds.
bool LoopbackIpCheck(arena& a, char const* prefix, bool log, bool use, zlb::tcpip::address& tracked) {
  auto say = [&](const char* text) {
    if (log) std::cout << (prefix != nullptr ? prefix : "") << text << std::endl;
  };
  manager& registry = a.interfaces;
  // Held to the end so that the record can be neither deleted nor evaluated between the look-up
  // and the copying of its address.
  zlb::os::mutex_guard g(registry.get_lock());
  data* loopback = registry.find_interface(IFACE_LOOPBACK);
  if (loopback != nullptr && use) {
    switch (loopback->applied_mode) {
      case MODE_STATIC:
        if (tracked == loopback->current_address) return false;
        say("Loopback interface has changed address");
        tracked = loopback->current_address;
        return true;
      case MODE_OFF:
        if (!tracked.is_valid_and_nonzero()) return false;
        say("Loopback interface has been unconfigured");
        tracked.invalidate();
        return true;
      case MODE_DHCP:
        ZT_ASSERT(false);
        return false;
      default:
        return false;
    }
  }
  // Also reached when there is no Loopback record. An address that is already invalid or zero was
  // not bound, so a repeated call returns false and prints nothing.
  if (!tracked.is_valid_and_nonzero()) return false;
  say("no longer using Loopback");
  tracked.invalidate();
  return true;
}

}  // namespace zt::qnv::interface
