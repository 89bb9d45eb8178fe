// The interface snapshot: links and IPv4 addresses from the kernel's dumps,
// and host addresses added and removed with acknowledged requests.
#include "zlb/tcpip/interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "zlb/tcpip/address.h"
#include "zlb/tcpip/error.h"
#include "zlb/tcpip/route-netlink.h"

namespace zlb::tcpip {

namespace {

// The 16-byte netlink header plus the 16 bytes of ifinfomsg. The attributes start after it, so it
// is both the shortest message accepted and the amount taken off to get the attributes' length.
constexpr int LINK_MESSAGE = NLMSG_LENGTH(sizeof(ifinfomsg));   // 32
constexpr int ADDRESS_MESSAGE = NLMSG_LENGTH(sizeof(ifaddrmsg));  // 24
constexpr unsigned char HOST_SCOPE = RT_SCOPE_HOST;             // 254

// The payload of an attribute that holds at least an IPv4 address; null
// for a missing or shorter one.
const rtattr* ipv4_attribute(const rtattr* a) {
  return a != nullptr && RTA_PAYLOAD(a) >= sizeof(in_addr) ? a : nullptr;
}

// Reads four bytes without a check, so the attribute must have come through ipv4_attribute and not
// be null.
in_addr ipv4_of(const rtattr* a) {
  in_addr v{};
  std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

in_addr prefix_mask(unsigned prefix) {
  in_addr m{};
  if (prefix > 32) prefix = 32;
  m.s_addr = prefix == 0 ? 0 : htonl(0xffffffffu << (32 - prefix));
  return m;
}

// The messages of one dump, freed however the operation ends.
struct messages {
  std::list<nlmsghdr*> list;
  ~messages() { container_delete_array(list); }
};

}  // namespace

iface::iface(const std::string& name, int index) : name_(name), index_(index) {}

// The link address and its length are not copied: the target keeps its own.
iface& iface::operator=(const iface& other) {
  name_ = other.name_;
  index_ = other.index_;
  addresses_ = other.addresses_;
  return *this;
}

// The valid indexes run from 0 to address_count() - 1. The reference points into this interface's
// own list, so it must not be used after the interface is deleted.
const in_addr& iface::get_address(int i) const {
  if (i < 0 || i >= address_count()) throw error("iface::get_address", "invalid index");
  return addresses_[i].address;
}

const in_addr& iface::get_netmask(int i) const {
  if (i < 0 || i >= address_count()) throw error("iface::get_netmask", "invalid index");
  return addresses_[i].netmask;
}

const in_addr& iface::get_broadcast(int i) const {
  if (i < 0 || i >= address_count()) throw error("iface::get_broadcast", "invalid index");
  return addresses_[i].broadcast;
}

bool iface::is_address_aliased(int i) const {
  if (i < 0 || i >= address_count()) throw error("iface::is_alias", "invalid index");
  return addresses_[i].aliased;
}

const in_addr& iface::get_local_address() const {
  for (const auto& a : addresses_)
    if (!a.aliased) return a.address;
  throw error("iface::get_local_address", "no valid local address");
}

// Searches as get_local_address does, so the two results belong to the same entry.
const in_addr& iface::get_local_netmask() const {
  for (const auto& a : addresses_)
    if (!a.aliased) return a.netmask;
  throw error("iface::get_local_netmask", "no valid local mask");
}

void iface::set_link_address(const unsigned char* bytes, int length) {
  // Cleared first, so that a shorter address leaves no bytes of an earlier one behind.
  std::memset(link_address_, 0, sizeof link_address_);
  // A 20-byte address keeps its first 16 bytes, and a negative length counts as 0.
  link_address_length_ = std::clamp(length, 0, LINK_ADDRESS_SIZE);
  if (link_address_length_ > 0) std::memcpy(link_address_, bytes, link_address_length_);
}

// Everything starts as zero, so the header fields that alias_change does not set are 0 when the
// request is handed to post.
ifaddr_request::ifaddr_request() : n{}, ifa{}, buf{} {}

interfaces::~interfaces() { clean(); }

// The interfaces belong to the list, so pointers obtained from get or by iterating end here. The
// same holds for scan and build, which both begin with this.
void interfaces::clean() { container_delete(list_); }

iface* interfaces::get(const std::string& name) {
  auto it = std::find_if(list_.begin(), list_.end(), iface_eq_name{name});
  return it == list_.end() ? nullptr : *it;
}

iface* interfaces::get(int index) {
  auto it = std::find_if(list_.begin(), list_.end(), iface_eq_index{index});
  return it == list_.end() ? nullptr : *it;
}

// The old content goes first, so when a netlink call throws the snapshot is left empty. The two
// dumps are taken one after the other, each read to its end before the next request; an address
// whose link is not in the first dump is left out.
void interfaces::scan() {
  clean();
  route_netlink netlink(NETLINK_ROUTE, 0);
  messages links, addresses;
  netlink.send(AF_UNSPEC, RTM_GETLINK);
  netlink.recieve(links.list);
  netlink.send(AF_UNSPEC, RTM_GETADDR);
  netlink.recieve(addresses.list);
  build(links.list, addresses.list);
}

void interfaces::build(const std::list<nlmsghdr*>& links, const std::list<nlmsghdr*>& addresses) {
  clean();
  // One table serves links and addresses alike. The address loop overwrites it, so the link's name
  // and link address must be read before that loop starts.
  rtattr* table[route_netlink::MAX_ATTRIBUTES];
  for (nlmsghdr* link : links) {
    // A message shorter than its fixed part would make the attribute length below negative.
    if (link->nlmsg_type != RTM_NEWLINK || link->nlmsg_len < static_cast<unsigned>(LINK_MESSAGE)) continue;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(link));
    route_netlink::parse_rta(table, IFLA_RTA(info), static_cast<int>(link->nlmsg_len) - LINK_MESSAGE);
    const rtattr* name = table[IFLA_IFNAME];
    if (name == nullptr) continue;
    const auto* text = static_cast<const char*>(RTA_DATA(name));
    // The name need not end with a zero inside the attribute, so the search stops at the payload's
    // end or after 15 characters.
    auto* i = new iface(std::string(text, strnlen(text, std::min<std::size_t>(RTA_PAYLOAD(name), IFNAMSIZ - 1))),
                        info->ifi_index);
    list_.push_back(i);
    if (const rtattr* a = table[IFLA_ADDRESS]; a != nullptr)
      i->set_link_address(static_cast<const unsigned char*>(RTA_DATA(a)), static_cast<int>(RTA_PAYLOAD(a)));

    // The whole address list is walked once for each link kept, which preserves the kernel's order
    // within an interface.
    for (nlmsghdr* m : addresses) {
      if (m->nlmsg_type != RTM_NEWADDR || m->nlmsg_len < static_cast<unsigned>(ADDRESS_MESSAGE)) continue;
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(m));
      if (static_cast<int>(ifa->ifa_index) != info->ifi_index) continue;
      route_netlink::parse_rta(table, IFA_RTA(ifa), static_cast<int>(m->nlmsg_len) - ADDRESS_MESSAGE);
      if (ifa->ifa_family != AF_INET) continue;
      // Each of the two stands for the other when only one is given; one too
      // short for an address is no address.
      const rtattr* local = ipv4_attribute(table[IFA_LOCAL]);
      const rtattr* peer = ipv4_attribute(table[IFA_ADDRESS]);
      if (local == nullptr) local = peer;
      if (peer == nullptr) peer = local;
      iface_address a;
      a.index = static_cast<int>(ifa->ifa_index);
      // After the two lines above, local and peer are either both set or both null, so this test
      // covers peer as well.
      if (local != nullptr) {
        a.address = ipv4_of(local);
        // With a different peer the mask stays unset, so a point-to-point /32 is not taken for an
        // alias below.
        if (ipv4_of(peer).s_addr == a.address.s_addr) a.netmask = prefix_mask(ifa->ifa_prefixlen);
      }
      if (const rtattr* b = ipv4_attribute(table[IFA_BROADCAST]); b != nullptr) a.broadcast = ipv4_of(b);
      // An alias is a /32 without a broadcast. The all-ones mask reads the same in either byte
      // order, so it needs no conversion.
      a.aliased = a.netmask.s_addr == 0xffffffffu && a.broadcast.s_addr == 0;
      i->add_address(a);
    }
  }
}

