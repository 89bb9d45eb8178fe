// The agent inside a test's own unit root on a loopback port: its start,
// stop and reset, its users and their keys, its communities, asked by
// net-snmp's command-line clients. Each test runs in a process of its own,
// so each has a fresh library.
#include "monitor/snmp/agent-controller.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "monitor/snmp/service.h"
#include "platform/system-log.h"
#include "platform/testing/temp-root.h"
#include "zlb/snmp/mib.h"

// The library's own MIB modules and agent set-up keep what they allocate at
// initialisation (a few KiB more at each start after a stop), and its
// notification table a few bytes of each trap sink it reads; the leak check
// looks at everything else. The full unwind reaches through the library's
// frames to name them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:init_mib_modules\nleak:init_agent\nleak:notifyTable_register_notifications\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace zs = zt::qnv::snmp;
namespace v3 = zt::qnv::snmp::v3auth;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using RT = zs::AgentController::RequestTypes;

namespace {

const char* const store = "/etc/config/snmpd.conf";
const char* const sys_name = ".1.3.6.1.2.1.1.5.0";
const char* const pass1 = "first-pass-phrase";
const char* const pass2 = "second-pass-phrase";

std::string free_udp_port() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  close(s);
  return std::to_string(ntohs(a.sin_port));
}

struct agent : ::testing::Test {
  zt::platform::testing::temp_root root;
  std::string port = free_udp_port();
  zs::Service service{zs::Identity{"Belvin 3G", "1.3.6.1.4.1.99911.1.5"}};

  agent() {
    root.write("/client/snmp.conf", "");
    mkdir(root("/client/cert_indexes").c_str(), 0700);
    service.Controller().SetListenAddress("udp:127.0.0.1:" + port);
  }

  // Runs a client against the agent: its output, errors included.
  std::string client(const std::string& tool, const std::string& security, const std::string& args) {
    // The clients read an empty configuration, not the host's.
    std::string command = "SNMPCONFPATH='" + root("/client") + "' SNMP_PERSISTENT_DIR='" + root("/client") +
                          "' MIBS= MIBDIRS= " + tool + " " + security + " -On -r 0 -t 2 udp:127.0.0.1:" + port +
                          " " + args + " 2>&1";
    std::string out;
    std::FILE* p = popen(command.c_str(), "r");
    char buffer[512];
    while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    if (p != nullptr) pclose(p);
    return out;
  }
  std::string v2c(const std::string& community, const std::string& args) {
    return client("snmpget", "-v2c -c " + community, args);
  }
  std::string v3_priv(const std::string& user, const std::string& args) {
    return client("snmpget",
                  "-v3 -l authPriv -u " + user + " -a SHA -A " + pass1 + " -x AES -X " + pass2, args);
  }
  // Every request queued before has been handled when this returns.
  void barrier() { service.Controller().DumpConfig(true, 30000000); }
};

TEST(StoredEngineID, TheStoreFilesLastWholeIdentifierOfFiveTo32Octets) {
  struct {
    std::string text;
    std::string octets;  // as hex, empty: none
  } cases[] = {
      {"engineBoots 2\noldEngineID 0x80001f8880aabbccdd\n", "80001f8880aabbccdd"},
      {"oldEngineID 0x8000000001\noldEngineID 0x80001f888001020304\n", "80001f888001020304"},
      {"oldEngineID 0x80001f8880", "80001f8880"},
      {"oldEngineID 0x80001f88\n", ""},                        // four octets
      {"oldEngineID 0x80001f8880a\n", ""},                     // half an octet
      {"oldEngineID 0x80001f8880zz\n", ""},                    // not hex
      {"# oldEngineID 0x80001f8880aabb\n", ""},                // not at a line's start
      {"oldEngineID 0x" + std::string(66, 'a') + "\n", ""},  // 33 octets
      {"oldEngineID 0x80001f8880aa\noldEngineID 0x12\n", "80001f8880aa"},
      {"", ""},
  };
  for (const auto& c : cases) {
    unsigned char out[32];
    const unsigned n = zs::StoredEngineID(c.text, out, sizeof out);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", out[i]);
      hex += two;
    }
    EXPECT_EQ(hex, c.octets) << c.text;
  }
}

