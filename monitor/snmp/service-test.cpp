// The SNMP service's registry of communities, users and trap sinks, its
// refusals, and the agent configuration file it writes.
#include "monitor/snmp/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/release.h"
#include "platform/testing/temp-root.h"

namespace zs = zt::qnv::snmp;
namespace v3 = zt::qnv::snmp::v3auth;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// Checks what the service's registry returns, what it prints when it refuses an entry, and the
// settings file it writes. Each case gets its own temporary root and a service built from this
// fixed identity, without an arena. Refusals are read by capturing standard output and keeping
// only the registry's lines; the file is read back through the root, either whole or, through
// access_lines, just the part that follows the view.
const zs::Identity unit{"Belvin 3G", "1.3.6.1.4.1.99911.1.5"};
// The path as the service forms it; the root turns it into the real one under the temporary
// directory.
const char* settings = "/etc/config/snmpd-settings.conf";

// The registry's own lines of a captured output: the agent's thread serves
// the requests of earlier cases meanwhile and may print its answers.
std::string registry_lines(const std::string& out) {
  // rfind with position 0 is a starts-with test. getline drops the line feed, so it is put back
  // for comparison with the printed text; output without a registry line gives an empty string.
  std::istringstream in(out);
  std::string mine;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SNMP: ", 0) == 0) mine += line + "\n";
  return mine;
}

// The root is declared first, so it is there before the service is built and goes away only after
// the service is destroyed.
struct service_fixture : ::testing::Test {
  zt::platform::testing::temp_root root;
  zs::Service service{unit};

  // The lines after the view and its access entry.
  std::vector<std::string> access_lines() {
    // The file is written again on each call, so a case can change the registry and compare the
    // lines anew.
    EXPECT_TRUE(service.WriteSNMPConfigFiles());
    std::istringstream in(root.read(settings));
    std::vector<std::string> lines;
    bool after_view = false;
    for (std::string line; std::getline(in, line);) {
      // Lines before the first view line are the system texts and are dropped; the view and access
      // lines themselves are skipped wherever they stand. What is left is the communities, users
      // and sinks in file order.
      if (line.rfind("view ", 0) == 0 || line.rfind("access ", 0) == 0) {
        after_view = true;
        continue;
      }
      if (after_view) lines.push_back(line);
    }
    return lines;
  }
};

// A refused user must not use up an identifier or stay in the list: "ann" takes 1, the six
// refusals return 0, and the next identifier is still 2.
TEST_F(service_fixture, user_refusals_leave_no_trace) {
  ASSERT_EQ(service.AddUser("ann", true, v3::AUTH_SHA, "pass-phrase-1", v3::PRIV_AES, "pass-phrase-2"), 1u);
  struct {
    const char* name;
    v3::AuthenticationType auth;
    v3::PrivacyType priv;
    // Empty where the refusal prints nothing: privacy without authentication fails in the security
    // level calculation, after the name checks have passed.
    const char* line;
  } cases[] = {
      {"priv-only", v3::AUTH_NONE, v3::PRIV_AES, ""},
      {"ann", v3::AUTH_SHA, v3::PRIV_NONE, "SNMP: Username already exists\n"},
      {"two words", v3::AUTH_SHA, v3::PRIV_NONE, "SNMP: Invalid Username\n"},
      {"tab\there", v3::AUTH_SHA, v3::PRIV_NONE, "SNMP: Invalid Username\n"},
      {"line\nbreak", v3::AUTH_SHA, v3::PRIV_NONE, "SNMP: Invalid Username\n"},
      {"", v3::AUTH_SHA, v3::PRIV_NONE, "SNMP: Invalid Username\n"},
  };
  for (const auto& c : cases) {
    CaptureStdout();
    EXPECT_EQ(service.AddUser(c.name, false, c.auth, "pass-phrase-3", c.priv, "pass-phrase-4"), 0u) << c.name;
    EXPECT_EQ(registry_lines(GetCapturedStdout()), c.line) << c.name;
  }
  EXPECT_EQ(service.UserList(), std::vector<std::string>{"ann"});
  EXPECT_EQ(service.GenerateNewUID(), 2u);
}

// A new identifier is the largest in use plus one. Deleting 3 from 1, 2, 3 makes 3 free again;
// deleting 2 from 1, 3 leaves a gap, and the next user gets 4.
TEST_F(service_fixture, identifiers_reused_only_when_largest) {
  for (const char* n : {"u1", "u2", "u3"}) service.AddUser(n, false, v3::AUTH_NONE, "", v3::PRIV_NONE, "");
  EXPECT_TRUE(service.DeleteUserByUID(3));
  EXPECT_EQ(service.AddUser("again", false, v3::AUTH_NONE, "", v3::PRIV_NONE, ""), 3u);
  EXPECT_TRUE(service.DeleteUserByName("u2"));
  EXPECT_EQ(service.AddUser("later", false, v3::AUTH_NONE, "", v3::PRIV_NONE, ""), 4u);
  // The list follows the identifiers 1, 3 and 4, which here is also the order of adding.
  EXPECT_EQ(service.UserList(), (std::vector<std::string>{"u1", "again", "later"}));
  EXPECT_FALSE(service.DeleteUserByUID(2));
  // Identifiers start at 1, so 0 stands for no user and deletes nothing.
  EXPECT_FALSE(service.DeleteUserByUID(0));
}

