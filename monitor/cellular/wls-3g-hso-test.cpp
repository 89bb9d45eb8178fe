// The hso packet session against a scripted module on a socketpair: the
// module's replies are written before the session reads, so every step sees
// its answer whatever the machine's speed; waits run on the simulated clock.
#include "monitor/cellular/wls-3g-hso.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/clock.h"
#include "platform/testing/temp-root.h"

namespace zt::qnv::wls_3g {
namespace {

using namespace std::chrono_literals;
using ::zt::qnv::ppp::auth_chap;
using ::zt::qnv::ppp::auth_none;
using ::zt::qnv::ppp::auth_pap;

// The module's end of one control-port opening.
struct module_end {
  int fd = -1;
  // Everything the session wrote, cut at "\r".
  std::vector<std::string> commands() const {
    // Reading drains the socket, so a second call returns only what was written since. The
    // descriptor is non-blocking: an empty socket ends the loop instead of hanging it.
    std::string all;
    char chunk[512];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      all.append(chunk, static_cast<std::size_t>(n));
    }
    std::vector<std::string> out;
    std::size_t start = 0, end;
    // "AT\rAT\r" gives two entries, "AT" and "AT". Text after the last "\r" is an unfinished
    // command and is dropped.
    while ((end = all.find('\r', start)) != std::string::npos) {
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
};

// The session with the unit's side recorded: each opening of the control
// port is a new socketpair whose module end holds the next script.
class session_double : public HSOPacketSession {
 public:
  // The session is shut down before the module ends are closed, so its thread no longer uses the
  // sockets. Under a holder this is the second shutdown, so Shutdown must bear being called twice.
  ~session_double() override {
    Shutdown();
    for (auto const& e : ends) ::close(e.fd);
  }
  void End() { Shutdown(); }

  // One script serves one opening, in the order they were added. An opening with no script left
  // gets a module that never answers.
  void script(std::string replies) {
    std::lock_guard<std::mutex> l(lock);
    scripts.push_back(std::move(replies));
  }
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> l(lock);
    return log_lines;
  }
  std::vector<std::string> runs() {
    std::lock_guard<std::mutex> l(lock);
    return commands_run;
  }
  bool logged(std::string const& text) {
    // Works on the copy that logs() returns, so the lock is not held during the search. The text
    // must match a whole line.
    for (auto const& l : logs())
      if (l == text) return true;
    return false;
  }
  std::vector<std::string> commands_at(std::size_t opening) {
    std::lock_guard<std::mutex> l(lock);
    // An opening that has not happened yet gives an empty list rather than an access past the end.
    // The commands are drained, so each opening is best asked once.
    return opening < ends.size() ? ends[opening].commands() : std::vector<std::string>{};
  }
  std::size_t openings() {
    std::lock_guard<std::mutex> l(lock);
    return ends.size();
  }

  std::string port = "/dev/ttyUSB3";

 protected:
  // An empty port stands for a module whose control port is not found.
  std::string FindControlPort() override { return port; }
  int OpenControlPort(std::string const&) override {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    std::lock_guard<std::mutex> l(lock);
    std::string replies;
    if (!scripts.empty()) {
      replies = scripts.front();
      scripts.erase(scripts.begin());
    }
    // The replies are in the socket before the session gets its descriptor, so they are waiting
    // when it first reads.
    if (!replies.empty()) (void)!::write(sv[1], replies.data(), replies.size());
    // Only the module's end is kept here, for commands_at and for closing in the destructor; the
    // other end is handed to the session.
    ends.push_back({sv[1]});
    return sv[0];
  }
  void RunCommand(std::string const& command) override {
    std::lock_guard<std::mutex> l(lock);
    commands_run.push_back(command);
  }
  void Log(std::string const& text) override {
    std::lock_guard<std::mutex> l(lock);
    log_lines.push_back(text);
  }

