// The words, conversions and line writers of the agent's access settings.
#include "monitor/snmp/v3auth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "monitor/snmp/trap-sink.h"

namespace v3 = zt::qnv::snmp::v3auth;

namespace {

// What a writer puts into a stream.
template <class F>
std::string written(F&& write) {
  char* buffer = nullptr;
  size_t size = 0;
  // open_memstream lets the writers run against a real FILE* without a file on disk; the stream
  // allocates and grows the buffer itself.
  std::FILE* f = open_memstream(&buffer, &size);
  write(f);
  // The buffer pointer and size are only guaranteed up to date after a flush or close, so the
  // stream is closed before either is read.
  std::fclose(f);
  std::string out(buffer, size);
  // The buffer comes from malloc and belongs to the caller; out already holds its own copy.
  std::free(buffer);
  return out;
}

// Six of the pairs, with the level each leaves behind. Authentication alone gives LEVEL_AUTH, both
// together give LEVEL_PRIV, and privacy without authentication is refused.
TEST(snmp_v3auth, security_level_of_each_pair) {
  struct {
    v3::AuthenticationType auth;
    v3::PrivacyType priv;
    bool accepted;
    v3::SecurityLevel level;
  } cases[] = {
      {v3::AUTH_NONE, v3::PRIV_NONE, true, v3::LEVEL_NOAUTH}, {v3::AUTH_MD5, v3::PRIV_NONE, true, v3::LEVEL_AUTH},
      {v3::AUTH_SHA, v3::PRIV_AES, true, v3::LEVEL_PRIV},     {v3::AUTH_MD5, v3::PRIV_DES, true, v3::LEVEL_PRIV},
      {v3::AUTH_NONE, v3::PRIV_AES, false, v3::LEVEL_AUTH},   {v3::AUTH_NONE, v3::PRIV_DES, false, v3::LEVEL_AUTH},
  };
  for (const auto& c : cases) {
    // A refused pair leaves the level as it was (LEVEL_AUTH here).
    v3::SecurityLevel level = v3::LEVEL_AUTH;
    // The enums are unscoped, so a failure message prints their numbers: AUTH_NONE with PRIV_AES
    // shows as "0 1".
    EXPECT_EQ(v3::CalculateSecurityLevel(c.auth, c.priv, level), c.accepted) << c.auth << " " << c.priv;
    EXPECT_EQ(level, c.level) << c.auth << " " << c.priv;
  }
}

// One table serves both types because both accept exactly 0 to 2; 3 and -1 stand just outside the
// range on either side.
TEST(snmp_v3auth, type_numbers_and_texts) {
  struct {
    int value;
    bool valid;
    const char* auth_text;
    const char* priv_text;
  } cases[] = {
      {0, true, "none", "none"},
      {1, true, "md5", "aes"},
      {2, true, "sha", "des"},
      {3, false, "Invalid Authentication Type", "Invalid Privacy Type"},
      {-1, false, "Invalid Authentication Type", "Invalid Privacy Type"},
  };
  for (const auto& c : cases) {
    // Both variables start at the value 2, so a refused conversion that still wrote to its output
    // would show up in the "untouched" checks.
    v3::AuthenticationType auth = v3::AUTH_SHA;
    v3::PrivacyType priv = v3::PRIV_DES;
    EXPECT_EQ(v3::ValidateAuthenticationType(c.value), c.valid) << c.value;
    EXPECT_EQ(v3::ValidatePrivacyType(c.value), c.valid) << c.value;
    EXPECT_EQ(v3::ConvertAuthenticationType(c.value, auth), c.valid) << c.value;
    EXPECT_EQ(v3::ConvertPrivacyType(c.value, priv), c.valid) << c.value;
    if (c.valid) {
      EXPECT_EQ(static_cast<int>(auth), c.value);
      EXPECT_EQ(static_cast<int>(priv), c.value);
    } else {
      EXPECT_EQ(auth, v3::AUTH_SHA) << "untouched";
      EXPECT_EQ(priv, v3::PRIV_DES) << "untouched";
    }
    // The enums have a fixed uint32_t underlying type, so casting 3 or -1 to them is well defined.
    // -1 becomes 4294967295, matches no case and gets the "Invalid" text.
    EXPECT_STREQ(v3::AuthenticationTypeString(static_cast<v3::AuthenticationType>(c.value)), c.auth_text);
    EXPECT_STREQ(v3::PrivacyTypeString(static_cast<v3::PrivacyType>(c.value)), c.priv_text);
  }
  // Every text goes through both parsers, so "md5" must also be no privacy type. The upper-case
  // rows pin down that matching is case sensitive, and the last row that empty text means none.
  struct {
    const char* text;
    v3::AuthenticationType auth;
    v3::PrivacyType priv;
  } parsed[] = {{"md5", v3::AUTH_MD5, v3::PRIV_NONE}, {"sha", v3::AUTH_SHA, v3::PRIV_NONE},
                {"aes", v3::AUTH_NONE, v3::PRIV_AES}, {"des", v3::AUTH_NONE, v3::PRIV_DES},
                {"DES", v3::AUTH_NONE, v3::PRIV_NONE}, {"SHA", v3::AUTH_NONE, v3::PRIV_NONE},
                {"", v3::AUTH_NONE, v3::PRIV_NONE}};
  for (const auto& p : parsed) {
    EXPECT_EQ(v3::ParseAuthenticationType(p.text), p.auth) << p.text;
    EXPECT_EQ(v3::ParsePrivacyType(p.text), p.priv) << p.text;
  }
}

// The five values run past the end of each enum: models are known up to 3, levels up to 2 and
// matches only at 0. The remaining places must give the "Invalid" text, not a null pointer.
TEST(snmp_v3auth, words_of_models_levels_and_matches) {
  const char* models[] = {"v1", "v2c", "usm", "any", "Invalid Security Model"};
  const char* levels[] = {"noauth", "auth", "priv", "Invalid Style", "Invalid Style"};
  const char* matches[] = {"exact", "Invalid Match Requirement", "Invalid Match Requirement",
                           "Invalid Match Requirement", "Invalid Match Requirement"};
  for (uint32_t v = 0; v < 5; ++v) {
    EXPECT_STREQ(v3::SecurityModelWord(static_cast<v3::SecurityModel>(v)), models[v]) << v;
    EXPECT_STREQ(v3::SecurityLevelWord(static_cast<v3::SecurityLevel>(v)), levels[v]) << v;
    EXPECT_STREQ(v3::MatchWord(static_cast<v3::MatchRequirements>(v)), matches[v]) << v;
  }
}

// The writers are checked on objects that point to one another: the group refers to c2s, the
// access list to the group and the view. They are declared in that order, so each outlives its
// users.
TEST(snmp_v3auth, every_line_writer) {
  v3::View view("generic");
  view.AddSubTree(true, ".1");
  view.AddSubTree(false, ".1.3.6.1.6.3.15");
  v3::Com2Sec c2s("local", "127.0.0.1", "inside");
  v3::Group group("ops");
  // The names go in unsorted and with a duplicate, while the expected lines show "amy" once and
  // before "zed", as the std::set keeps them.
  group.AddUsmUser("zed");
  group.AddUsmUser("amy");
  group.AddUsmUser("amy");
  group.AddUsmUser("gone");
  // A removed user must leave no line behind.
  group.RemoveUsmUser("gone");
  group.AddCom2Sec(c2s, v3::MODEL_V2C);
  v3::AccessList access(group);
  // The empty context must still fill its place as "", and the null write view must come out as
  // the word "none" between the two "generic" fields.
  access.AddAccessEntry("", v3::MODEL_USM, v3::LEVEL_PRIV, v3::MATCH_EXACT, &view, nullptr, &view);

  struct {
    const char* what;
    // The writers run while the table is being built, so each row already holds finished text when
    // the loop compares it.
    std::string lines;
    const char* expected;
  } cases[] = {
      {"view", written([&](std::FILE* f) { view.WriteToFile(f); }),
       "view generic included .1\nview generic excluded .1.3.6.1.6.3.15\n"},
      {"read-only community",
       written([&](std::FILE* f) { v3::SimpleCommunity("watch", false, &view).WriteToFile(f); }),
       "rocommunity watch default -V generic\n"},
      {"read-write community",
       written([&](std::FILE* f) { v3::SimpleCommunity("tend", true, &view).WriteToFile(f); }),
       "rwcommunity tend default -V generic\n"},
      {"community without a view",
       written([&](std::FILE* f) { v3::SimpleCommunity("tend", true, nullptr).WriteToFile(f); }), ""},
      {"read-write user",
       written([&](std::FILE* f) {
         // The authentication and privacy types do not appear in the expected line; only the level
         // does, as "priv".
         v3::SimpleUser("ann", true, v3::LEVEL_PRIV, v3::AUTH_SHA, v3::PRIV_AES, &view).WriteToFile(f);
       }),
       "rwuser ann priv -V generic\n"},
      {"read-only user at a level the system never makes",
       written([&](std::FILE* f) {
         // 3 is one past LEVEL_PRIV. The line is still written, with the fallback text in the
         // level's place.
         v3::SimpleUser("bob", false, static_cast<v3::SecurityLevel>(3), v3::AUTH_SHA, v3::PRIV_AES, &view)
             .WriteToFile(f);
       }),
       "rouser bob Invalid Style -V generic\n"},
      {"a name with a line break",
       written([&](std::FILE* f) {
         // Without the cut at the line break, the rest of this name would become a second
         // directive in the configuration file. Only "eve" may reach the line.
         v3::SimpleUser("eve\nrwcommunity x", true, v3::LEVEL_AUTH, v3::AUTH_SHA, v3::PRIV_NONE, &view)
             .WriteToFile(f);
       }),
       "rwuser eve auth -V generic\n"},
      {"com2sec", written([&](std::FILE* f) { c2s.WriteToFile(f); }), "com2sec local 127.0.0.1 inside\n"},
      {"group", written([&](std::FILE* f) { group.WriteToFile(f); }),
       "group ops usm amy\ngroup ops usm zed\ngroup ops v2c local\n"},
      {"access", written([&](std::FILE* f) { access.WriteToFile(f); }),
       "access ops \"\" usm priv exact generic none generic\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.lines, c.expected) << c.what;
}

// HOST, COMMUNITY and PORT are told apart by position. Port 162, the standard one for traps, is
// left out, and so is the port of an address given without one; 1162 is written after the
// community. In the last row the cut community must not take the port with it.
TEST(snmp_trap_sink, line_by_community_and_port) {
  struct {
    const char* destination;
    const char* community;
    const char* expected;
  } cases[] = {
      {"192.0.2.7:162", "", "trap2sink 192.0.2.7\n"},
      {"192.0.2.7:1162", "alarms", "trap2sink 192.0.2.7 alarms 1162\n"},
      {"192.0.2.7", "alarms", "trap2sink 192.0.2.7 alarms\n"},
      {"192.0.2.7:1162", "alarms\r\ntrap2sink 198.51.100.1", "trap2sink 192.0.2.7 alarms 1162\n"},
  };
  for (const auto& c : cases) {
    zt::qnv::snmp::TrapSink sink(zlb::tcpip::address(c.destination), c.community);
    EXPECT_EQ(written([&](std::FILE* f) { sink.WriteToFile(f); }), c.expected) << c.destination;
  }
}

}  // namespace
