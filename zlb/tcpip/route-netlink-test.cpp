// The routing netlink client, bytes in: attribute tables, attributes
// appended to requests, the link cache, and the walks over the kernel's
// answers; then a real dump in a network namespace of the test's own.
#include "zlb/tcpip/route-netlink.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cerrno>

#include "zlb/tcpip/error.h"
#include "zlb/tcpip/netlink-test-support.h"
#include "zlb/tcpip/testing/peers.h"

using namespace zlb::tcpip;
using namespace zlb::tcpip::testing;

namespace {

// parse_rta over attributes laid out in an aligned buffer.
struct rta_case {
  const char* what;
  bytes data;
  // The payload's first byte expected in table[type], or -1 for null.
  std::vector<std::pair<int, int>> expected;
};

TEST(RouteNetlink, ParseRtaFillsTheTableWithTheLastAttributeOfEachTypeBelowTwenty) {
  bytes too_long = attr(2, {7});
  too_long[0] = 40;  // claims more than there is
  bytes too_short = attr(2, {7});
  too_short[0] = 3;
  const rta_case cases[] = {
      {"one of each", datagram({attr(1, {11}), attr(3, {33})}), {{1, 11}, {3, 33}, {2, -1}}},
      {"a later one replaces", datagram({attr(1, {11}), attr(1, {12})}), {{1, 12}}},
      {"types 20 and above are left out", datagram({attr(19, {19}), attr(20, {20}), attr(0x8003, {1})}),
       {{19, 19}, {3, -1}}},
      {"a length past the end stops the walk", datagram({attr(1, {11}), too_long, attr(3, {33})}),
       {{1, 11}, {2, -1}, {3, -1}}},
      {"a length under the header stops it", datagram({too_short, attr(3, {33})}), {{2, -1}, {3, -1}}},
      {"padding is skipped", datagram({attr(1, {1, 2, 3, 4, 5}), attr(4, {44})}), {{1, 1}, {4, 44}}},
      {"an empty range", {}, {{1, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(4) unsigned char buffer[256] = {};
    if (!c.data.empty()) std::memcpy(buffer, c.data.data(), c.data.size());
    rtattr* table[route_netlink::MAX_ATTRIBUTES];
    for (auto*& t : table) t = reinterpret_cast<rtattr*>(buffer);  // stale entries must go
    route_netlink::parse_rta(table, reinterpret_cast<rtattr*>(buffer), static_cast<int>(c.data.size()));
    for (auto [type, first] : c.expected) {
      if (first < 0) {
        EXPECT_EQ(table[type], nullptr) << "type " << type;
      } else {
        ASSERT_NE(table[type], nullptr) << "type " << type;
        EXPECT_EQ(static_cast<unsigned char*>(RTA_DATA(table[type]))[0], first);
      }
    }
  }
}

TEST(RouteNetlink, AttribAddAppendsAlignedAttributesAndRefusesAnOverflowUnchanged) {
  struct {
    nlmsghdr n;
    ifaddrmsg ifa;
    unsigned char space[16];
  } request{};
  request.n.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));  // 24
  const int max = sizeof request;                         // 40
  const unsigned char address[4] = {10, 0, 0, 1};
  ASSERT_TRUE(route_netlink::attrib_add(request.n, max, IFA_LOCAL, address, 4));
  EXPECT_EQ(request.n.nlmsg_len, 32u);
  const unsigned char three[3] = {1, 2, 3};
  ASSERT_TRUE(route_netlink::attrib_add(request.n, max, IFA_LABEL, three, 3));
  EXPECT_EQ(request.n.nlmsg_len, 40u);  // 7 bytes rounded up to 8
  const unsigned char* at = reinterpret_cast<unsigned char*>(&request) + 24;
  EXPECT_EQ(bytes(at, at + 16), datagram({attr(IFA_LOCAL, {10, 0, 0, 1}), attr(IFA_LABEL, {1, 2, 3})}));

  // Full: nothing more fits, not even an empty attribute.
  unsigned char before[sizeof request];
  std::memcpy(before, &request, sizeof request);
  EXPECT_FALSE(route_netlink::attrib_add(request.n, max, IFA_ADDRESS, address, 4));
  EXPECT_FALSE(route_netlink::attrib_add(request.n, max, IFA_ADDRESS, address, 0));
  EXPECT_EQ(std::memcmp(before, &request, sizeof request), 0);

  // An unaligned message length is rounded up first.
  request.n.nlmsg_len = 34;
  EXPECT_FALSE(route_netlink::attrib_add(request.n, max, IFA_ADDRESS, address, 4));
  EXPECT_EQ(request.n.nlmsg_len, 34u);
  request.n.nlmsg_len = 33;
  ASSERT_TRUE(route_netlink::attrib_add(request.n, max, IFA_ADDRESS, address, 0));
  EXPECT_EQ(request.n.nlmsg_len, 40u);
}

class Socket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(private_loopback());
    netlink = std::make_unique<route_netlink>(NETLINK_ROUTE, 0);
    // Sets the awaited sequence; the kernel's answer is never read.
    netlink->send(AF_UNSPEC, RTM_GETLINK);
    seq = netlink->awaited_sequence();
    port = netlink->local_port();
  }
  void TearDown() override { container_delete_array(out); }

