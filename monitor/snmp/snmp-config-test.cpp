// The SNMP settings' records in a store of the test's own: counts and their
// limit, refused records, the older form of "snmp-conf", and a save after
// changes renumbering the lists while the identifiers stay.
#include "monitor/snmp/snmp-config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/temp-root.h"
#include "zlb/configs/lookup.h"

namespace zs = zt::qnv::snmp;
namespace v3 = zt::qnv::snmp::v3auth;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// Runs the settings through both directions: text records go into a store, are read into a
// registry, and are compared either as the registry holds them or as a later save writes them
// back. The fixture's load keeps the order that the reading code needs, which is base elements,
// counts, the records those counts call for, values, and then the registry. Warnings go to
// standard output, so load captures it and hands it back for the tests to search. The store and
// the registry are members of the fixture, so repeated loads within one test build on what the
// earlier ones left.
struct snmp_config_test : ::testing::Test {
  // Members are built in the order they are declared, so the root exists before the store is
  // opened, and it is destroyed after it.
  zt::platform::testing::temp_root root;
  zlb::configs::agent store{"/etc/config/qnv", 1, 200, true, false, false};
  zs::Service service{zs::Identity{"Belvin 3G", "1.3.6.1.4.1.99911.1.5"}};

  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, and
  // the calling test runs on.
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(zlb::configs::GetOrCreateElement(store, key, "")->set(value)) << key;
  }
  // The marker tells an element that does not exist from one that holds empty text.
  std::string value(const std::string& key) {
    zlb::configs::element* e = store.get(key);
    return e == nullptr ? "<none>" : e->peek();
  }
  // The base elements, the counts, the records the counts call for, then
  // the records' values, read into the registry; the output it printed.
  std::string load(const std::vector<std::pair<std::string, std::string>>& records) {
    CaptureStdout();
    zs::config::CreateBaseElements(store);
    // Only the counts go in first, because CreateDynamicElements reads them to decide how many
    // records to make.
    for (const auto& [k, v] : records)
      if (k.rfind("snmp-num-", 0) == 0) set(k, v);
    zs::config::CreateDynamicElements(store);
    // This pass also creates records the counts did not call for, and sets the counts again to the
    // same text.
    for (const auto& [k, v] : records) set(k, v);
    zs::config::ConfigureServiceFromAgent(store, service);
    return GetCapturedStdout();
  }
};

bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

TEST_F(snmp_config_test, at_most_ten_records_of_a_list_are_made_and_read) {
  // 10 is the limit itself and must pass without a warning; 12 lies above it and must warn, yet
  // still yield ten users.
  for (int count : {10, 12}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<std::string, std::string>> records{{"snmp-num-users", std::to_string(count)}};
    for (int i = 0; i < count; ++i)
      records.push_back({"snmp-users-" + std::to_string(i),
                         "i=" + std::to_string(i + 1) + ";e=1;u=user" + std::to_string(i) + ";a=2;p=1;w=0"});
    if (count == 12) {
      // Records past the limit are not made by the counts, so not read.
      for (const auto& u : service.UserList()) service.DeleteUserByName(u);
    }
    const std::string out = load(records);
    // With 12, load has itself put snmp-users-10 and snmp-users-11 into the store, so a size of
    // ten shows that the reader stops at the limit even when further records exist.
    EXPECT_EQ(count > 10, has(out, "Number of users exceeds maximum allowed")) << out;
    EXPECT_EQ(service.UserList().size(), 10u);
    // The identifiers are the index plus one, so the last user read is user9 with identifier 10.
    EXPECT_EQ(service.UserList().back(), "user9");
  }
}

TEST_F(snmp_config_test, refused_records_are_warned_of_and_the_rest_kept) {
  // The users fail in different places: eve's p=9 and mallory's a=7 are unknown types and make the
  // record invalid, while trent's types are both known and only their combination is refused. The
  // community public has no i, so its identifier stays 0. The count "bad" reads as 0, so no trap
  // sink is read.
  const std::string out = load({
      {"snmp-num-users", "3"},
      {"snmp-users-0", "i=4;e=1;u=eve;a=2;p=9;w=1"},
      {"snmp-users-1", "i=5;e=1;u=mallory;a=7;p=0;w=1"},
      {"snmp-users-2", "i=6;e=1;u=trent;a=0;p=1;w=1"},
      {"snmp-num-communities", "2"},
      {"snmp-communities-0", "e=1;c=public;w=0"},
      {"snmp-communities-1", "i=3;e=1;c=private;w=1"},
      {"snmp-num-trapsinks", "bad"},
  });
  EXPECT_TRUE(has(out, "Unable to load User: ID 4 Name eve")) << out;
  EXPECT_TRUE(has(out, "Unable to load User: ID 5 Name mallory")) << out;
  EXPECT_TRUE(has(out, "SNMP: Invalid Community ID")) << out;
  // Privacy without authentication: refused by the registry.
  EXPECT_TRUE(service.UserList().empty());
  EXPECT_EQ(service.CommunityList(), (std::vector<std::string>{"private"}));
  EXPECT_EQ(service.TrapSinkCount(), 0u);
}

