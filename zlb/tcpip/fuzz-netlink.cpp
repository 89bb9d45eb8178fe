// Fuzz target: the walks over a datagram of the kernel's answers, the link
// cache they feed, and the interface snapshot built from what they hand
// out. The first byte picks the walk and whether every message is made to
// match this socket's port and sequence, so that the messages are looked at.
#include <linux/netlink.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <vector>

#include "zlb/tcpip/error.h"
#include "zlb/tcpip/interfaces.h"
#include "zlb/tcpip/route-netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > zlb::tcpip::route_netlink::RECEIVE_BUFFER_SIZE) return 0;
  const std::uint8_t mode = data[0];
  std::vector<unsigned char> datagram(data + 1, data + size);

  zlb::tcpip::route_netlink netlink(NETLINK_ROUTE, 0);
  netlink.send(AF_UNSPEC, RTM_GETLINK);
  if (mode & 1) {
    // Every header the walk will reach gets this socket's port and sequence.
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= datagram.size();) {
      nlmsghdr h;
      std::memcpy(&h, datagram.data() + at, sizeof h);
      h.nlmsg_pid = netlink.local_port();
      h.nlmsg_seq = netlink.awaited_sequence();
      std::memcpy(datagram.data() + at, &h, sizeof h);
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > datagram.size() - at) break;
      at += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
  std::list<nlmsghdr*> out;
  try {
    if (mode & 2)
      netlink.walk_ack(datagram.data(), static_cast<int>(datagram.size()), 0);
    else
      netlink.walk_dump(datagram.data(), static_cast<int>(datagram.size()), 0, out);
  } catch (const zlb::tcpip::error&) {
  }
  for (const nlmsghdr* m : out) {
    if (m->nlmsg_type != RTM_NEWLINK || m->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
    const auto* index = netlink.get_link(static_cast<const ifinfomsg*>(NLMSG_DATA(m))->ifi_index);
    if (index != nullptr && (std::strlen(index->name) >= sizeof index->name || index->address_length < 0)) std::abort();
  }
  // The snapshot pairs every link with every address: a few dozen
  // messages show all its paths without a quadratic crawl.
  std::list<nlmsghdr*> some(out.begin(), std::next(out.begin(), std::min<std::size_t>(out.size(), 64)));
  zlb::tcpip::interfaces snapshot;
  snapshot.build(some, some);
  for (const zlb::tcpip::iface* i : snapshot) {
    if (i->get_link_address_length() > zlb::tcpip::iface::LINK_ADDRESS_SIZE || i->get_name().size() > 15) std::abort();
    for (int a = 0; a < i->address_count(); ++a) i->get_netmask(a);
  }
  zlb::tcpip::container_delete_array(out);
  return 0;
}
