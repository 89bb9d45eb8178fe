// The interface snapshot: built from link and address messages byte by byte,
// then scanned from a kernel with veth pairs and hundreds of addresses in a
// network namespace of the test's own, checked against iproute2's view, and
// aliases added and removed there.
#include "zlb/tcpip/interfaces.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include "zlb/tcpip/error.h"
#include "zlb/tcpip/netlink-test-support.h"
#include "zlb/tcpip/route-netlink.h"
#include "zlb/tcpip/testing/peers.h"

using namespace zlb::tcpip;
using namespace zlb::tcpip::testing;

namespace {

std::string dotted(const in_addr& a) {
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, t, sizeof t);
  return t;
}

bytes link_message(int index, std::initializer_list<bytes> attributes) {
  return message(RTM_NEWLINK, 1, 1, link_body(index, attributes));
}

bytes address_message(int index, unsigned char prefix, std::initializer_list<bytes> attributes,
                      unsigned char family = AF_INET) {
  return message(RTM_NEWADDR, 1, 1, address_body(index, prefix, attributes, family));
}

// Frees the heap messages even when an ASSERT leaves the test early.
struct messages {
  std::list<nlmsghdr*> links, addresses;
  ~messages() {
    container_delete_array(links);
    container_delete_array(addresses);
  }
};