TEST_F(snmp_config_test, the_older_form_names_the_communities_and_a_save_writes_identifiers) {
  // No community is stored here, so both names have to be added. The private one is added first
  // and gets identifier 1, and public gets 2, which is why the save below expects a=2 and b=1.
  load({{"snmp-conf", "c=ops;v=1;i=1;l=Plant 7;o=public;w=private"}});
  const zs::Service::Snapshot s = service.TakeSnapshot();
  EXPECT_EQ(s.public_name, "public");
  EXPECT_EQ(s.private_name, "private");
  EXPECT_TRUE(s.v12c_enabled);
  EXPECT_TRUE(s.use_loopback);
  EXPECT_EQ(s.contact, "ops");
  EXPECT_EQ(s.location, "Plant 7");
  zs::config::WriteConfigurationToAgent(store, service);
  // The letters o and w are gone after the save; a and b now carry the same choice by identifier.
  EXPECT_EQ(value("snmp-conf"), "c=ops;v=1;a=2;b=1;i=1;l=Plant 7");
  EXPECT_EQ(value("snmp-communities-0"), "i=1;e=1;c=private;w=1");
  EXPECT_EQ(value("snmp-communities-1"), "i=2;e=1;c=public;w=0");
}

TEST_F(snmp_config_test, a_save_renumbers_the_lists_densely_and_keeps_the_identifiers) {
  load({
      {"snmp-num-trapsinks", "5"},
      {"snmp-trapsink-0", "a=192.0.2.1;p=162;c=a"},
      {"snmp-trapsink-1", "a=192.0.2.2;c=b"},
      {"snmp-trapsink-2", "a=192.0.2.3;p=1162;c="},
      {"snmp-trapsink-3", "a=192.0.2.4;p=162;c=d"},
      {"snmp-trapsink-4", "a=192.0.2.5;p=162;c=e"},
      {"snmp-num-users", "2"},
      {"snmp-users-0", "i=2;e=1;u=alice;a=2;p=1;w=1"},
      {"snmp-users-1", "i=7;e=1;u=bob;a=1;p=0;w=0"},
  });
  ASSERT_EQ(service.TrapSinkCount(), 5u);
  // The higher index goes first, since removing sink 0 moves the later ones down and index 4 would
  // no longer exist.
  EXPECT_TRUE(service.RemoveTrapSink(4));
  EXPECT_TRUE(service.RemoveTrapSink(0));
  service.DeleteUserByName("alice");
  zs::config::WriteConfigurationToAgent(store, service);
  // The stored count was 5 and three sinks remain, so records 0 to 2 are rewritten and 3 and 4 are
  // deleted.
  EXPECT_EQ(value("snmp-num-trapsinks"), "3");
  EXPECT_EQ(value("snmp-trapsink-0"), "a=192.0.2.2;p=0;c=b") << "a sink without port is saved with port 0";
  EXPECT_EQ(value("snmp-trapsink-1"), "a=192.0.2.3;p=1162;c=");
  EXPECT_EQ(value("snmp-trapsink-2"), "a=192.0.2.4;p=162;c=d");
  EXPECT_EQ(value("snmp-trapsink-3"), "<none>");
  EXPECT_EQ(value("snmp-trapsink-4"), "<none>");
  EXPECT_EQ(value("snmp-num-users"), "1");
  // Bob moves from record 1 to record 0, but his identifier stays 7: the number in the key is only
  // a position.
  EXPECT_EQ(value("snmp-users-0"), "i=7;e=1;u=bob;a=1;p=0;w=0");
  EXPECT_EQ(value("snmp-num-communities"), "0");
}