// The records of the unit's log up to the marker sent now.
std::vector<std::string> records_until_marker(zt::platform::testing::datagram_sink& sink) {
  zt::platform::system_log(LOG_NOTICE, "test marker");
  std::vector<std::string> records;
  while (auto r = sink.receive(std::chrono::seconds(30))) {
    if (r->find("test marker") != std::string::npos) return records;
    records.push_back(*r);
  }
  ADD_FAILURE() << "the marker did not arrive";
  return records;
}

TEST(library_log, each_line_a_record_of_the_units_priority_as_outside_text) {
  zt::platform::testing::temp_root root;
  zt::platform::testing::datagram_sink sink;
  char text[] = "Warning: one\n  two \x1b[2J\r\n\nthree";
  snmp_log_message m{LOG_ERR, text};
  zs::LibraryLogLine(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, &m, nullptr);
  std::vector<std::string> got;
  for (const std::string& r : records_until_marker(sink)) got.push_back(r.substr(0, 4) + r.substr(r.find(": ")));
  EXPECT_EQ(got, (std::vector<std::string>{"<13>: qnv: Warning: one", "<13>: qnv:   two \\x1b[2J",
                                           "<13>: qnv: three"}));
}

// A unit's first start, with neither community nor user: the library finds
// nothing to say (no MIB file, no missing access control, no directory made).
TEST_F(agent, a_first_start_leaves_the_library_nothing_to_log) {
  zt::platform::testing::datagram_sink sink;
  ASSERT_TRUE(service.Start());
  EXPECT_EQ(records_until_marker(sink), std::vector<std::string>{});
  service.ReconfigureAgent();
  EXPECT_EQ(records_until_marker(sink), std::vector<std::string>{});
  EXPECT_TRUE(service.Stop());
}

TEST_F(agent, stop_of_an_agent_never_started_completes_at_once) {
  EXPECT_TRUE(service.Stop());
  EXPECT_FALSE(service.Controller().Initialised());
}

TEST_F(agent, requests_before_the_first_start) {
  struct {
    const char* what;
    std::function<void()> post;
    const char* line;
  } cases[] = {
      {"a user", [&] { service.Controller().AddUser("ann", v3::AUTH_SHA, pass1, v3::PRIV_AES, pass2); },
       "Unable to find clone source\n"},
      {"an unknown user", [&] { service.Controller().DeleteUser("nobody"); }, "Unable to find user nobody\n"},
      {"a type past the last", [&] { service.Controller().AddRequest(static_cast<RT>(10), "x"); }, ""},
  };
  for (const auto& c : cases) {
    CaptureStdout();
    c.post();
    barrier();
    EXPECT_EQ(GetCapturedStdout(), c.line) << c.what;
  }
}

TEST_F(agent, serves_communities_with_the_view_and_no_default) {
  service.V12cEnabled(true);
  service.PublicCommunity(service.AddCommunity("watch", false));
  ASSERT_TRUE(service.Start());
  EXPECT_THAT(v2c("watch", sys_name), HasSubstr("STRING: \"Belvin 3G\""));
  // The library's own trees stay out of the view.
  EXPECT_THAT(client("snmpwalk", "-v2c -c watch", ".1.3.6.1.6.3.15"), Not(HasSubstr(".1.3.6.1.6.3.15.")));
  // Nothing answers a community the operator did not make.
  for (const char* community : {"public", "private"})
    EXPECT_THAT(v2c(community, sys_name), HasSubstr("Timeout")) << community;
  // A read-only community cannot write.
  EXPECT_THAT(client("snmpset", "-v2c -c watch", ".1.3.6.1.2.1.1.6.0 s elsewhere"), Not(HasSubstr("elsewhere")));
  // Bad input: a datagram that is no SNMP message, then the agent still answers.
  std::string junk = "printf 'not snmp' | socat - UDP4-SENDTO:127.0.0.1:" + port + " 2>/dev/null";
  ASSERT_EQ(std::system(junk.c_str()), 0);
  EXPECT_THAT(v2c("watch", sys_name), HasSubstr("Belvin 3G"));
  EXPECT_TRUE(service.Stop());
}