 private:
  // The session's thread calls the overrides while the test's thread adds scripts and reads the
  // records, so both sides take this lock.
  std::mutex lock;
  std::vector<std::string> scripts;
  std::vector<module_end> ends;
  std::vector<std::string> log_lines;
  std::vector<std::string> commands_run;
};

// Ends the session's thread before the double's destructor begins, so
// the thread never calls the double while it is being taken apart.
struct holder {
  ~holder() { s.End(); }
  session_double s;
};

// The configuration's replies: n times "OK".
std::string oks(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "OK\r\n";
  return s;
}

// Real time, generously: the session thread's progress.
template <class F>
bool eventually(F f) {
  // 2000 tries 10 ms apart make about 20 s of real time, and the condition is tried once more at
  // the end. The simulated clock plays no part in this wait.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class HsoSessionTest : public ::testing::Test {
 protected:
  // The clock is in place before a test body creates its session. The holders live inside the
  // bodies, so their threads have ended before TearDown takes the clock away.
  void SetUp() override { zt::platform::use_clock(&clock); }
  void TearDown() override { zt::platform::use_clock(nullptr); }

  // ConfigureModule straight on one port with these replies.
  bool configure(session_double& s, std::string const& replies, std::vector<std::string>& commands) {
    // No session thread is started here: ConfigureModule runs on the test's own thread, and the
    // commands are collected after it returns.
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    (void)!::write(sv[1], replies.data(), replies.size());
    bool ok = s.ConfigureModule(sv[0]);
    commands = module_end{sv[1]}.commands();
    ::close(sv[0]);
    ::close(sv[1]);
    return ok;
  }
  // Seconds on the simulated clock, so differences show how long the session meant to wait, not
  // how long the test took.
  long seconds() { return std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic()).count(); }