int interfaces::prefix_length(unsigned long host_order_netmask) {
  const auto mask = static_cast<std::uint32_t>(host_order_netmask);
  if (mask == 0) return 0;
  // Counts the zero bits below the lowest set one: 0xffffff00 has eight, giving 24. __builtin_ctz
  // is undefined for 0, hence the return above.
  return 32 - __builtin_ctz(mask);
}

void interfaces::alias_insert(const std::string& name, const std::string& address, const std::string& netmask) {
  alias_change("interfaces::alias_insert", RTM_NEWADDR, name, address, netmask);
}

void interfaces::alias_erase(const std::string& name, const std::string& address, const std::string& netmask) {
  alias_change("interfaces::alias_erase", RTM_DELADDR, name, address, netmask);
}

void interfaces::alias_change(const char* where, int type, const std::string& name, const std::string& address,
                              const std::string& netmask) {
  route_netlink netlink(NETLINK_ROUTE, 0);
  int index;
  {
    messages links;
    netlink.send(AF_UNSPEC, RTM_GETLINK);
    netlink.recieve(links.list);
    // Looks in what the netlink object kept from the dump, so the answer must have been received
    // first.
    index = netlink.find_link(name);
  }
  if (index < 0) throw error(where, "interface '" + name + "' not found");

  // Text that does not parse would otherwise go to the kernel as 0.0.0.0.
  zlb::tcpip::address host;
  if (!host.set_address(address)) throw error(where, "invalid address '" + address + "'");
  zlb::tcpip::address mask;
  if (!mask.set_address(netmask)) throw error(where, "invalid netmask '" + netmask + "'");

  ifaddr_request request;
  // Covers only the fixed part, 24 bytes; the attributes are added after it, and the request is
  // posted last.
  request.n.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.n.nlmsg_type = static_cast<std::uint16_t>(type);
  request.n.nlmsg_flags = NLM_F_REQUEST;
  request.ifa.ifa_family = AF_INET;
  request.ifa.ifa_prefixlen = static_cast<unsigned char>(prefix_length(mask.get_host_address()));
  request.ifa.ifa_flags = 0;
  request.ifa.ifa_scope = HOST_SCOPE;
  request.ifa.ifa_index = static_cast<unsigned>(index);
  in_addr ip{};
  ip.s_addr = htonl(static_cast<std::uint32_t>(host.get_host_address()));
  // Both attributes carry the same address, so there is no separate peer and a later build derives
  // the mask from the prefix.
  route_netlink::attrib_add(request.n, sizeof request, IFA_LOCAL, &ip, sizeof ip);
  route_netlink::attrib_add(request.n, sizeof request, IFA_ADDRESS, &ip, sizeof ip);
  // A refusal by the kernel leaves here as post's own error, without the name given in where.
  netlink.post(request.n);
}

}  // namespace zlb::tcpip