// The views the library holds after each reading of the configuration: the
// unit's alone (its own two would double the entries every access check
// walks), and the view still decides what is served.
TEST_F(agent, the_library_holds_only_the_units_view) {
  auto views = [] {
    std::vector<std::string> names;
    zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
    vacm_scanViewInit();
    while (vacm_viewEntry* e = vacm_scanViewNext()) names.push_back(e->viewName + 1);
    return names;
  };
  const std::vector<std::string> units(4, "generic");
  service.V12cEnabled(true);
  service.PublicCommunity(service.AddCommunity("watch", false));
  ASSERT_TRUE(service.Start());
  EXPECT_EQ(views(), units);
  service.ReconfigureAgent();
  barrier();
  EXPECT_EQ(views(), units);
  EXPECT_THAT(v2c("watch", sys_name), HasSubstr("Belvin 3G"));
  EXPECT_THAT(client("snmpgetnext", "-v2c -c watch", ".1.3.6.1.6.3"), Not(HasSubstr(".1.3.6.1.6.3.")));
  // After a stop and a new start, the same.
  EXPECT_TRUE(service.Stop());
  ASSERT_TRUE(service.Start());
  EXPECT_EQ(views(), units);
  EXPECT_TRUE(service.Stop());
}

// The TCP wrappers the library checks each request against are the unit's
// own files, not the host's.
TEST_F(agent, the_units_tcp_wrappers_decide_who_is_served) {
  service.V12cEnabled(true);
  service.PublicCommunity(service.AddCommunity("watch", false));
  root.write("/etc/hosts.deny", "snmpd: ALL\n");
  ASSERT_TRUE(service.Start());
  EXPECT_THAT(v2c("watch", sys_name), HasSubstr("Timeout"));
  root.write("/etc/hosts.allow", "snmpd: 127.0.0.1\n");
  EXPECT_THAT(v2c("watch", sys_name), HasSubstr("Belvin 3G"));
  EXPECT_TRUE(service.Stop());
}

TEST_F(agent, user_keys_are_localised_and_no_pass_phrase_is_kept) {
  ASSERT_TRUE(service.Start());
  ASSERT_NE(service.AddUser("ann", false, v3::AUTH_SHA, pass1, v3::PRIV_AES, pass2), 0u);
  barrier();
  service.ReconfigureAgent();
  EXPECT_THAT(v3_priv("ann", sys_name), HasSubstr("STRING: \"Belvin 3G\""));
  // Wrong credentials: a status or silence, and the agent goes on.
  EXPECT_THAT(client("snmpget", "-v3 -l authPriv -u ann -a SHA -A wrong-pass-phrase -x AES -X " +
                                    std::string(pass2), sys_name),
              Not(HasSubstr("Belvin 3G")));
  EXPECT_THAT(v3_priv("ann", sys_name), HasSubstr("Belvin 3G"));
  barrier();
  std::string kept = root.read(store);
  EXPECT_THAT(kept, HasSubstr("usmUser"));
  EXPECT_THAT(kept, Not(HasSubstr(pass1)));
  EXPECT_THAT(kept, Not(HasSubstr(pass2)));
  EXPECT_THAT(root.read("/etc/config/snmpd-settings.conf"), Not(HasSubstr(pass1)));
  // A pass phrase the library cannot make a key of leaves no user behind.
  CaptureStdout();
  service.AddUser("short", false, v3::AUTH_SHA, "tiny", v3::PRIV_NONE, "");
  barrier();
  EXPECT_EQ(GetCapturedStdout(), "SNMP: Pass phrase refused for short\n");
  EXPECT_TRUE(service.Stop());
}