  zt::platform::testing::temp_root root;
  zt::platform::simulated_clock clock{true};
};

// The seven commands of a configuration without a radio cycle or password. Their positions count
// from 0 and are used below: 2 is the call-report switch, 4 the access point, 5 the
// authentication, 6 the call itself.
const std::vector<std::string> PLAIN_STEPS = {
    "AT", "AT", "AT_OWANCALLUNSOL=1", "AT_OWANCALL=1,0,1", "AT+CGDCONT=1,\"IP\",\"internet\"", "AT$QCPDPP=1,0",
    "AT_OWANCALL=1,1,1"};

TEST_F(HsoSessionTest, ConfiguresInTheStepOrderAndWaitsAfterTheHangUp) {
  struct {
    char const* what;
    std::string replies;
  } const cases[] = {
      {"every step answers OK", oks(7)},
      // The module that does not know the unsolicited reports.
      {"ERROR to the call-report switch", oks(2) + "ERROR\r\n" + oks(4)},
      // Echoes, blank lines and chatter between the answers change nothing.
      {"echo and chatter", "AT\r\r\nOK\r\n\r\nAT\r\nOK\r\nRING\r\nOK\r\n+CSQ: 5,99\r\nOK\r\nOK\r\nOK\r\nOK\r\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session for each case, so the log and commands of one case cannot satisfy the next.
    holder h;
    session_double& s = h.s;
    ASSERT_TRUE(s.Configure("internet", auth_none, "", ""));
    std::vector<std::string> commands;
    const long before = seconds();
    // The ERROR case also holds seven answers, 2 OK, 1 ERROR and 4 OK: at the call-report switch
    // an ERROR moves the configuration on just as OK does.
    EXPECT_TRUE(configure(s, c.replies, commands));
    EXPECT_EQ(commands, PLAIN_STEPS);
    // At least 3 simulated seconds must pass, which covers the wait after the hang-up.
    EXPECT_GE(seconds() - before, 3);
    EXPECT_TRUE(s.logged("Not using a password."));
  }
}

TEST_F(HsoSessionTest, AuthenticationCommandCarriesPasswordThenUserAndIsNeverLogged) {
  struct {
    ::zt::qnv::ppp::authentication auth;
    char const* user;
    char const* password;
    // The digit after "1," is 2 for CHAP, 1 for PAP and 0 for none, and the password stands before
    // the user name. An empty user or password falls back to 0, whatever method was asked for.
    char const* command;
    char const* log;
  } const cases[] = {
      {auth_chap, "alice", "s3cret", "AT$QCPDPP=1,2,\"s3cret\",\"alice\"", "Using a password."},
      {auth_pap, "alice", "s3cret", "AT$QCPDPP=1,1,\"s3cret\",\"alice\"", "Using a password."},
      {auth_none, "alice", "s3cret", "AT$QCPDPP=1,0", "Not using a password."},
      {auth_chap, "", "s3cret", "AT$QCPDPP=1,0", "Not using a password."},
      {auth_chap, "alice", "", "AT$QCPDPP=1,0", "Not using a password."},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.command);
    holder h;
    session_double& s = h.s;
    ASSERT_TRUE(s.Configure("apn", c.auth, c.user, c.password));
    std::vector<std::string> commands;
    EXPECT_TRUE(configure(s, oks(7), commands));
    ASSERT_EQ(commands.size(), 7u);
    // Position 5 is the authentication step, as in PLAIN_STEPS.
    EXPECT_EQ(commands[5], c.command);
    EXPECT_TRUE(s.logged(c.log));
    // Every line is searched, also in the cases where the password was given but not used.
    for (auto const& l : s.logs()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  }
}

TEST_F(HsoSessionTest, ValuesThatCouldBreakOutOfTheCommandAreRefusedBeforeAnythingIsWritten) {
  struct {
    char const* apn;
    char const* user;
    char const* password;
    // The words the single log line must contain to say which value was refused.
    char const* field;
  } const cases[] = {
      {"inter\"net", "alice", "sekr1t", "access point name"},
      {"internet;+CFUN=0", "alice", "sekr1t", "access point name"},
      {"internet", "alice\\", "sekr1t", "user name"},
      {"internet", "alice", "sekr1t\r\nAT+CFUN=0", "password"},
      {"internet", "alice", "sekr1t\x7f", "password"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.field);
    holder h;
    session_double& s = h.s;
    // Configure accepts these values; the refusal comes from ConfigureModule, before its first
    // command. A password holding "\r\n" would otherwise end the command early and start another
    // one.
    ASSERT_TRUE(s.Configure(c.apn, auth_chap, c.user, c.password));
    std::vector<std::string> commands;
    EXPECT_FALSE(configure(s, oks(7), commands));
    // Answers for all seven steps were waiting, so an empty list means that the values are checked
    // ahead of the first step.
    EXPECT_TRUE(commands.empty());
    auto logs = s.logs();
    // Exactly one line: it names the field but repeats none of the values, neither the refused one
    // nor the others.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find(c.field), std::string::npos);
    EXPECT_EQ(logs[0].find("sekr1t"), std::string::npos);
    EXPECT_EQ(logs[0].find("alice"), std::string::npos);
    EXPECT_EQ(logs[0].find("internet"), std::string::npos);
  }
}

TEST_F(HsoSessionTest, NullAccessPointNameIsRefused) {
  holder h;
  session_double& s = h.s;
  // A null name is turned down by Configure itself, unlike a name with forbidden characters, which
  // fails later.
  EXPECT_FALSE(s.Configure(nullptr, auth_none, "", ""));
}

TEST_F(HsoSessionTest, SilentStepAfterTheFirstEndsTheConfiguration) {
  holder h;
  session_double& s = h.s;
  s.Configure("internet", auth_none, "", "");
  std::vector<std::string> commands;
  // An answer comes only to the first two steps' commands.
  EXPECT_FALSE(configure(s, oks(2), commands));
  // The third command still goes out, but its answer never comes, so the fourth is not sent.
  EXPECT_EQ(commands, (std::vector<std::string>{"AT", "AT", "AT_OWANCALLUNSOL=1"}));
  // States count from 0, so the third command belongs to state 2.
  EXPECT_TRUE(s.logged("Timeout setting up connection, state 2"));
}

// The radio is cycled after exactly one failed call: the registration and
// signal of the radio-off step are compared after it comes back.
TEST_F(HsoSessionTest, RadioCycleAfterOneFailureAndItsLostFlagBackOff) {
  // The two answers differ in both values: registration 1 with signal 17, against registration 0
  // with signal 0. One poor answer therefore triggers both "lost" messages.
  const std::string reg_on = "+CGREG: 0,1\r\n+CSQ: 17,99\r\nOK\r\n";
  const std::string reg_off = "+CGREG: 0,0\r\n+CSQ: 0,99\r\nOK\r\n";
  // CYCLE_OFF asks for registration and signal in the same line that turns the radio off, so its
  // answer holds the values from before the cycle. COMPARE asks again once the radio is back on.
  const std::string CYCLE_OFF = "AT+CGREG?;+CSQ;+CFUN=0", CYCLE_ON = "AT+CFUN=1", COMPARE = "AT+CGREG?;+CSQ";

  holder h;
  session_double& s = h.s;
  s.Configure("internet", auth_none, "", "");
  // One failed call, reported by the module while the call is requested.
  s.script(oks(7) + "_OWANCALL: 1, 3\r\n");
  s.Start();
  // Waiting for state 0 as well as the log line keeps the direct calls to ConfigureModule below
  // from running beside the session's thread.
  ASSERT_TRUE(eventually([&] { return s.logged("Connection failed.") && s.GetState() == 0; }));
  EXPECT_EQ(s.GetBadConnectionAttempts(), 1);

  {
    SCOPED_TRACE("the module keeps its registration");
    std::vector<std::string> commands;
    const long before = seconds();
    // Eleven answers for eleven commands: four OK up to the hang-up, the values before the cycle,
    // two OK for "AT" and radio on, the same values again, and three OK for the remaining steps.
    EXPECT_TRUE(configure(s, oks(4) + reg_on + oks(2) + reg_on + oks(3), commands));
    std::vector<std::string> expected = {"AT",     "AT",      "AT_OWANCALLUNSOL=1", "AT_OWANCALL=1,0,1", CYCLE_OFF,
                                         "AT",     CYCLE_ON,  COMPARE,              PLAIN_STEPS[4],      PLAIN_STEPS[5],
                                         PLAIN_STEPS[6]};
    EXPECT_EQ(commands, expected);
    // At least 12 simulated seconds, against 3 in the plain configuration: the radio cycle adds
    // waits of its own.
    EXPECT_GE(seconds() - before, 12);
  }
  {
    SCOPED_TRACE("the registration never comes back");
    // Each lost comparison goes back by the cycle count modulo 3 (repeat the
    // comparison, radio on again, radio off again), six times, then gives up.
    std::vector<std::string> expected = {"AT", "AT", "AT_OWANCALLUNSOL=1", "AT_OWANCALL=1,0,1", CYCLE_OFF, "AT",
                                         CYCLE_ON, COMPARE};
    std::string replies = oks(4) + reg_on + oks(2) + reg_off;
    // The row is picked by the cycle count modulo 3. Cycles 0 to 5 go through the rows twice and
    // add 1+3+4+1+3+4 = 16 commands to the first eight.
    const std::vector<std::vector<std::string>> backs = {{COMPARE}, {"AT", CYCLE_ON, COMPARE},
                                                         {CYCLE_OFF, "AT", CYCLE_ON, COMPARE}};
    for (int cycle = 0; cycle <= 5; ++cycle) {
      for (auto const& c : backs[cycle % 3]) {
        expected.push_back(c);
        // The answer follows the command: good values before the radio goes off, poor ones at each
        // comparison, OK for the rest. Every comparison therefore finds the registration lost.
        replies += c == CYCLE_OFF ? reg_on : c == COMPARE ? reg_off : oks(1);
      }
    }
    // Having given up on the radio, the session still sends the last three steps, and the
    // configuration succeeds: 8 + 16 + 3 = 27 commands in all.
    for (int i = 4; i < 7; ++i) expected.push_back(PLAIN_STEPS[i]);
    replies += oks(3);
    std::vector<std::string> commands;
    EXPECT_TRUE(configure(s, replies, commands));
    EXPECT_EQ(commands, expected);
    EXPECT_TRUE(s.logged("Registration lost"));
    EXPECT_TRUE(s.logged("Signal strenth lost"));
    EXPECT_TRUE(s.logged("Unable to recover from cycling the wireless functionality."));
  }
  // With the failure count back at zero the radio cycle is left out again, and the plain seven
  // steps return.
  s.ResetBadConnectionAttemptCount();
  std::vector<std::string> commands;
  EXPECT_TRUE(configure(s, oks(7), commands));
  EXPECT_EQ(commands, PLAIN_STEPS);
}

TEST_F(HsoSessionTest, AddressReportConfiguresTheInterfaceAndItsNameServers) {
  struct {
    char const* what;
    char const* line;
    char const* ifconfig;  // null: left unconfigured
    char const* resolv;
  } const cases[] = {
      {"two servers", "_OWANDATA: 1, 10.64.1.7, 0.0.0.0, 192.0.2.1, 192.0.2.2, 0, 0, 0",
       "ifconfig hso0 10.64.1.7 dstaddr 10.64.64.64", "nameserver 192.0.2.1\nnameserver 192.0.2.2\n"},
      {"one server", "_OWANDATA: 1, 10.64.1.7, 0.0.0.0, 0.0.0.0, 192.0.2.2", "ifconfig hso0 10.64.1.7 dstaddr 10.64.64.64",
       "nameserver 192.0.2.2\n"},
      {"no server", "_OWANDATA: 1, 10.64.1.7", "ifconfig hso0 10.64.1.7 dstaddr 10.64.64.64", ""},
      {"a server that is no address", "_OWANDATA: 1, 10.64.1.7, 0.0.0.0, nameserver, 192.0.2.2",
       "ifconfig hso0 10.64.1.7 dstaddr 10.64.64.64", "nameserver 192.0.2.2\n"},
      {"no address", "_OWANDATA: 1, 0.0.0.0, 0.0.0.0, 192.0.2.1", nullptr, nullptr},
      {"an address that is no address", "_OWANDATA: 1, 10.64.1.7;reboot", nullptr, nullptr},
      // 24 characters: would be cut to another address by a 24-byte buffer.
      {"an address too long", "_OWANDATA: 1, 10.64.1.7000000000000000001", nullptr, nullptr},
      {"an empty report", "_OWANDATA: 1", nullptr, nullptr},
  };
  // The name server file is removed ahead of each case, so one left by an earlier case cannot pass
  // for this one's result.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(root("/var/run/hso0.resolv").c_str());
    holder h;
    session_double& s = h.s;
    // The report is handed over directly; no thread, port or prior configuration is needed.
    s.ProcessIPConfig(c.line);
    auto runs = s.runs();
    // Without a usable address nothing may happen to the unit: no command runs, no name server
    // file appears, and the session is idle.
    if (c.ifconfig == nullptr) {
      EXPECT_TRUE(runs.empty());
      EXPECT_TRUE(s.logged("Didn't get an IP address for the connection."));
      EXPECT_EQ(s.GetState(), 0);
      struct stat st;
      EXPECT_NE(::stat(root("/var/run/hso0.resolv").c_str(), &st), 0);
      continue;
    }
    // First the interface is configured, then ip-up is run.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], c.ifconfig);
    EXPECT_NE(runs[1].find("/etc/ip-up"), std::string::npos);
    EXPECT_EQ(root.read("/var/run/hso0.resolv"), c.resolv);
  }
}

TEST_F(HsoSessionTest, NameServerFileIsNeverWrittenThroughAPlantedLink) {
  root.write("/etc/passwd", "root:x:0:0\n");
  // Puts a file into /var/run so that the directory exists when the link is made.
  root.write("/var/run/.keep", "");
  // The name server file's path now leads to another file, whose content must stay as it was.
  ASSERT_EQ(::symlink(root("/etc/passwd").c_str(), root("/var/run/hso0.resolv").c_str()), 0);
  holder h;
  session_double& s = h.s;
  s.ProcessIPConfig("_OWANDATA: 1, 10.64.1.7, 0.0.0.0, 192.0.2.1, 192.0.2.2");
  EXPECT_EQ(root.read("/etc/passwd"), "root:x:0:0\n");
  auto runs = s.runs();
  ASSERT_EQ(runs.size(), 1u);  // the interface, but no ip-up without the file
}

TEST_F(HsoSessionTest, SessionConnectsAndHangsUpWhenTheConnectionIsLost) {
  holder h;
  session_double& s = h.s;
  s.Configure("internet", auth_none, "", "");
  // The call comes up, the address arrives, then two lines that must change nothing: a status that
  // is no number and a report for connection 12 instead of 1. The final "1, 0" reports the
  // connection lost.
  s.script(oks(7) + "_OWANCALL: 1, 1\r\n_OWANDATA: 1, 10.64.1.7, 0.0.0.0, 192.0.2.1, 0.0.0.0\r\n"
                    "_OWANCALL: 1, x\r\n_OWANDATA: 12, 10.9.9.9\r\n_OWANCALL: 1, 0\r\n");
  s.Start();
  // The connection time is the last of the expected log lines, so the hang-up is complete once it
  // is there and the state is 0.
  ASSERT_TRUE(eventually([&] { return s.logged("Connection time 0:00") && s.GetState() == 0; }));
  auto commands = s.commands_at(0);
  // The seven configuration steps, then the request for the address that follows the connected
  // report.
  ASSERT_EQ(commands.size(), 8u);
  EXPECT_EQ(commands[7], "AT_OWANDATA=1");
  // The hang-up goes out on a port of its own.
  ASSERT_EQ(s.openings(), 2u);
  EXPECT_EQ(s.commands_at(1), std::vector<std::string>{"AT_OWANCALL=1,0,1"});
  auto runs = s.runs();
  // Interface up, ip-up, interface down, ip-down. A fifth command would mean that one of the stray
  // lines was acted on.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0], "ifconfig hso0 10.64.1.7 dstaddr 10.64.64.64");
  EXPECT_EQ(runs[2], "ifconfig hso0 down");
  EXPECT_NE(runs[3].find("/etc/ip-down"), std::string::npos);
  // The file written at connection time still has its content after the hang-up.
  EXPECT_EQ(root.read("/var/run/hso0.resolv"), "nameserver 192.0.2.1\n");
  const std::vector<std::string> in_order = {"Connection established.", "IP Address: 10.64.1.7",
                                             "DNS Server 1: 192.0.2.1", "Connection lost.",
                                             "Shutting down connection.", "Connection time 0:00"};
  auto logs = s.logs();
  // Walks through the log and advances at each expected line in turn, so other lines may lie
  // between them but the order must hold.
  std::size_t at = 0;
  for (auto const& l : logs)
    if (at < in_order.size() && l == in_order[at]) ++at;
  EXPECT_EQ(at, in_order.size());
  // A connection that was established and then lost does not count as a failed attempt.
  EXPECT_EQ(s.GetBadConnectionAttempts(), 0);
}

TEST_F(HsoSessionTest, ThreeSilentPeriodsEndTheConnection) {
  holder h;
  session_double& s = h.s;
  s.Configure("internet", auth_none, "", "");
  // The module reports the call as connected and then says nothing more, not even an address.
  s.script(oks(7) + "_OWANCALL: 1, 1\r\n");
  s.Start();
  ASSERT_TRUE(eventually([&] { return s.logged("Connection timed out.") && s.GetState() == 0; }));
  auto commands = s.commands_at(0);
  // A status question after each of the first two silences; the third
  // ends the connection.
  std::vector<std::string> tail(commands.end() - 2, commands.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"AT_OWANCALL?", "AT_OWANCALL?"}));
}

