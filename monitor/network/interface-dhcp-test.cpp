// The DHCP client's information file as the registry reads it (server
// values taken only as addresses and domain names), and the up script it
// hands the client.
#include "monitor/network/interface-dhcp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/testing/temp-root.h"

namespace zt::qnv::interface {
namespace {

// Checks how lease text becomes name servers, a domain and a gateway, and what the script handed
// to the client holds. Each table row runs as its own test through parse_dhcp_info. A null
// expectation demands that the matching flag stays false, an empty one that the flag is set
// although the value is unusable, so a missing line and a refused value stay distinct.
struct info_case {
  const char* name;
  const char* text;
  const char* dns1;  // null: no DNS line; "" : invalid
  const char* dns2;  // null: no second server given
  const char* domain;  // null: no DOMAIN line
  const char* gateway;  // null: no GATEWAY line; "": invalid
};

const info_case info_cases[] = {
    {"comma_list", "DNS=10.0.0.1,10.0.0.2\n", "10.0.0.1", "10.0.0.2", nullptr, nullptr},
    {"blank_list_gives_the_first_only", "DNS=10.0.0.1 10.0.0.2\n", "10.0.0.1", nullptr, nullptr, nullptr},
    {"blank_after_the_comma", "DNS=10.0.0.1, 10.0.0.2", "10.0.0.1", "10.0.0.2", nullptr, nullptr},
    {"a_name_is_never_looked_up", "DNS=dns.example.com\n", "", nullptr, nullptr, nullptr},
    {"whole_lease", "IPADDR=10.2.0.51\nNETMASK=255.255.255.0\nGATEWAY=10.2.0.1\nDOMAIN=plant.example\n"
                    "DNS=10.2.0.1\nLEASETIME=3600\n",
     "10.2.0.1", nullptr, "plant.example", "10.2.0.1"},
    {"crlf_lines", "DOMAIN=a-b.example\r\nGATEWAY=192.168.1.1\r\n", nullptr, nullptr, "a-b.example", "192.168.1.1"},
    {"hostile_domain_shell", "DOMAIN=x;reboot\n", nullptr, nullptr, "", nullptr},
    {"hostile_domain_blank", "DOMAIN=evil.com nameserver\n", nullptr, nullptr, "", nullptr},
    {"hostile_domain_too_long", nullptr, nullptr, nullptr, "", nullptr},  // text built below
    {"empty_domain_clears", "DOMAIN=\n", nullptr, nullptr, "", nullptr},
    {"gateway_name", "GATEWAY=router.local\n", nullptr, nullptr, nullptr, ""},
    {"keys_only_at_the_start", "DNSDOMAIN=x\nXDNS=1.1.1.1\n#GATEWAY=1.2.3.4\n", nullptr, nullptr, nullptr, nullptr},
    {"none", "", nullptr, nullptr, nullptr, nullptr},
};

class dhcp_info_lines : public ::testing::TestWithParam<info_case> {};

TEST_P(dhcp_info_lines, read_as_addresses_and_domain_names) {
  const info_case& c = GetParam();
  // 254 letters are one more than the parser's limit of 253, so only the length can cause the
  // refusal.
  std::string text = c.text != nullptr ? c.text : "DOMAIN=" + std::string(254, 'a') + "\n";
  dhcp_info info = parse_dhcp_info(text);

  EXPECT_EQ(info.dns, c.dns1 != nullptr);
  if (c.dns1 != nullptr) {
    if (*c.dns1 == '\0')
      EXPECT_FALSE(info.dns_servers[0].is_valid_and_nonzero());
    else
      EXPECT_EQ(info.dns_servers[0].get_address_str(), c.dns1);
  }
  EXPECT_EQ(info.second_dns, c.dns2 != nullptr);
  if (c.dns2 != nullptr) {
    EXPECT_EQ(info.dns_servers[1].get_address_str(), c.dns2);
  }
  EXPECT_EQ(info.domain_given, c.domain != nullptr);
  if (c.domain != nullptr) {
    // An empty expectation covers both "DOMAIN=" and a refused name, since the parser gives an
    // empty domain with the flag set for either.
    EXPECT_EQ(info.domain, c.domain);
  }
  EXPECT_EQ(info.gateway_given, c.gateway != nullptr);
  if (c.gateway != nullptr) {
    if (*c.gateway == '\0')
      EXPECT_FALSE(info.gateway.is_valid_and_nonzero());
    else
      EXPECT_EQ(info.gateway.get_address_str(), c.gateway);
  }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, dhcp_info_lines, ::testing::ValuesIn(info_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(dhcp_up_script, holds_the_trigger_and_the_units_script_and_replaces_a_planted_link) {
  zt::platform::testing::temp_root root;
  // The link below needs an existing /tmp, because symlink creates no directories.
  root.write("/tmp/.keep", "");
  root.write("/etc/shadow-like", "precious\n");
  // Someone left a link where the script goes.
  ASSERT_EQ(::symlink(root("/etc/shadow-like").c_str(), root("/tmp/dhcp-up.eth0").c_str()), 0);

  ASSERT_TRUE(write_dhcp_up_script("eth0"));
  // Had the write followed the link, this file would now hold the script.
  EXPECT_EQ(root.read("/etc/shadow-like"), "precious\n");
  struct stat st;
  // lstat looks at the entry itself; stat would follow a link that was still there and report its
  // target as a regular file.
  ASSERT_EQ(::lstat(root("/tmp/dhcp-up.eth0").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(root.read("/tmp/dhcp-up.eth0"), "#!/bin/sh\n"
                                            "echo 1 > " + root("/tmp/ifev.eth0") + "\n"
                                            "sh " + root("/etc/ip-up") + "\n");
}

}  // namespace
}  // namespace zt::qnv::interface