TEST(Interfaces, BuildTakesLinksInOrderWithTheirIpv4Addresses) {
  messages m;
  // Five messages, of which three become interfaces: index 8 has no name, and index 10 is of the
  // address type although its body is that of a link.
  m.links = heap_messages({
      link_message(1, {attr(IFLA_IFNAME, text("lo")), attr(IFLA_ADDRESS, {0, 0, 0, 0, 0, 0})}),
      link_message(7, {attr(IFLA_IFNAME, text("ppp0"))}),  // no link address
      link_message(8, {attr(IFLA_ADDRESS, {1, 2, 3, 4, 5, 6})}),  // no name: left out
      link_message(9, {attr(IFLA_IFNAME, text("ib0")),
                       attr(IFLA_ADDRESS, bytes(20, 0xab))}),  // cut to 16
      message(RTM_NEWADDR, 1, 1, link_body(10, {attr(IFLA_IFNAME, text("wrong"))})),
  });
  // The order matters here, since the checks below reach the addresses by position within their
  // interface.
  m.addresses = heap_messages({
      address_message(1, 8, {attr(IFA_ADDRESS, ipv4("127.0.0.1")), attr(IFA_LOCAL, ipv4("127.0.0.1"))}),
      // A point-to-point address whose peer is another one.
      address_message(7, 32, {attr(IFA_LOCAL, ipv4("10.64.0.1")), attr(IFA_ADDRESS, ipv4("10.64.0.2"))}),
      // Each stands in for the other.
      address_message(9, 25, {attr(IFA_ADDRESS, ipv4("192.168.9.1")),
                              attr(IFA_BROADCAST, ipv4("192.168.9.127"))}),
      address_message(9, 32, {attr(IFA_LOCAL, ipv4("192.168.9.77"))}),
      // Not IPv4, and an address attribute too short to be one.
      address_message(9, 64, {attr(IFA_ADDRESS, bytes(16, 0xfe))}, AF_INET6),
      address_message(9, 24, {attr(IFA_LOCAL, {10, 0}), attr(IFA_ADDRESS, ipv4("10.9.9.9")),
                              attr(IFA_BROADCAST, {1})}),
  });
  interfaces snapshot;
  snapshot.build(m.links, m.addresses);
  ASSERT_EQ(snapshot.count(), 3);
  std::vector<std::string> names;
  for (const iface* i : snapshot) names.push_back(i->get_name());
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "ppp0", "ib0"}));

  iface* lo = snapshot.get("lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo, snapshot.get(1));
  EXPECT_EQ(lo->get_link_address_length(), 6);
  ASSERT_EQ(lo->address_count(), 1);
  // The address and the local address are equal, so prefix 8 gives the mask.
  EXPECT_EQ(dotted(lo->get_netmask(0)), "255.0.0.0");
  // No broadcast attribute was sent, so the field stays zero.
  EXPECT_EQ(dotted(lo->get_broadcast(0)), "0.0.0.0");

  iface* ppp = snapshot.get("ppp0");
  EXPECT_EQ(ppp->get_link_address_length(), 0);
  // With two different addresses the local one is stored, not the peer's.
  EXPECT_EQ(dotted(ppp->get_address(0)), "10.64.0.1");
  // The prefix is 32, but it is not turned into a mask when the peer differs. The zero mask is
  // also why the entry does not count as aliased.
  EXPECT_EQ(dotted(ppp->get_netmask(0)), "0.0.0.0");
  EXPECT_FALSE(ppp->is_address_aliased(0));

  iface* ib = snapshot.get(9);
  EXPECT_EQ(ib->get_link_address_length(), 16);
  EXPECT_EQ(bytes(ib->get_link_address(), ib->get_link_address() + 16), bytes(16, 0xab));
  // Four messages carry index 9; the IPv6 one is dropped.
  ASSERT_EQ(ib->address_count(), 3);
  EXPECT_EQ(dotted(ib->get_address(0)), "192.168.9.1");
  EXPECT_EQ(dotted(ib->get_netmask(0)), "255.255.255.128");
  EXPECT_EQ(dotted(ib->get_broadcast(0)), "192.168.9.127");
  // A /32 without a broadcast is what build takes for an alias.
  EXPECT_TRUE(ib->is_address_aliased(1));
  EXPECT_EQ(dotted(ib->get_netmask(1)), "255.255.255.255");
  // The local attribute holds two bytes and is ignored, so the other address attribute stands in
  // for it. The one-byte broadcast is ignored too and reads as 0.0.0.0.
  EXPECT_EQ(dotted(ib->get_address(2)), "10.9.9.9");
  EXPECT_EQ(dotted(ib->get_netmask(2)), "255.255.255.0");
  EXPECT_EQ(dotted(ib->get_broadcast(2)), "0.0.0.0");
  // The first entry that is not aliased wins, here the one at position 0.
  EXPECT_EQ(dotted(ib->get_local_address()), "192.168.9.1");
  EXPECT_EQ(snapshot.get("wrong"), nullptr);
  EXPECT_EQ(snapshot.get(10), nullptr);

  snapshot.clean();
  EXPECT_EQ(snapshot.count(), 0);
  EXPECT_EQ(snapshot.get("lo"), nullptr);
}

TEST(Interfaces, GettersRefuseIndexesOutsideTheListAndAnInterfaceWithoutALocalAddress) {
  // The interface gets exactly one address, and that one is aliased. Index 1 is therefore the
  // first invalid one, and the search for a local address finds nothing although the list is not
  // empty.
  iface bare("eth9", 4);
  iface_address host;
  host.aliased = true;
  bare.add_address(host);
  // The expected place is the text the code really throws: is_address_aliased reports itself as
  // "iface::is_alias".
  struct {
    std::function<void()> call;
    const char* where;
    const char* what;
  } cases[] = {
      {[&] { bare.get_address(1); }, "iface::get_address", "invalid index"},
      {[&] { bare.get_netmask(-1); }, "iface::get_netmask", "invalid index"},
      {[&] { bare.get_broadcast(5); }, "iface::get_broadcast", "invalid index"},
      {[&] { bare.is_address_aliased(1); }, "iface::is_alias", "invalid index"},
      {[&] { bare.get_local_address(); }, "iface::get_local_address", "no valid local address"},
      {[&] { bare.get_local_netmask(); }, "iface::get_local_netmask", "no valid local mask"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached only when the call returned without throwing.
      ADD_FAILURE() << "no error from " << c.where;
    } catch (const error& e) {
      EXPECT_EQ(e.where(), c.where);
      EXPECT_EQ(e.what(), c.what);
    }
  }
  // Assignment leaves the link address as it was.
  iface other("eth1", 2);
  const unsigned char mac[6] = {2, 0, 0, 0, 0, 9};
  other.set_link_address(mac, 6);
  other = bare;
  EXPECT_EQ(other.get_name(), "eth9");
  EXPECT_EQ(other.address_count(), 1);
  // The source has no link address, so a length of 6 shows that the target kept its own.
  EXPECT_EQ(other.get_link_address_length(), 6);
}