TEST_F(HsoSessionTest, NoControlPortReturnsToIdle) {
  holder h;
  session_double& s = h.s;
  // With no port name the session must stop before any opening, which the count of zero below
  // checks.
  s.port = "";
  s.Start();
  ASSERT_TRUE(eventually([&] { return s.logged("Can't find the control port") && s.GetState() == 0; }));
  EXPECT_EQ(s.openings(), 0u);
}

// A stop during a configuration that never gets an answer: the wait is cut
// short, and the hang-up still runs before Stop(true) returns.
TEST_F(HsoSessionTest, StopWithWaitEndsASilentConfigurationAndHangsUp) {
  holder h;
  session_double& s = h.s;
  s.Configure("internet", auth_none, "", "");
  s.Start();
  // The stop is sent only once the port is open. No script was given, so the configuration is left
  // without an answer to its first "AT".
  ASSERT_TRUE(eventually([&] { return s.openings() == 1u; }));
  // Stop(true) blocks until the session is idle, so it runs on another thread while this one waits
  // at most 60 s of real time.
  auto stopped = std::async(std::launch::async, [&] { return s.Stop(true); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(s.GetState(), 0);
  // The configuration had the first opening; the hang-up makes the second, and no further one
  // follows.
  ASSERT_EQ(s.openings(), 2u);
  EXPECT_EQ(s.commands_at(1), std::vector<std::string>{"AT_OWANCALL=1,0,1"});
  // A configuration ended by a stop is not reported as a failed one.
  EXPECT_FALSE(s.logged("WAN setup failed."));
  EXPECT_TRUE(s.logged("Shutting down connection."));
  EXPECT_TRUE(s.Stop(false));  // idle now
}

TEST_F(HsoSessionTest, StopWhileConnectedHangsUp) {
  holder h;
  session_double& s = h.s;
  s.Configure("internet", auth_none, "", "");
  s.script(oks(7) + "_OWANCALL: 1, 1\r\n");
  s.Start();
  // State 3 is what the session shows once the module has reported the call as connected; stopping
  // earlier would test the configuration instead.
  ASSERT_TRUE(eventually([&] { return s.GetState() == 3; }));
  EXPECT_TRUE(s.Stop(true));
  // As after a lost connection, the hang-up goes out on the second opening, at index 1.
  EXPECT_EQ(s.commands_at(1), std::vector<std::string>{"AT_OWANCALL=1,0,1"});
}

}  // namespace
}  // namespace zt::qnv::wls_3g