// Entries restored with their own identifiers pass more checks than new ones, as the identifier
// too can be 0 or taken.
TEST_F(service_fixture, stored_entries_refused_with_their_lines) {
  ASSERT_TRUE(service.StoreExistingCommunity(4, false, "watch", false));
  ASSERT_TRUE(service.StoreExistingUser(7, false, "ann", true, v3::AUTH_SHA, v3::PRIV_AES));
  // Each case breaks one rule and keeps the others, so that the printed line shows which check
  // refused it: the taken name "watch", for instance, comes with the free identifier 5.
  struct {
    const char* what;
    std::function<bool()> call;
    const char* line;
  } cases[] = {
      {"community id 0", [&] { return service.StoreExistingCommunity(0, true, "x", false); },
       "SNMP: Invalid Community ID\n"},
      {"community name taken", [&] { return service.StoreExistingCommunity(5, true, "watch", false); },
       "SNMP: Community already exists\n"},
      {"community id taken", [&] { return service.StoreExistingCommunity(4, true, "other", false); },
       "SNMP: Community ID already exists\n"},
      {"community with a blank", [&] { return service.StoreExistingCommunity(6, true, "a b", false); },
       "SNMP: Invalid Community Name\n"},
      {"user id 0", [&] { return service.StoreExistingUser(0, true, "x", false, v3::AUTH_NONE, v3::PRIV_NONE); },
       "SNMP: Invalid User ID\n"},
      {"user name taken",
       [&] { return service.StoreExistingUser(8, true, "ann", false, v3::AUTH_NONE, v3::PRIV_NONE); },
       "SNMP: Username already exists\n"},
      {"user id taken", [&] { return service.StoreExistingUser(7, true, "bo", false, v3::AUTH_NONE, v3::PRIV_NONE); },
       "SNMP: User ID already exists\n"},
      {"privacy without authentication",
       [&] { return service.StoreExistingUser(9, true, "cy", false, v3::AUTH_NONE, v3::PRIV_DES); }, ""},
  };
  for (const auto& c : cases) {
    CaptureStdout();
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(registry_lines(GetCapturedStdout()), c.line) << c.what;
  }
  EXPECT_EQ(service.CommunityList(), std::vector<std::string>{"watch"});
  EXPECT_EQ(service.UserList(), std::vector<std::string>{"ann"});
  // Numbering goes on from the stored 4 and 7, unmoved by the refused 5, 6, 8 and 9.
  EXPECT_EQ(service.GenerateNewCID(), 5u);
  EXPECT_EQ(service.GenerateNewUID(), 8u);
}

TEST_F(service_fixture, communities_by_name_and_their_roles) {
  unsigned pub = service.AddCommunity("watch", false);
  unsigned priv = service.AddCommunity("tend", true);
  CaptureStdout();
  EXPECT_EQ(service.AddCommunity("watch", true), 0u);
  EXPECT_EQ(service.AddCommunity("has space", true), 0u);
  EXPECT_EQ(registry_lines(GetCapturedStdout()), "SNMP: Community already exists\nSNMP: Invalid Community Name\n");
  EXPECT_EQ(service.CIDByName("tend"), priv);
  // Names are compared exactly, so a different capital letter is a different community.
  EXPECT_EQ(service.CIDByName("Tend"), 0u);
  EXPECT_EQ(service.PublicCommunity(pub), service.CommunityByName("watch"));
  EXPECT_EQ(service.PrivateCommunity(priv), service.CommunityByCID(priv));
  // An unknown identifier returns null and also clears the role, which is why the next line sets
  // it again before the community is deleted.
  EXPECT_EQ(service.PublicCommunity(99), nullptr);
  service.PublicCommunity(pub);
  EXPECT_TRUE(service.DeleteCommunityByName("watch"));
  EXPECT_EQ(service.PublicCommunity(0), nullptr);
  // The deletion by name has already removed this identifier, so a second deletion finds nothing.
  EXPECT_FALSE(service.DeleteCommunityByCID(pub));
  EXPECT_EQ(service.CommunityList(), std::vector<std::string>{"tend"});
}

