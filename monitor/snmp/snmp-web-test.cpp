// The page area "snmp" over a registry of its own, as the pages call it:
// the keys' answers and codes, what a refusal leaves unchanged, and what a
// session without write permission is told.
#include "monitor/snmp/snmp-web.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/temp-root.h"
#include "zlb/web/request-test-support.h"

namespace zs = zt::qnv::snmp;

namespace {

using words = std::vector<const char*>;

// Each test gets a registry and temporary root of its own, so nothing carries over between tests;
// within one test the calls build on each other. The root is declared before the service, so it is
// constructed first and destroyed last.
struct snmp_web_test : ::testing::Test {
  zt::platform::testing::temp_root root;
  zs::Service service{zs::Identity{"Belvin 3G", "1.3.6.1.4.1.99911.1.5"}};

  // Runs one request against the chosen handler and returns the text it answered. The words become
  // argv and perms the session's rights; a new request is made for each call, so no answer is left
  // over from the one before. Where a handler returns without setting a result, the text read back
  // is "(none)".
  std::string call(bool set, words w, const char* perms = "rwx") {
    zt::qnv::web::testing::answer_request c(perms);
    zlb::web::request r = c.request();
    // An empty word list gives argc 0, and data() may then be null. Both handlers therefore have
    // to test argc before they read argv[0].
    const int argc = static_cast<int>(w.size());
    // The return value must be 1 for refusals as well as successes, since the codes travel in the
    // result text. A mismatch is recorded without ending the call, so the answer is still
    // compared.
    EXPECT_EQ(set ? zs::web::SetHandler(r, argc, w.data(), service) : zs::web::GetHandler(r, argc, w.data(), service),
              1);
    return c.result();
  }
  std::string get(words w, const char* perms = "rwx") { return call(false, std::move(w), perms); }
  std::string set(words w, const char* perms = "rwx") { return call(true, std::move(w), perms); }
};

TEST_F(snmp_web_test, keys_answer_as_the_pages_expect) {
  // The rows run in order against one registry, and many depend on earlier ones. The user count is
  // "1" after the refused adds of bob and carol because only alice went in, and "trap2sink edit 1"
  // finds nothing because a single sink, at index 0, exists. A row inserted in the middle can
  // change the answers expected below it.
  struct {
    bool set;
    words w;
    const char* answer;
  } steps[] = {
      {false, {}, "2"},
      {false, {"sysLocation"}, "Not set"},
      {false, {"nosuch"}, "3"},
      {false, {"users"}, ""},
      {false, {"users", "count"}, "0"},
      {false, {"users", "enumlist"}, ""},
      {false, {"users", "nobody"}, ""},
      {false, {"users", "nobody", "authType"}, "-3"},
      {false, {"trap2sink"}, ""},
      {false, {"trap2sink", "count"}, "0"},
      {false, {"trap2sink", "x"}, "3"},
      {false, {"trap2sink", "0", "address", "x"}, "3"},
      {true, {"sysLocation"}, "1"},
      {true, {"nosuch", "x"}, "5"},
      {true, {"sysLocation", "Plant <7>"}, "0"},
      {false, {"sysLocation"}, "Plant &lt;7&gt;"},
      {true, {"sysContact", "ops@example.net"}, "0"},
      {true, {"v12cenable", "1"}, "0"},
      {false, {"v12cenable"}, "1"},
      {true, {"use-loopback", "1"}, "0"},
      {false, {"use-loopback"}, "1"},
      // A SHA/AES read-write user; its pass phrases are never answered.
      {true, {"users", "add", "alice", "1", "2", "authpass1", "1", "privpass1"}, "0"},
      {false, {"users", "alice", "authType"}, "2"},
      {false, {"users", "alice", "privType"}, "1"},
      {false, {"users", "alice", "readWrite"}, "1"},
      {false, {"users", "alice", "authPass"}, "-1"},
      {true, {"users", "add", "bob", "0", "0", "", "1", "privpass1"}, "-2"},
      {true, {"users", "add", "alice", "0", "1", "authpass1", "0", ""}, "-2"},
      {true, {"users", "add", "carol", "0", "3", "authpass1", "0", ""}, "-5"},
      {true, {"users", "add", "carol", "0", "2", "authpass1", "1"}, "-1"},
      {true, {"users", "add", "carol", "0", "2", "short", "0", ""}, "-6"},
      {true, {"users", "add", "carol", "0", "2", "", "0", ""}, "-6"},
      {true, {"users", "add", "carol", "0", "2", "authpass1", "1", "1234567"}, "-7"},
      {true, {"users", "add", "car ol", "0", "0", "", "0", ""}, "-1"},
      {false, {"users", "count"}, "1"},
      {false, {"users", "enumlist"}, "0:alice"},
      // A 5-character pass phrase changes nothing, not even the access.
      {true, {"users", "edit", "alice", "0", "2", "abcde", "1", ""}, "-6"},
      {false, {"users", "alice", "readWrite"}, "1"},
      {true, {"users", "edit", "nobody", "0", "2", "", "1", ""}, "-3"},
      {true, {"users", "edit", "alice", "0", "1", "", "1", ""}, "-6"},
      {true, {"users", "edit", "alice", "0", "2", "", "1", ""}, "0"},
      {false, {"users", "alice", "readWrite"}, "0"},
      {true, {"users", "delete"}, "-1"},
      {true, {"users", "delete", "nobody"}, "-2"},
      {true, {"users", "rename", "x"}, "5"},
      {true, {"users", "delete", "alice"}, "0"},
      {false, {"users", "count"}, "0"},
      // Trap sinks.
      {true, {"trap2sink", "add", "192.0.2.5", "public"}, "-1"},
      {true, {"trap2sink", "add", "192.0.2.5", "public", "1162"}, "0"},
      {true, {"trap2sink", "add", "192.0.2.6", "pub lic", "162"}, "-1"},
      {false, {"trap2sink", "count"}, "1"},
      {false, {"trap2sink", "0", "address"}, "192.0.2.5"},
      {false, {"trap2sink", "0", "port"}, "1162"},
      {false, {"trap2sink", "0", "community"}, "public"},
      {false, {"trap2sink", "1", "address"}, ""},
      {true, {"trap2sink", "edit", "1", "192.0.2.7", "c", "162"}, ""},
      {true, {"trap2sink", "edit", "0", "192.0.2.7", "traps", "162"}, "0"},
      {false, {"trap2sink", "0", "address"}, "192.0.2.7"},
      {false, {"trap2sink", "0", "community"}, "traps"},
      {true, {"trap2sink", "del"}, "-10"},
      {true, {"trap2sink", "del", "1"}, "-1"},
      {true, {"trap2sink", "del", "0"}, "0"},
      {true, {"trap2sink", "move", "0"}, "5"},
  };
  for (const auto& s : steps) {
    // The words of the row are joined only for the failure message, which would otherwise not show
    // which step went wrong.
    std::string text;
    for (auto* w : s.w) text += std::string(w) + " ";
    EXPECT_EQ(s.set ? set(s.w) : get(s.w), s.answer) << (s.set ? "set " : "get ") << text;
  }
}

TEST_F(snmp_web_test, communities_follow_their_rule_and_are_shown_only_to_writers) {
  EXPECT_EQ(set({"rwcommunity", "private"}), "0");
  EXPECT_EQ(set({"rocommunity", "public"}), "0");
  EXPECT_EQ(get({"rwcommunity"}), "private");
  EXPECT_EQ(get({"rocommunity"}), "public");
  // The empty answer is the same one a missing community gives, so a reader cannot tell from it
  // whether one is set.
  EXPECT_EQ(get({"rwcommunity"}, "r--"), "") << "a reader is not told the password";
  EXPECT_EQ(get({"rocommunity"}, "r--"), "");
  // A trap sink's community likewise; its address and port are not secret.
  EXPECT_EQ(set({"trap2sink", "add", "192.0.2.9", "alarms", "162"}), "0");
  EXPECT_EQ(get({"trap2sink", "0", "community"}), "alarms");
  EXPECT_EQ(get({"trap2sink", "0", "community"}, "r--"), "");
  EXPECT_EQ(get({"trap2sink", "0", "address"}, "r--"), "192.0.2.9");
  EXPECT_EQ(get({"trap2sink", "0", "port"}, "r--"), "162");
  // The same name again: nothing changes and nothing is answered.
  EXPECT_EQ(set({"rwcommunity", "private"}), "(none)");
  EXPECT_EQ(service.CommunityList(), (std::vector<std::string>{"private", "public"}));
  // The private name for the public role: the public community goes, the
  // new one cannot be added, the answer is still "0".
  EXPECT_EQ(set({"rocommunity", "private"}), "0");
  // The old name is deleted before the new one is tried, so after the failed add the public role
  // has no community, while "private" keeps its own role.
  EXPECT_EQ(get({"rocommunity"}), "");
  EXPECT_EQ(service.CommunityList(), (std::vector<std::string>{"private"}));
  // Names the agent's file would split are refused and change nothing.
  for (const char* bad : {"two words", "semi;colon", "line\nrocommunity x"}) {
    EXPECT_EQ(set({"rwcommunity", bad}), "-1") << bad;
    EXPECT_EQ(get({"rwcommunity"}), "private") << bad;
  }
  // An empty name passes the character check and means removal: the current community is deleted,
  // none is added, and the role's identifier becomes 0.
  EXPECT_EQ(set({"rwcommunity", ""}), "0");
  EXPECT_EQ(get({"rwcommunity"}), "");
}

TEST_F(snmp_web_test, texts_that_the_store_or_the_agent_file_cannot_keep_whole_are_refused) {
  const std::string hundred(100, 'x');
  EXPECT_EQ(set({"sysContact", hundred.c_str()}), "0");
  // The record takes 21 characters besides the texts: 19 fixed ones and one digit for each of the
  // two identifiers, both 0 here. With a contact of 100 that leaves 75 for the location, which
  // fills the 196 exactly; 76 would make 197.
  const std::string fits(196 - 21 - 100, 'y'), too_long(196 - 21 - 100 + 1, 'y');
  EXPECT_EQ(set({"sysLocation", too_long.c_str()}), "-1");
  EXPECT_EQ(get({"sysLocation"}), "Not set") << "refused, never cut";
  EXPECT_EQ(set({"sysLocation", fits.c_str()}), "0");
  EXPECT_EQ(get({"sysLocation"}), fits);
  // Blanks are allowed in these two texts, so the second value is refused for its line break and
  // not for its space. The others fail on the semicolon, the tab and the delete character.
  for (const char* bad : {"a;b", "line\nsysContact x", "tab\there", "del\x7f"}) {
    EXPECT_EQ(set({"sysContact", bad}), "-1") << bad;
    EXPECT_EQ(get({"sysContact"}), hundred) << bad;
  }
}

// The commands differ in length and key because the permission check has to come before any of
// them is parsed. "reconfig" has no value word and would otherwise return without an answer, so
// "access denied" shows that it was stopped before reaching the service.
TEST_F(snmp_web_test, a_session_without_write_permission_changes_nothing) {
  for (words w : {words{"sysLocation", "x"}, words{"reconfig"}, words{"users", "add", "a", "1", "0", "", "0", ""},
                  words{"trap2sink", "add", "192.0.2.1", "c", "162"}}) {
    EXPECT_EQ(set(w, "r--"), "access denied") << w[0];
  }
  // These reads use the default permissions, so they show what the registry really holds after the
  // refusals.
  EXPECT_EQ(get({"sysLocation"}), "Not set");
  EXPECT_EQ(get({"users", "count"}), "0");
  EXPECT_EQ(get({"trap2sink", "count"}), "0");
}

}  // namespace
