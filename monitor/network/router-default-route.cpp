// Default routes: their records, the replacement of an interface that has
// gone, and the kernel's main table read from "/proc/net/route" and set with
// the route program.
#include "monitor/network/router-default-route.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "monitor/arena.h"
#include "monitor/branding.h"
#include "zlb/configs/field-table.h"

namespace zt::qnv::router {

namespace {

// Brings the kernel's default routes in line with the configured interface or next hop of each
// record. Update loads a record, ValidateInterface moves it off an interface that is gone, and
// Execute reads the kernel's table once, works out the wanted route and hands it to update_metric,
// which runs the route program where the two differ or the table cannot be read. A record owns two
// metrics, twice its index and the one after.
constexpr int RTF_UP_FLAG = 0x1;
constexpr int RTF_GATEWAY_FLAG = 0x2;
// Read in small pieces, as the kernel hands the table out.
constexpr std::size_t PIECE = 64;
// The table of a unit is small; more than this is not the kernel's.
constexpr std::size_t MAX_TABLE = 1 << 20;

std::string element_name(int index) {
  return index == 0 ? std::string("router-conf") : "router-conf-" + std::to_string(index);
}

// A hexadecimal word of the kernel's table as a host-order address.
bool kernel_address(const std::string& word, zlb::tcpip::address& out) {
  char* end = nullptr;
  // strtoul sets errno on overflow but never clears it, so an older error would otherwise reject a
  // good word.
  errno = 0;
  unsigned long v = std::strtoul(word.c_str(), &end, 16);
  if (errno != 0 || end == word.c_str() || *end != '\0' || v > 0xffffffffUL) return false;
  out.set_address(static_cast<unsigned long>(ntohl(static_cast<std::uint32_t>(v))));
  return true;
}

// Its numbers are read as unsigned decimal.
zlb::configs::field_table fields(DefaultRoute& r) {
  using namespace zlb::configs;
  // The rows hold a reference to the record, so the table must be used while the record lives.
  // Text with no number reads as 0, which for 'e' means off.
  return {other(
              'd', [&r](const char* v) { r.iface = static_cast<interface::interfaces>(std::strtoul(v, nullptr, 10)); },
              [&r] { return std::to_string(static_cast<int>(r.iface)); }),
          other(
              'e', [&r](const char* v) { r.enabled = std::strtoul(v, nullptr, 10) != 0; },
              [&r] { return std::string(r.enabled ? "1" : "0"); }),
          address('g', r.next_hop)};
}

}  // namespace

bool kernel_route_table::read(std::string& text) {
  int fd = ::open("/proc/net/route", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char piece[PIECE];
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > MAX_TABLE) break;
    text.append(piece, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

kernel_default_route find_default_route(const std::string& table, int metric) {
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("Iface") != std::string::npos) continue;
    std::istringstream words(line);
    std::string device, destination, gateway, flags_text;
    long refs = 0, use = 0, line_metric = -1;
    if (!(words >> device >> destination >> gateway >> flags_text >> refs >> use >> line_metric)) continue;
    zlb::tcpip::address dest, gw;
    if (!kernel_address(destination, dest) || !kernel_address(gateway, gw)) continue;
    long flags = std::strtol(flags_text.c_str(), nullptr, 16);
    if (dest.get_host_address() != 0 || line_metric != metric || !(flags & RTF_UP_FLAG)) continue;
    kernel_default_route r;
    r.found = true;
    r.device = device;
    r.device_route = !(flags & RTF_GATEWAY_FLAG);
    r.gateway = gw;
    return r;
  }
  return kernel_default_route{};
}

DefaultRoute::DefaultRoute(zlb::configs::agent& store, int index_, bool enabled_, interface::interfaces iface_)
    : index(index_), enabled(enabled_), iface(iface_), element(store, element_name(index_), "") {}

interface::interfaces DefaultRoute::product_default(FactoryConfig::Parser const& factory) {
  return branding::line_of(factory.product_code) == branding::product_line::corvath ? interface::IFACE_DSL
                                                                                      : interface::IFACE_WLS;
}

void DefaultRoute::Configure(bool enabled_, interface::interfaces iface_, zlb::tcpip::address const& next_hop_) {
  enabled = enabled_;
  iface = iface_;
  next_hop = next_hop_;
}

void DefaultRoute::Update(FactoryConfig::Parser const& factory) {
  zlb::configs::read_fields(element, fields(*this));
  // Id 7 once named an interface this unit no longer has.
  if (iface == interface::IFACE_IPSEC) {
    // Switched off as well: the substitute is only a starting value, and Execute withdraws the
    // route until the record is enabled.
    enabled = false;
    iface = product_default(factory);
  }
}

void DefaultRoute::Finalise() {
  zlb::configs::write_fields(element, fields(*this));
}

// True only when the interface was replaced, so the caller can tell that the record changed. A
// disabled record is left alone, and with no active WAN interface the old choice stays.
bool DefaultRoute::ValidateInterface(arena& a) {
  if (!enabled) return false;
  interface::manager& registry = a.interfaces;
  if (registry.validate_interface(iface)) return false;
  zlb::os::mutex_guard g(registry.get_lock());
  for (int n = 0;; ++n) {
    interface::data* d = registry.get_class_member(interface::CLASS_WAN, n);
    if (d == nullptr) return false;
    if (!d->active) continue;
    iface = static_cast<interface::interfaces>(d->id);
    std::cout << "ROUTER: warning: changing default route to " << d->label << std::endl;
    return true;
  }
}

// Brings one metric to the wanted state: returns when the kernel already agrees, otherwise deletes
// and then adds. A withdrawal is a call whose next hop is not usable, so it stops after the
// delete. With an unreadable table nothing can be compared, and the delete is run regardless.
void DefaultRoute::update_metric(command_runner& commands, const std::string& table_text, bool readable,
                                 const std::string& device, bool device_route, const zlb::tcpip::address& gateway,
                                 int metric) {
  const bool wanted = device_route ? !device.empty() : gateway.is_valid_and_nonzero();
  kernel_default_route now = readable ? find_default_route(table_text, metric) : kernel_default_route{};
  if (now.found) {
    // A device route has no next hop of its own (the kernel shows 0.0.0.0);
    // a route through a next hop alone is on whichever device the kernel
    // chose for it.
    bool same = (now.device == device || (device.empty() && !device_route)) && now.device_route == device_route &&
                (device_route || now.gateway.get_host_address() == gateway.get_host_address());
    if (wanted && same) return;
  } else if (!wanted && readable) {
    return;
  }
  // Deleted first, so that a route with the old gateway or device does not stay beside the new one
  // under the same metric.
  commands.run("route del default metric " + std::to_string(metric));
  if (device_route) {
    if (!device.empty()) commands.run("route add default dev " + device + " metric " + std::to_string(metric));
    return;
  }
  if (!gateway.is_valid_and_nonzero()) return;
  std::string add = "route add default gw " + gateway.get_address_str() + " metric " + std::to_string(metric);
  if (!device.empty()) add += " dev " + device;
  commands.run(add);
}

void DefaultRoute::Execute(arena& a, command_runner& commands, route_table& kernel) {
  // Record 0 has metrics 0 and 1, record 1 has 2 and 3. The route goes under the even one; every
  // path below withdraws the odd one.
  const int metric = 2 * index;
  std::string table;
  const bool readable = kernel.read(table);
  const zlb::tcpip::address none;
  auto withdraw = [&](int m) { update_metric(commands, table, readable, std::string(), false, none, m); };

  if (!enabled) {
    withdraw(metric);
    withdraw(metric + 1);
    return;
  }
  // With no interface chosen the configured next hop alone decides, and the kernel picks the
  // device.
  if (iface == interface::IFACE_NONE) {
    update_metric(commands, table, readable, std::string(), false, next_hop, metric);
    withdraw(metric + 1);
    return;
  }
  std::string device;
  bool by_device = false;
  zlb::tcpip::address peer;
  bool usable = false;
  {
    interface::manager& registry = a.interfaces;
    zlb::os::mutex_guard g(registry.get_lock());
    interface::data* d = registry.find_interface(iface);
    // The name becomes part of a command line, so one that is not valid makes the interface
    // unusable, as does a link that is down.
    if (d != nullptr && d->link_up.load() == 1 && interface::valid_device_name(d->device)) {
      zlb::os::mutex_guard own(d->lock);
      // Copied while both locks are held, the registry's first and then the record's; the route
      // commands run after both are released.
      device = d->device;
      by_device = d->route_by_device;
      peer = d->peer_address;
      usable = true;
    }
  }
  if (usable && by_device)
    update_metric(commands, table, readable, device, true, none, metric);
  else if (usable && peer.is_valid_and_nonzero())
    update_metric(commands, table, readable, device, false, peer, metric);
  else
    withdraw(metric);
  withdraw(metric + 1);
}

}  // namespace zt::qnv::router