// The mask is in host order. 0xffffff80 has seven zero bits at the low end, so its prefix is 32 -
// 7 = 25. Holes are not looked at: 0xff00ff00 has eight low zeros and gives 24. Zero has no set
// bit and is a case of its own.
TEST(Interfaces, PrefixLengthComesFromTheLowestSetBit) {
  const std::pair<unsigned long, int> cases[] = {
      {0xffffffff, 32}, {0xffffff00, 24}, {0xffffff80, 25}, {0x80000000, 1}, {0, 0}, {0xff00ff00, 24}};
  for (auto [mask, prefix] : cases) EXPECT_EQ(interfaces::prefix_length(mask), prefix) << std::hex << mask;
}

// --- against a kernel ----------------------------------------------------------

std::string run(const std::string& command) {
  // Returns what the command wrote to its standard output. A command that could not be started
  // gives the empty text, the same as one that printed nothing.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string mask_of(int prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 25 the shift
  // is 7, giving 0xffffff80, or 255.255.255.128.
  in_addr m{prefix == 0 ? 0u : htonl(0xffffffffu << (32 - prefix))};
  return dotted(m);
}

// What iproute2 says: per index, the name and link address, and each IPv4
// address as "address/netmask/broadcast" in the kernel's order.
struct ip_view {
  std::map<int, std::string> names, macs;
  std::map<int, std::vector<std::string>> addresses;
};

// Reads the one-line-per-entry output of ip, first the links and then the IPv4 addresses, into
// texts that can be compared directly with those made from the snapshot.
ip_view ip_says() {
  ip_view v;
  std::istringstream links(run("ip -o link"));
  for (std::string line; std::getline(links, line);) {
    // stoi stops at the colon, so a line starting "7: zt-a0@zt-a1:" gives 7.
    int index = std::stoi(line);
    std::istringstream words(line.substr(line.find(':') + 1));
    std::string name, w;
    words >> name;
    // A veth name is printed with its peer, so "zt-a0@zt-a1:" is cut to "zt-a0".
    name = name.substr(0, name.find_first_of("@:"));
    v.names[index] = name;
    while (words >> w)
      if (w.rfind("link/", 0) == 0 && (words >> w)) v.macs[index] = w;
  }
  std::istringstream addrs(run("ip -o -4 addr"));
  for (std::string line; std::getline(addrs, line);) {
    int index = std::stoi(line);
    std::istringstream words(line.substr(line.find(':') + 1));
    // The broadcast starts as the text dotted gives for a zero address, so a line without "brd"
    // matches an unset field.
    std::string w, local, peer, broadcast = "0.0.0.0";
    int prefix = 32;
    while (words >> w) {
      if (w == "inet" && (words >> local)) {
        const auto slash = local.find('/');
        prefix = slash == std::string::npos ? 32 : std::stoi(local.substr(slash + 1));
        local = local.substr(0, slash);
      } else if (w == "peer" && (words >> peer)) {
        prefix = std::stoi(peer.substr(peer.find('/') + 1));
      } else if (w == "brd") {
        words >> broadcast;
      }
    }
    v.addresses[index].push_back(local + "/" + (peer.empty() ? mask_of(prefix) : "0.0.0.0") + "/" + broadcast);
  }
  return v;
}