  bytes link(int index, std::initializer_list<bytes> attributes, std::uint32_t s = 0, std::uint32_t p = ~0u) {
    return message(RTM_NEWLINK, s ? s : seq, p == ~0u ? port : p, link_body(index, attributes));
  }
  bytes done() { return message(NLMSG_DONE, seq, port, {0, 0, 0, 0}); }
  bool walk(const bytes& d, std::uint32_t sender = 0) {
    return netlink->walk_dump(d.data(), static_cast<int>(d.size()), sender, out);
  }
  bool ack(const bytes& d, std::uint32_t sender = 0) {
    return netlink->walk_ack(d.data(), static_cast<int>(d.size()), sender);
  }
  // The what-text of the error a walk throws; empty when none is thrown.
  template <typename F>
  std::string thrown(F f) {
    try {
      f();
    } catch (const error& e) {
      return e.where() + ": " + e.what();
    }
    return {};
  }

  std::unique_ptr<route_netlink> netlink;
  std::uint32_t seq = 0;
  std::uint32_t port = 0;
  std::list<nlmsghdr*> out;
};

TEST_F(Socket, OpensWithAPortOfItsOwnAndASequenceFromTheClock) {
  EXPECT_NE(port, 0u);
  EXPECT_GE(seq, static_cast<std::uint32_t>(std::time(nullptr) - 60));
  route_netlink other(NETLINK_ROUTE, 0);
  EXPECT_NE(other.local_port(), port);
}

TEST_F(Socket, LinkMessagesEnterTheCacheByIndexAndName) {
  bytes long_address = attr(IFLA_ADDRESS, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  ASSERT_FALSE(walk(datagram({
      link(3, {attr(IFLA_IFNAME, text("eth0")), attr(IFLA_ADDRESS, {0x02, 0x5a, 0, 0, 0, 1})}),
      link(4, {attr(IFLA_ADDRESS, {9, 9, 9, 9, 9, 9})}),  // no name: not cached
      link(19, {attr(IFLA_IFNAME, text("gre0")), long_address}),
      // A name without its terminator, longer than a link name may be.
      link(35, {attr(IFLA_IFNAME, text("averyveryverylongname", false))}),
  })));
  EXPECT_EQ(out.size(), 4u);  // every message of the answer is handed out
  EXPECT_EQ(netlink->find_link("eth0"), 3);
  EXPECT_EQ(netlink->find_link("gre0"), 19);
  EXPECT_EQ(netlink->find_link("averyveryverylo"), 35);
  EXPECT_EQ(netlink->find_link("nothing"), -1);
  EXPECT_EQ(netlink->get_link(4), nullptr);

  const auto* eth0 = netlink->get_link(3);
  ASSERT_NE(eth0, nullptr);
  EXPECT_EQ(eth0->address_length, 6);
  EXPECT_EQ(bytes(eth0->address, eth0->address + 8), bytes({0x02, 0x5a, 0, 0, 0, 1, 0, 0}));
  const auto* gre0 = netlink->get_link(19);  // the same bucket as 3
  ASSERT_NE(gre0, nullptr);
  EXPECT_EQ(gre0->address_length, 20);
  EXPECT_EQ(bytes(gre0->address, gre0->address + 8), bytes({1, 2, 3, 4, 5, 6, 7, 8}));

  // A later message for an index updates its record.
  ASSERT_FALSE(walk(datagram({link(3, {attr(IFLA_IFNAME, text("lan"))})})));
  EXPECT_EQ(netlink->find_link("eth0"), -1);
  EXPECT_EQ(netlink->find_link("lan"), 3);
  EXPECT_EQ(netlink->get_link(3)->address_length, 0);
  EXPECT_EQ(netlink->get_link(3), eth0);
}

TEST_F(Socket, ParseLinksIgnoresOtherTypesAndMessagesTooShortForALinkHeader) {
  auto messages = heap_messages({
      message(RTM_NEWADDR, seq, port, link_body(5, {attr(IFLA_IFNAME, text("addr"))})),
      // 20 bytes: a type and length that pass, but no room for the header.
      message(RTM_NEWLINK, seq, port, {5, 0, 0, 0}),
  });
  for (auto* m : messages) netlink->parse_links(m);
  container_delete_array(messages);
  EXPECT_EQ(netlink->get_link(5), nullptr);
  EXPECT_EQ(netlink->get_link(0), nullptr);
}

TEST_F(Socket, TheDumpWalkTakesOnlyTheKernelsMessagesOfTheAwaitedSequence) {
  const auto named = [&](int i, const char* n, std::uint32_t s = 0, std::uint32_t p = ~0u) {
    return link(i, {attr(IFLA_IFNAME, text(n))}, s, p);
  };
  // Two datagrams: the first has no end, the second ends the dump; what
  // follows the end is never looked at.
  EXPECT_FALSE(walk(datagram({named(1, "lo"), named(2, "stale", seq - 1), named(6, "other", 0, port + 1)})));
  EXPECT_TRUE(walk(datagram({named(7, "eth1"), done(), named(8, "after")})));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.front()->nlmsg_len, NLMSG_LENGTH(sizeof(ifinfomsg)) + 8);
  EXPECT_EQ(netlink->find_link("stale"), -1);
  EXPECT_EQ(netlink->find_link("other"), -1);
  EXPECT_EQ(netlink->find_link("eth1"), 7);

  // From another sender than the kernel: nothing counts, not even the end.
  EXPECT_FALSE(walk(datagram({named(9, "fake"), done()}), 1234));
  EXPECT_EQ(netlink->find_link("fake"), -1);

  // A message longer than what is left ends the datagram.
  bytes cut = datagram({named(10, "cut"), done()});
  cut.resize(cut.size() - 8);
  EXPECT_FALSE(walk(cut));
  EXPECT_EQ(netlink->find_link("cut"), 10);
}

