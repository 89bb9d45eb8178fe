// Addresses, their text forms and the library's error, as the callers use them.
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/error.h"
#include "zlb/tcpip/fqdn-address.h"
#include "zlb/tcpip/testing/peers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace zt = zlb::tcpip;

namespace {

// Names that do not resolve would otherwise ask the host's name server. The
// tests that resolve names run in a network namespace of their own, where the
// hosts file still answers and nothing leaves the machine.
#define NEED_PRIVATE_NETWORK()                  \
  if (!zlb::tcpip::testing::private_loopback()) \
  GTEST_SKIP() << "no network namespace for name lookups"

std::string streamed(const auto& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

struct parse_case {
  const char* text;
  bool valid;
  const char* dotted;
  unsigned short port;
};

class AddressParse : public testing::TestWithParam<parse_case> {};

TEST_P(AddressParse, GivesAddressPortAndValidity) {
  NEED_PRIVATE_NETWORK();
  const parse_case& c = GetParam();
  zt::address a(12345ul, 999);  // a port set before must not survive
  bool result = a.set_address(c.text);
  EXPECT_EQ(result, c.valid);
  EXPECT_EQ(a.get_address_str(), c.dotted);
  EXPECT_EQ(a.get_host_port(), c.port);
  // Validity shows through equality with a valid address of the same value.
  EXPECT_EQ(a == zt::address(a.get_host_address(), a.get_host_port()), c.valid);
  EXPECT_EQ(zt::address(c.text), a);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AddressParse,
    testing::Values(parse_case{"  10.1.2.3:502", true, "10.1.2.3", 502},  // leading blanks skipped
                    parse_case{"10.1.2.3", true, "10.1.2.3", 0},          // earlier port dropped
                    parse_case{"10.1.2.3:", true, "10.1.2.3", 0},         // bare colon: port 0
                    parse_case{"10.1.2.3:65535", true, "10.1.2.3", 65535},
                    // A port that does not fit 16 bits is refused, not wrapped.
                    parse_case{"10.1.2.3:65536", false, "0.0.0.0", 0},
                    parse_case{"10.1.2.3:70000", false, "0.0.0.0", 0},
                    parse_case{"10.1.2.3:-1", false, "0.0.0.0", 0},
                    parse_case{"10.1.2.3:99999999999999999999999", false, "0.0.0.0", 0},
                    parse_case{"localhost:23", true, "127.0.0.1", 23},  // hosts file
                    parse_case{"no-such-host.invalid:80", false, "0.0.0.0", 0},
                    parse_case{"10.1.2.3 ", false, "0.0.0.0", 0},  // trailing blank reaches the resolver
                    parse_case{"", false, "0.0.0.0", 0}, parse_case{"   ", false, "0.0.0.0", 0}));

// The unit at boot: eth0 up with only its IPv6 link-local address, its IPv4
// address not yet applied. Dotted texts from the settings (name servers,
// peers) still stand for their IPv4 addresses.
TEST(Address, DottedTextsWhileTheOnlyAddressIsIPv6LinkLocal) {
  NEED_PRIVATE_NETWORK();
  ASSERT_TRUE(zlb::tcpip::testing::only_ipv6_link_local("zt6"));
  const struct {
    const char* text;
    unsigned long address;
    unsigned short port;
  } cases[] = {{"10.53.0.1", 0x0A350001ul, 0},
               {"10.53.0.2:53", 0x0A350002ul, 53},
               {"  192.168.100.1:161", 0xC0A86401ul, 161},
               {"255.255.255.0", 0xFFFFFF00ul, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(zt::address(c.text), zt::address(c.address, c.port)) << c.text;
    zt::address out;
    EXPECT_TRUE(zt::FQDNAddress(c.text, 7).GetAddress(out)) << c.text;
    EXPECT_EQ(out.get_host_address(), c.address) << c.text;
  }
  // Still no name is taken for 0.0.0.0.
  EXPECT_FALSE(zt::address("no-such-host.invalid").is_valid());
}

TEST(Address, NumbersPortsAndTextForms) {
  zt::address none;
  EXPECT_FALSE(none.is_valid_and_nonzero());
  EXPECT_EQ(none.get_addr_port_str(), "0.0.0.0");
  EXPECT_EQ(none.get_port_str(), "");

  zt::address a(0xC0A80001ul, 0);  // 192.168.0.1
  EXPECT_TRUE(a.is_valid_and_nonzero());
  EXPECT_EQ(a.get_addr_port_str(), "192.168.0.1");
  EXPECT_EQ(streamed(a), "192.168.0.1");
  a.set_port(80);
  EXPECT_EQ(a.get_addr_port_str(), "192.168.0.1:80");
  EXPECT_EQ(a.get_port_str(), "80");
  EXPECT_EQ(streamed(a), "192.168.0.1:80");
  a.set_port(0x10017);  // only the low 16 bits count
  EXPECT_EQ(a.get_host_port(), 0x17);

  // The any-address is valid but zero; the port is kept.
  a.set_address(0);
  EXPECT_FALSE(a.is_valid_and_nonzero());
  EXPECT_EQ(a, zt::address(0ul, 0x17));

  // Two addresses that differ only in validity are unequal.
  zt::address zero(0ul, 0);
  EXPECT_NE(zero, zt::address());
  zero.invalidate();
  EXPECT_EQ(zero, zt::address());
}

TEST(Address, PortFromText) {
  zt::address a(0x0A000001ul, 1);
  EXPECT_TRUE(a.set_port("502"));
  EXPECT_EQ(a, zt::address(0x0A000001ul, 502));
  // Out of range: the address is no longer usable rather than aimed at a wrapped port.
  EXPECT_FALSE(a.set_port("65537"));
  EXPECT_FALSE(a.is_valid_and_nonzero());
  EXPECT_EQ(a.get_host_port(), 0);
}

TEST(Address, NetworkIdAndPrefix) {
  zt::address a("192.168.7.9");
  struct {
    int prefix;
    const char* id;
  } cases[] = {{24, "192.168.7.0"}, {0, "0.0.0.0"}, {32, "192.168.7.9"}, {1, "128.0.0.0"},
               {17, "192.168.0.0"}, {33, ""},        {-1, ""}};
  for (auto& c : cases) EXPECT_EQ(a.get_network_id_str(c.prefix), c.id) << c.prefix;

  struct {
    const char* mask;
    int prefix;
  } masks[] = {{"255.255.255.0", 24}, {"0.0.0.0", 0}, {"255.255.255.255", 32},
               {"255.0.255.0", 8},    {"128.0.0.0", 1}, {"255.255.254.0", 23}};
  for (auto& m : masks) EXPECT_EQ(zt::get_prefix(zt::address(m.mask)), m.prefix) << m.mask;
}

TEST(AddressBase, CopyOfAnAddressIsIndependent) {
  zt::address_base* copy;
  {
    zt::address a("10.1.2.3:502");
    copy = new zt::address_base(a);
  }
  EXPECT_EQ(copy->get_sockaddr_type(), AF_INET);
  ASSERT_EQ(copy->get_sockaddr_len(), 16u);
  const auto* sin = reinterpret_cast<const sockaddr_in*>(copy->get_sockaddr());
  EXPECT_EQ(sin->sin_family, AF_INET);
  EXPECT_EQ(ntohs(sin->sin_port), 502);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x0A010203u);

  // Assigning the generic copy back to an address goes through its set_address.
  zt::address back;
  static_cast<zt::address_base&>(back) = *copy;
  EXPECT_EQ(back, zt::address("10.1.2.3:502"));
  delete copy;

  // A foreign family leaves an address invalid.
  zt::address_base unix_address(zt::local);
  EXPECT_EQ(unix_address.get_sockaddr_len(), 112u);
  EXPECT_EQ(unix_address.get_sockaddr()->sa_family, AF_UNIX);
  back = zt::address("10.1.2.3:502");
  static_cast<zt::address_base&>(back) = unix_address;
  EXPECT_FALSE(back.is_valid_and_nonzero());

  zt::address_base none(static_cast<zt::connections>(7));
  EXPECT_EQ(none.get_sockaddr_len(), 0u);
  EXPECT_EQ(none.get_sockaddr(), nullptr);
  zt::address_base grown;
  grown = unix_address;
  EXPECT_EQ(grown.get_sockaddr_len(), 112u);
  EXPECT_EQ(grown.get_sockaddr_type(), AF_UNIX);
}

TEST(FQDNAddress, HostIsTrimmedAndPortShownWhenSet) {
  zt::FQDNAddress gw(" gateway ", 0);
  EXPECT_EQ(gw.host, "gateway");
  EXPECT_EQ(gw.GetHostPort(), "gateway");
  EXPECT_EQ(streamed(gw), "gateway");
  zt::FQDNAddress gw21(" gateway\t", 21);
  EXPECT_EQ(gw21.GetHostPort(), "gateway:21");
  EXPECT_EQ(streamed(gw21), "gateway");
  EXPECT_FALSE(gw == gw21);
  gw.port = 21;
  EXPECT_TRUE(gw == gw21);
  gw.SetHost("\n other ");
  EXPECT_EQ(gw.GetHostPort(), "other:21");
  EXPECT_EQ(zt::trim_blanks(" \t "), "");
}

TEST(FQDNAddress, ResolvesOnDemand) {
  NEED_PRIVATE_NETWORK();
  zt::address out;
  zt::FQDNAddress local(" localhost ", 0);
  EXPECT_TRUE(local.GetAddress(out));
  EXPECT_EQ(out, zt::address(0x7F000001ul, 0));
  EXPECT_TRUE(local.ValidHost());
  EXPECT_FALSE(local.ValidHostPort());  // no port
  local.port = 23;
  EXPECT_TRUE(local.ValidHostPort());
  local.GetAddress(out);
  EXPECT_EQ(out, zt::address(0x7F000001ul, 23));

  // An unresolvable host leaves out invalid but still carries the port.
  zt::FQDNAddress lost("no-such-host.invalid", 80);
  EXPECT_FALSE(lost.GetAddress(out));
  EXPECT_FALSE(out.is_valid_and_nonzero());
  EXPECT_EQ(out.get_host_port(), 80);
  EXPECT_FALSE(lost.ValidHost());

  EXPECT_FALSE(zt::FQDNAddress("", 80).ValidHost());
  EXPECT_FALSE(zt::FQDNAddress("0.0.0.0", 80).ValidHostPort());
}

TEST(Error, TextFormsAndErrno) {
  errno = EADDRINUSE;
  zt::error e("socket::bind");
  EXPECT_EQ(e.number(), 98);
  EXPECT_EQ(streamed(e), std::string("socket::bind: ") + std::strerror(EADDRINUSE) + " (98)");

  zt::error refused("socket::connect", ECONNREFUSED);
  EXPECT_EQ(refused.what(), std::strerror(ECONNREFUSED));
  EXPECT_EQ(refused.number(), ECONNREFUSED);

  zt::error plain("socket open", "instance already open");
  EXPECT_EQ(streamed(plain), "socket open: instance already open (0)");
  zt::error copy = plain;
  EXPECT_EQ(copy.where(), "socket open");
}

}  // namespace
