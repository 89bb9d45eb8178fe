// The RADIUS client's record "raddb-config": parsed key by key into the
// client and written back as it stands.
#include "monitor/system/security-radius-config.h"

#include "monitor/system/security-radius-core.h"
#include "platform/testing/temp-root.h"
#include "zlb/configs/element.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

namespace sec = zt::qnv::security;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class RadiusRecord : public ::testing::Test {
 protected:
  zlb::configs::element* element() { return store_.get(sec::config::ELEMENT); }

  zt::platform::testing::temp_root root_;
  zlb::configs::agent store_{"/etc/config/qnv", 3, 5000, true, false, true};
  sec::radius_database radius_;
};

}  // namespace

TEST_F(RadiusRecord, ReadIntoTheClientAndWrittenBack) {
  // Nothing in the store: nothing changes.
  sec::config::ConfigureServiceFromAgent(store_, radius_);
  EXPECT_FALSE(radius_.Enabled());
  sec::config::CreateBaseElements(store_);
  ASSERT_NE(element(), nullptr);
  EXPECT_STREQ(element()->peek(), "");

  // The secret, last, keeps every character.
  element()->set("e=1;s=127.0.0.1;p=1645;g=201;c=se;cr=t");
  sec::config::ConfigureServiceFromAgent(store_, radius_);
  EXPECT_TRUE(radius_.Enabled());
  EXPECT_EQ(radius_.Server().get_addr_port_str(), "127.0.0.1:1645");
  EXPECT_EQ(radius_.DefaultGroup(), 201u);
  EXPECT_EQ(radius_.SharedSecret(), "se;cr=t");
  sec::config::CreateBaseElements(store_);  // an element that is there stays
  sec::config::WriteConfigurationToAgent(store_, radius_);
  EXPECT_STREQ(element()->peek(), "e=1;s=127.0.0.1;p=1645;g=201;c=se;cr=t");
}

TEST_F(RadiusRecord, TheServerNeedsBothItsKeysAndTheGroupOneOfTheTwo) {
  sec::config::CreateBaseElements(store_);
  struct record_case {
    const char* record;
    bool enabled;
    const char* server;
    unsigned gid;
    const char* printed;
  } cases[] = {
      {"e=7;s=127.0.0.2;p=1812", true, "127.0.0.2:1812", 200, ""},
      {"s=127.0.0.3", true, "127.0.0.2:1812", 200, ""},          // no port: the server stays
      {"p=1700;s=", true, "127.0.0.2:1812", 200, ""},            // no host: the server stays
      {"e=0;g=0", false, "127.0.0.2:1812", 200, "Radius: default group 0 refused, group 200 kept\n"},
      {"g=202", false, "127.0.0.2:1812", 200, "Radius: default group 202 refused, group 200 kept\n"},
      {"g=201", false, "127.0.0.2:1812", 201, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.record);
    element()->set(k.record);
    CaptureStdout();
    sec::config::ConfigureServiceFromAgent(store_, radius_);
    EXPECT_EQ(GetCapturedStdout(), k.printed);
    EXPECT_EQ(radius_.Enabled(), k.enabled);
    EXPECT_EQ(radius_.Server().get_addr_port_str(), k.server);
    EXPECT_EQ(radius_.DefaultGroup(), k.gid);
  }
}

TEST_F(RadiusRecord, WritingMakesTheElementWhenMissing) {
  ASSERT_EQ(element(), nullptr);
  sec::config::WriteConfigurationToAgent(store_, radius_);
  ASSERT_NE(element(), nullptr);
  EXPECT_STREQ(element()->peek(), "e=0;s=0.0.0.0;p=1812;g=200;c=");
}

TEST_F(RadiusRecord, OddValuesAreTakenAsTheReaderAlwaysTookThem) {
  sec::config::CreateBaseElements(store_);
  // What the client holds after each record: flag, server, group, and the
  // lines printed.
  auto client = [this] {
    return std::string(radius_.Enabled() ? "on " : "off ") + radius_.Server().get_addr_port_str() + " " +
           std::to_string(radius_.DefaultGroup());
  };
  const std::pair<const char*, std::string> cases[] = {
      // Blanks before a number are passed over; a port beyond 65535 keeps the server.
      {"e= 1;s=127.0.0.5;p=70000;q=9", "on 0.0.0.0:1812 200"},
      {"e=-1;p= 1813;s=127.0.0.6", "on 127.0.0.6:1813 200"},
      {"e=x", "off 127.0.0.6:1813 200"},
      // The group is read as an unsigned long and taken as 32 bits.
      {"g=4294967497", "off 127.0.0.6:1813 201"},
      {"g=-1", "off 127.0.0.6:1813 201Radius: default group 18446744073709551615 refused, group 201 kept\n"},
      {"g=0;g=202",
       "off 127.0.0.6:1813 201Radius: default group 0 refused, group 201 kept\n"
       "Radius: default group 202 refused, group 201 kept\n"},
      // The secret runs to the end: nothing after it is read.
      {"c=a;e=1", "off 127.0.0.6:1813 201"},
  };
  for (const auto& [record, expected] : cases) {
    element()->set(record);
    CaptureStdout();
    sec::config::ConfigureServiceFromAgent(store_, radius_);
    const std::string printed = GetCapturedStdout();
    EXPECT_EQ(client() + printed, expected) << record;
  }
  EXPECT_EQ(radius_.SharedSecret(), "a;e=1");
  sec::config::WriteConfigurationToAgent(store_, radius_);
  EXPECT_STREQ(element()->peek(), "e=0;s=127.0.0.6;p=1813;g=201;c=a;e=1");
}