TEST_F(Socket, AnyErrorMessageEndsTheDumpWithTheLibraryError) {
  struct {
    const char* what;
    bytes body;
    std::string expected;
  } cases[] = {
      {"a kernel error", error_body(-ENODEV), "route_netlink:recieve: " + error_text(ENODEV)},
      {"code 0 too", error_body(0), "route_netlink:recieve: " + error_text(0)},
      {"a short one", {0xed, 0xff, 0xff, 0xff}, "route_netlink:recieve: error truncated"},
      {"the most negative code", error_body(INT32_MIN), "route_netlink:recieve: " + error_text(INT32_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes d = datagram({link(1, {attr(IFLA_IFNAME, text("lo"))}), message(NLMSG_ERROR, seq, port, c.body), done()});
    EXPECT_EQ(thrown([&] { walk(d); }), c.expected);
  }
  // What came before the error stays with the caller.
  EXPECT_EQ(out.size(), 4u);
  // Another request's error is none of this one's.
  EXPECT_FALSE(walk(datagram({message(NLMSG_ERROR, seq + 1, port, error_body(-EPERM))})));
}

TEST_F(Socket, TheAcknowledgementWalkSucceedsOnCodeZeroOrTheEnd) {
  EXPECT_TRUE(ack(datagram({message(NLMSG_ERROR, seq, port, error_body(0))})));
  EXPECT_TRUE(ack(datagram({done()})));
  // Other messages, and other requests' answers, are passed over.
  EXPECT_FALSE(ack(datagram({link(1, {attr(IFLA_IFNAME, text("lo"))}),
                             message(NLMSG_ERROR, seq - 1, port, error_body(0))})));
  EXPECT_FALSE(ack(datagram({message(NLMSG_ERROR, seq, port, error_body(0))}), 77));
  EXPECT_EQ(thrown([&] { ack(datagram({message(NLMSG_ERROR, seq, port, error_body(-EEXIST))})); }),
            "route_netlink:post: " + error_text(EEXIST));
  EXPECT_EQ(thrown([&] { ack(datagram({message(NLMSG_ERROR, seq, port, {0, 0, 0, 0})})); }),
            "route_netlink:post: error truncated");
  EXPECT_EQ(out.size(), 0u);
}

TEST_F(Socket, AKernelDumpFindsTheLoopbackInterface) {
  route_netlink fresh(NETLINK_ROUTE, 0);
  std::list<nlmsghdr*> links;
  fresh.send(AF_UNSPEC, RTM_GETLINK);
  fresh.recieve(links);
  EXPECT_GE(links.size(), 1u);
  container_delete_array(links);
  EXPECT_EQ(fresh.find_link("lo"), static_cast<int>(if_nametoindex("lo")));
  const auto* lo = fresh.get_link(fresh.find_link("lo"));
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->address_length, 6);
  EXPECT_TRUE(lo->flags & IFF_UP);

  // A change the kernel refuses comes back as its error.
  struct {
    nlmsghdr n;
    ifaddrmsg ifa;
    unsigned char space[64];
  } request{};
  request.n.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.n.nlmsg_type = RTM_NEWADDR;
  request.n.nlmsg_flags = NLM_F_REQUEST;
  request.ifa.ifa_family = AF_INET;
  request.ifa.ifa_prefixlen = 8;
  request.ifa.ifa_index = 999999;
  in_addr a{htonl(0x0a000001)};
  route_netlink::attrib_add(request.n, sizeof request, IFA_LOCAL, &a, 4);
  try {
    fresh.post(request.n);
    FAIL() << "no error for an unknown interface";
  } catch (const error& e) {
    EXPECT_EQ(e.where(), "route_netlink:post");
    EXPECT_EQ(e.number(), ENODEV);
  }
  EXPECT_TRUE(request.n.nlmsg_flags & NLM_F_ACK);
  EXPECT_EQ(request.n.nlmsg_seq, fresh.awaited_sequence());
}

}  // namespace