// Writes the link address as ip prints it, in lower-case pairs joined by colons; an interface
// without one gives the empty text.
std::string mac_text(const iface& i) {
  std::string t;
  // Room for the longest piece, a colon and two digits, with its closing zero.
  char b[4];
  for (int k = 0; k < i.get_link_address_length(); ++k) {
    std::snprintf(b, sizeof b, k ? ":%02x" : "%02x", i.get_link_address()[k]);
    t += b;
  }
  return t;
}

// Each test starts with the same links and addresses, made in SetUp and removed in TearDown, so
// the tests may add and erase aliases without affecting one another.
class Kernel : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before any link is made, so that a failure here ends the setup with nothing
    // created.
    ASSERT_TRUE(private_loopback());
    // Two veth pairs, a peer address and many more addresses than one
    // 16 KiB datagram of the dump holds.
    std::string batch = "link add zt-a0 type veth peer name zt-a1\n"
                        "link add zt-b0 type veth peer name zt-b1\n"
                        "link set zt-a0 up\nlink set zt-a1 up\n"
                        "addr add 10.9.0.1 peer 10.9.0.2 dev zt-b0\n"
                        "addr add 192.168.50.1/32 dev zt-b1\n"
                        "addr add 192.168.60.1/25 broadcast + dev zt-b1\n";
    for (int i = 0; i < 400; ++i)
      batch += "addr add 10.20." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) +
               "/24 broadcast + dev zt-a0\n";
    FILE* p = popen("ip -batch - 2>&1", "w");
    ASSERT_NE(p, nullptr);
    fwrite(batch.data(), 1, batch.size(), p);
    // pclose waits for ip and returns its exit status, so a batch command that failed stops the
    // test here instead of showing up later as a wrong count.
    ASSERT_EQ(pclose(p), 0);
  }
  // Deleting one end of a veth pair removes the other as well, so two commands clear all four
  // links.
  void TearDown() override { run("ip link del zt-a0 2>/dev/null; ip link del zt-b0 2>/dev/null"); }
};

// Compares the snapshot with ip's view interface by interface. The equal counts together with the
// lookup by index show that neither side has an interface the other lacks.
TEST_F(Kernel, ScanAgreesWithIproute2OverADumpOfManyDatagrams) {
  // The addresses alone are well past one receive buffer.
  ASSERT_GT(run("ip -o -4 addr").size(), 2u * route_netlink::RECEIVE_BUFFER_SIZE);
  interfaces snapshot;
  snapshot.scan();
  const ip_view ip = ip_says();
  ASSERT_EQ(snapshot.count(), static_cast<int>(ip.names.size()));
  for (const iface* i : snapshot) {
    SCOPED_TRACE(i->get_name());
    // An ASSERT, because at() below would throw for an index that ip did not list.
    ASSERT_EQ(ip.names.count(i->get_index()), 1u);
    EXPECT_EQ(ip.names.at(i->get_index()), i->get_name());
    EXPECT_EQ(ip.macs.count(i->get_index()) ? ip.macs.at(i->get_index()) : "", mac_text(*i));
    std::vector<std::string> ours;
    for (int a = 0; a < i->address_count(); ++a)
      ours.push_back(dotted(i->get_address(a)) + "/" + dotted(i->get_netmask(a)) + "/" +
                     dotted(i->get_broadcast(a)));
    const auto theirs = ip.addresses.count(i->get_index()) ? ip.addresses.at(i->get_index())
                                                           : std::vector<std::string>{};
    // Compares whole lists, so the order of the addresses must agree as well as their values.
    EXPECT_EQ(ours, theirs);
  }
  EXPECT_EQ(snapshot.get("zt-a0")->address_count(), 400);
  const iface* b0 = snapshot.get("zt-b0");
  // This address was added with a different peer, hence no mask.
  EXPECT_EQ(dotted(b0->get_netmask(0)), "0.0.0.0");
  const iface* b1 = snapshot.get("zt-b1");
  ASSERT_EQ(b1->address_count(), 2);
  EXPECT_TRUE(b1->is_address_aliased(0));
  EXPECT_FALSE(b1->is_address_aliased(1));
  EXPECT_EQ(dotted(b1->get_local_address()), "192.168.60.1");
  EXPECT_EQ(dotted(b1->get_local_netmask()), "255.255.255.128");
  // Only IPv4 counts: IPv6 addresses that the kernel may give a link that is up are skipped by
  // build.
  EXPECT_EQ(snapshot.get("zt-a1")->address_count(), 0);
}