TEST_F(service_fixture, trap_sinks_by_position) {
  // An empty community is accepted for a sink, unlike for a registry community; only a text with a
  // blank or control character is refused.
  service.AddTrapSink(zlb::tcpip::address("192.0.2.1:162"), "");
  service.AddTrapSink(zlb::tcpip::address("192.0.2.2:162"), "b");
  service.AddTrapSink(zlb::tcpip::address("192.0.2.3:162"), "c");
  CaptureStdout();
  EXPECT_FALSE(service.AddTrapSink(zlb::tcpip::address("192.0.2.4:162"), "two words"));
  EXPECT_EQ(registry_lines(GetCapturedStdout()), "SNMP: Invalid Trap Community\n");
  // The count is one past the last position, the smallest index that must be refused.
  EXPECT_FALSE(service.RemoveTrapSink(service.TrapSinkCount()));
  EXPECT_EQ(service.TrapSinkCount(), 3u);
  // Sinks have positions, not identifiers: removing 1 moves "c" from 2 to 1 and leaves position 2
  // empty.
  EXPECT_TRUE(service.RemoveTrapSink(1));
  ASSERT_EQ(service.TrapSinkCount(), 2u);
  EXPECT_EQ(service.TrapSink(1)->Community(), "c");
  EXPECT_EQ(service.TrapSink(2), nullptr);
}

TEST_F(service_fixture, configuration_file_head_and_view) {
  // The text after the line break would be a directive of its own in the file; the expected text
  // below shows that only the first line is kept.
  service.Contact("ops@example.net\nrwcommunity sneaky");
  service.Location("Rack 4");
  ASSERT_TRUE(service.WriteSNMPConfigFiles());
  std::string text = root.read(settings);
  std::string descr = std::string("sysDescr Belvin 3G (Release ") + zt::qnv::RELEASE_NUMBER + " " +
                      zt::qnv::build_date() + ")\n";
  // The whole text is compared, so the order of the lines and the two empty ones after the
  // location count as well.
  EXPECT_EQ(text, "sysObjectID 1.3.6.1.4.1.99911.1.5\n" + descr +
                      "sysName Belvin 3G\n"
                      "sysContact ops@example.net\n"
                      "sysLocation Rack 4\n\n\n"
                      "view generic included .1\n"
                      "view generic excluded .1.3.6.1.6.3\n"
                      "view generic excluded .1.3.6.1.4.1.2021\n"
                      "view generic excluded .1.3.6.1.4.1.8072\n"
                      "access noaccess \"\" any noauth exact none none none\n");
  struct stat st {};
  ASSERT_EQ(stat(root(settings).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The file names the communities: a link planted in its place is not followed.
TEST_F(service_fixture, the_configuration_file_is_not_written_through_a_link) {
  root.write("/etc/config/kept", "untouched\n");
  std::filesystem::create_symlink(root("/etc/config/kept"), root(settings));
  // The result is not checked, since the service returns true even when it could not open the
  // file; the kept file's content decides.
  service.WriteSNMPConfigFiles();
  EXPECT_EQ(root.read("/etc/config/kept"), "untouched\n");
}

// The library refuses a keyword without its text (and a manager could then
// write the object): an empty or blank contact or location is "Not set".
TEST_F(service_fixture, an_empty_contact_or_location_is_written_as_not_set) {
  // The third text begins with a line break, so its first line is empty and it counts as blank
  // too.
  for (const char* text : {"", "   ", "\nrwcommunity sneaky"}) {
    service.Contact(text);
    service.Location(text);
    ASSERT_TRUE(service.WriteSNMPConfigFiles());
    const std::string file = root.read(settings);
    // The leading line feed ties the match to the start of a line.
    EXPECT_NE(file.find("\nsysContact Not set\nsysLocation Not set\n"), std::string::npos) << file;
  }
}

TEST_F(service_fixture, access_lines_follow_the_registry) {
  unsigned pub = service.AddCommunity("watch", false);
  unsigned priv = service.AddCommunity("tend", true);
  // This community is never given a role, so it must not show up in any of the lists below.
  service.AddCommunity("spare", true);
  service.AddUser("ann", true, v3::AUTH_SHA, "pass-phrase-1", v3::PRIV_AES, "pass-phrase-2");
  service.AddUser("bob", false, v3::AUTH_MD5, "pass-phrase-3", v3::PRIV_NONE, "");
  service.AddTrapSink(zlb::tcpip::address("192.0.2.9:1162"), "alarms");

  // SNMPv1/v2c off: no community line even with communities set.
  service.PublicCommunity(pub);
  service.PrivateCommunity(priv);
  EXPECT_EQ(access_lines(), (std::vector<std::string>{"rwuser ann priv -V generic", "rouser bob auth -V generic",
                                                      "trap2sink 192.0.2.9 alarms 1162"}));
  // On, but with neither role set: still none.
  service.V12cEnabled(true);
  service.PublicCommunity(0);
  service.PrivateCommunity(0);
  // Communities are written ahead of users, so a user line at the front proves that no community
  // line was written.
  EXPECT_EQ(access_lines().front(), "rwuser ann priv -V generic");
  // Each community's own flag decides its keyword, not its role.
  service.PublicCommunity(priv);
  service.PrivateCommunity(pub);
  EXPECT_EQ(access_lines(), (std::vector<std::string>{"rwcommunity tend default -V generic",
                                                      "rocommunity watch default -V generic",
                                                      "rwuser ann priv -V generic", "rouser bob auth -V generic",
                                                      "trap2sink 192.0.2.9 alarms 1162"}));
  // No pass phrase reaches the file.
  EXPECT_EQ(root.read(settings).find("pass-phrase"), std::string::npos);
}

}  // namespace