TEST_F(agent, a_created_user_in_the_store_is_kept_as_a_key) {
  root.write(store, std::string("createUser carl SHA ") + pass1 + " AES " + pass2 + "\n");
  ASSERT_TRUE(service.StoreExistingUser(1, true, "carl", false, v3::AUTH_SHA, v3::PRIV_AES));
  ASSERT_TRUE(service.Start());
  EXPECT_THAT(v3_priv("carl", sys_name), HasSubstr("Belvin 3G"));
  barrier();
  std::string kept = root.read(store);
  EXPECT_THAT(kept, HasSubstr("usmUser"));
  EXPECT_THAT(kept, Not(HasSubstr("createUser carl")));
  EXPECT_THAT(kept, Not(HasSubstr(pass1)));
  EXPECT_TRUE(service.Stop());
}

TEST_F(agent, stop_then_start_again_and_reset) {
  ASSERT_TRUE(service.Start());
  service.AddUser("ann", false, v3::AUTH_SHA, pass1, v3::PRIV_AES, pass2);
  barrier();
  service.ReconfigureAgent();
  ASSERT_THAT(v3_priv("ann", sys_name), HasSubstr("Belvin 3G"));
  // A stop wakes the serving pass, which shuts the library down.
  EXPECT_TRUE(service.Stop());
  EXPECT_FALSE(service.Controller().Initialised());
  EXPECT_FALSE(service.Controller().Serving());
  EXPECT_THAT(v3_priv("ann", sys_name), HasSubstr("Timeout"));
  ASSERT_TRUE(service.Start());
  EXPECT_THAT(v3_priv("ann", sys_name), HasSubstr("Belvin 3G"));
  // Reset: no user left, in the registry or the library.
  ASSERT_TRUE(service.ResetAgent());
  EXPECT_TRUE(service.UserList().empty());
  EXPECT_THAT(v3_priv("ann", sys_name), Not(HasSubstr("Belvin 3G")));
  barrier();
  EXPECT_THAT(root.read(store), Not(HasSubstr("usmUser")));
  EXPECT_TRUE(service.Stop());
}

// A notification sent from another thread while the agent serves reaches the
// registry's sink, with its community and the notification's identifier.
TEST_F(agent, notifications_reach_the_trap_sinks) {
  int sink = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t l = sizeof a;
  getsockname(sink, reinterpret_cast<sockaddr*>(&a), &l);
  timeval wait{10, 0};
  setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  service.AddTrapSink(zlb::tcpip::address(0x7f000001ul, ntohs(a.sin_port)), "alarms");
  ASSERT_TRUE(service.Start());

  static const oid trap_id[] = {1, 3, 6, 1, 4, 1, 99911, 0, 7};
  static const oid value_id[] = {1, 3, 6, 1, 4, 1, 99911, 1, 1, 0};
  std::thread sender([] {
    zlb::snmp::mib::trap t("test", trap_id, OID_LENGTH(trap_id));
    t.add_integer_var(value_id, OID_LENGTH(value_id), 42l);
    t.send();
  });
  sender.join();
  unsigned char packet[1500];
  ssize_t n = recv(sink, packet, sizeof packet, 0);
  close(sink);
  ASSERT_GT(n, 0);
  std::string bytes(reinterpret_cast<char*>(packet), static_cast<size_t>(n));
  EXPECT_NE(bytes.find("alarms"), std::string::npos);
  // The notification's identifier as the value of snmpTrapOID.0, BER-encoded.
  const unsigned char trap_ber[] = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8c, 0x47, 0x00, 0x07};
  EXPECT_NE(bytes.find(std::string(reinterpret_cast<const char*>(trap_ber), sizeof trap_ber)), std::string::npos);
  EXPECT_TRUE(service.Stop());
}

TEST_F(agent, dump_waits_no_poll_for_a_timeout_below_one_step) {
  ASSERT_TRUE(service.Start());
  {
    // With the library held, the store cannot be saved meanwhile.
    zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
    service.Controller().DumpConfig(true, 5000);
    EXPECT_TRUE(service.Controller().DumpPending());
    service.Controller().DumpConfig(false, 30000000);
    EXPECT_TRUE(service.Controller().DumpPending());
  }
  barrier();
  EXPECT_FALSE(service.Controller().DumpPending());
  EXPECT_TRUE(service.Stop());
}

}  // namespace