TEST_F(Kernel, AliasesAreAddedAndRemovedWithTheirPrefixAndHostScope) {
  interfaces snapshot;
  // The shown text checks the prefix worked out from each mask: all 32 bits, 24 bits, and none for
  // 0.0.0.0.
  const struct {
    const char* address;
    const char* netmask;
    const char* shown;
  } cases[] = {
      {"172.16.1.1", "255.255.255.255", "inet 172.16.1.1/32 scope host zt-a1"},
      {"172.16.2.1", "255.255.255.0", "inet 172.16.2.1/24 scope host zt-a1"},
      {"172.16.3.1", "0.0.0.0", "inet 172.16.3.1/0 scope host zt-a1"},
  };
  // No scan is needed first, since alias_insert asks the kernel for the links itself and does not
  // use the snapshot's list.
  for (const auto& c : cases) snapshot.alias_insert("zt-a1", c.address, c.netmask);
  const std::string shown = run("ip -o -4 addr show dev zt-a1");
  for (const auto& c : cases) EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
  snapshot.scan();
  // The snapshot does not follow the changes by itself; only the scan just made brings the three
  // aliases into it.
  EXPECT_EQ(snapshot.get("zt-a1")->address_count(), 3);

  for (const auto& c : cases) snapshot.alias_erase("zt-a1", c.address, c.netmask);
  // ip prints nothing for a link without IPv4 addresses, so the empty text means that all three
  // are gone.
  EXPECT_EQ(run("ip -o -4 addr show dev zt-a1"), "");
  // Removing it again: the kernel's refusal.
  try {
    snapshot.alias_erase("zt-a1", "172.16.1.1", "255.255.255.255");
    ADD_FAILURE() << "no error";
  } catch (const error& e) {
    // The name, address and mask are all valid here, so the error comes from posting the request
    // and carries that place, not alias_erase's.
    EXPECT_EQ(e.where(), "route_netlink:post");
  }
}

TEST_F(Kernel, AnUnknownNameOrAddressChangesNothing) {
  // Taken without -4, so the comparison at the end covers both address families.
  const std::string before = run("ip -o addr");
  interfaces snapshot;
  // Each case has one wrong input and the other two right, so the message shows which check
  // refused it.
  const struct {
    const char* name;
    const char* address;
    const char* netmask;
    const char* what;
  } cases[] = {
      {"zt-none", "172.16.9.1", "255.255.255.0", "interface 'zt-none' not found"},
      {"zt-a1", "not an address", "255.255.255.0", "invalid address 'not an address'"},
      {"zt-a1", "172.16.9.1", "255.255.x.0", "invalid netmask '255.255.x.0'"},
  };
  for (const auto& c : cases) {
    // Adding and erasing share one path and must refuse the same inputs with the same message;
    // only the reported place differs.
    for (bool insert : {true, false}) {
      try {
        if (insert)
          snapshot.alias_insert(c.name, c.address, c.netmask);
        else
          snapshot.alias_erase(c.name, c.address, c.netmask);
        ADD_FAILURE() << "no error for " << c.what;
      } catch (const error& e) {
        EXPECT_EQ(e.where(), insert ? "interfaces::alias_insert" : "interfaces::alias_erase");
        EXPECT_EQ(e.what(), c.what);
      }
    }
  }
  EXPECT_EQ(run("ip -o addr"), before);
}

}  // namespace