// Each record read into a registry of its own and saved again: every letter
// back as the registry took it, including the texts a reader may get wrong
// (signs, nothing, blanks, numbers past 32 or 64 bits, unknown letters). An
// identifier past 32 bits is none: the entry is refused and its record left.
TEST_F(snmp_config_test, records_are_saved_as_they_were_read) {
  // Each case gives the record's key, the text put in and the text expected after the save. In the
  // settings cases, a=4294967298 keeps its low 32 bits and becomes 2, whereas a community or user
  // identifier of that size is refused. For ports, 70000 - 65536 gives 4464, and -1 gives 65535. A
  // repeated letter takes its last value.
  struct {
    const char* key;
    const char* in;
    const char* out;
  } const cases[] = {
      {"snmp-conf", "c=ops;v=1;a=1;b=2;i=1;l=Plant 7", "c=ops;v=1;a=1;b=2;i=1;l=Plant 7"},
      {"snmp-conf", "l=Hall;i=0;b=1;a=2;v=0;c=me", "c=me;v=0;a=2;b=1;i=0;l=Hall"},
      {"snmp-conf", "c=;v=-1;a=-1;b=-1;i=-1;l=", "c=;v=1;a=0;b=0;i=1;l="},
      {"snmp-conf", "c=x;v=;a=;b=;i=;l=y", "c=x;v=0;a=0;b=0;i=0;l=y"},
      {"snmp-conf", "c= ops ;v= 1;a= 1;b= 2;i= 1;l= x", "c= ops ;v=1;a=1;b=2;i=1;l= x"},
      {"snmp-conf", "v=4294967296;a=4294967298;b=-4294967295;i=18446744073709551616",
       "c=Not set;v=1;a=2;b=1;i=1;l=Not set"},
      {"snmp-conf", "q=1;c=x;c=y", "c=y;v=0;a=0;b=0;i=0;l=Not set"},
      {"snmp-communities-2", "i=3;e=1;c=third;w=1", "i=3;e=1;c=third;w=1"},
      {"snmp-communities-2", "w=-1;c=third;e=0;i=4294967299", "w=-1;c=third;e=0;i=4294967299"},
      {"snmp-communities-2", "w=-1;c=third;e=0;i=4294967295", "i=4294967295;e=1;c=third;w=1"},
      {"snmp-communities-2", "i= 3;c=third;w=;q=1", "i=3;e=1;c=third;w=0"},
      {"snmp-users-0", "i=5;e=1;u=carol;a=2;p=1;w=1", "i=5;e=1;u=carol;a=2;p=1;w=1"},
      {"snmp-users-0", "w=-1;p=0;a=1;u=carol;e=0;i=4294967301", "w=-1;p=0;a=1;u=carol;e=0;i=4294967301"},
      {"snmp-users-0", "w=-1;p=0;a=1;u=carol;e=0;i=4294967295", "i=4294967295;e=1;u=carol;a=1;p=0;w=1"},
      {"snmp-users-0", "i= 5;u=carol;a= 2;p=;w=;q=1", "i=5;e=1;u=carol;a=2;p=0;w=0"},
      {"snmp-trapsink-0", "a=192.0.2.1;p=162;c=pub", "a=192.0.2.1;p=162;c=pub"},
      {"snmp-trapsink-0", "c=pub;p=1162;a=192.0.2.9", "a=192.0.2.9;p=1162;c=pub"},
      {"snmp-trapsink-0", "a=192.0.2.1;p=-1;c=", "a=192.0.2.1;p=65535;c="},
      {"snmp-trapsink-0", "a=192.0.2.1;p=70000;q=1", "a=192.0.2.1;p=4464;c="},
      {"snmp-trapsink-0", "a=192.0.2.1;p=;c=x", "a=192.0.2.1;p=0;c=x"},
      {"snmp-trapsink-0", "a=192.0.2.1;p= 162;a=192.0.2.2", "a=192.0.2.2;p=162;c="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.in);
    // A fresh store and registry for each case keep one case's entries out of the next.
    zlb::configs::agent own{"/etc/config/qnv", 1, 200, true, false, false};
    zs::Service registry{zs::Identity{"Belvin 3G", "1.3.6.1.4.1.99911.1.5"}};
    auto put = [&](const std::string& key, const std::string& text) {
      ASSERT_TRUE(zlb::configs::GetOrCreateElement(own, key, "")->set(text)) << key;
    };
    CaptureStdout();
    zs::config::CreateBaseElements(own);
    put("snmp-num-communities", "3");
    put("snmp-num-users", "1");
    put("snmp-num-trapsinks", "1");
    zs::config::CreateDynamicElements(own);
    // Two communities exist in every case so that a and b in "snmp-conf" have something to point
    // at. With a third community refused, the save writes only records 0 and 1, and record 2 keeps
    // its input text.
    put("snmp-communities-0", "i=1;e=1;c=pub;w=0");
    put("snmp-communities-1", "i=2;e=1;c=priv;w=1");
    put(c.key, c.in);
    zs::config::ConfigureServiceFromAgent(own, registry);
    zs::config::WriteConfigurationToAgent(own, registry);
    // The records a case does not fill stay empty and may cause warnings; the output is dropped
    // because only the saved text matters.
    GetCapturedStdout();
    zlb::configs::element* e = own.get(c.key);
    EXPECT_EQ(e == nullptr ? "<none>" : e->peek(), std::string(c.out));
  }
}

TEST_F(snmp_config_test, a_missing_count_is_an_assertion_and_no_record_is_made) {
  CaptureStdout();
  // CreateBaseElements is left out on purpose, so the count of trap sinks, the first one looked
  // up, does not exist.
  zs::config::CreateDynamicElements(store);
  const std::string out = GetCapturedStdout();
  EXPECT_TRUE(has(out, "ASSERT FAILED")) << out;
  EXPECT_EQ(store.get("snmp-trapsink-0"), nullptr);
}

}  // namespace
