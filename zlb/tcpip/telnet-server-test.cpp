// The telnet server and its sessions, driven by a client of plain sockets
// that speaks the option bytes itself, on port 23 of a network namespace of
// the test's own. Waits after refused logins run on a simulated clock.
#include "zlb/tcpip/telnet-server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "zlb/acl/acl-test-support.h"
#include "zlb/acl/check-password.h"
#include "zlb/acl/login-throttle.h"
#include "zlb/acl/users.h"
#include "zlb/command/item.h"
#include "zlb/command/shell.h"
#include "zlb/tcpip/testing/peers.h"

namespace {

namespace za = zlb::acl;
namespace zti = zlb::tcpip;
namespace zp = zt::platform;
using namespace std::chrono_literals;

constexpr char IAC = '\xff', DONT = '\xfe', DO = '\xfd', WONT = '\xfc', WILL = '\xfb', ECHO = '\x01';
const std::string OFFER = {IAC, DONT, ECHO, IAC, WILL, ECHO};
// What a client that takes the offer answers: it will not echo, and lets
// the server echo.
const std::string ANSWER = {IAC, WONT, ECHO, IAC, DO, ECHO};
const std::string PASSWORD = za::testing::ADMIN_PASSWORD;
const std::string PROMPT = "[admin] $ ";

int entries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}
// The process's threads and open descriptors (the count's own included).
int threads() { return entries("/proc/self/task"); }
int descriptors() { return entries("/proc/self/fd"); }

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A telnet client of plain system calls, on 127.0.0.1 port 23.
class client {
 public:
  // From 127.0.0.1, or from another loopback address.
  explicit client(const char* from = nullptr) : fd_(zti::testing::plain_connect(zti::telnet_server::TELNET_PORT, from)) {}
  ~client() { close(); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  bool connected() const { return fd_ >= 0; }
  unsigned short port() const { return zti::testing::local_port(fd_); }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Everything up to and including the first `what` still unread, which
  // is then read; what came so far (with a failure) when it does not come.
  std::string expect(const std::string& what, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::size_t at;
    while ((at = unread_.find(what)) == std::string::npos) {
      if (!receive(until)) {
        ADD_FAILURE() << "never came: " << printable(what) << "\ngot: " << printable(unread_);
        return unread_;
      }
    }
    std::string head = unread_.substr(0, at + what.size());
    unread_.erase(0, at + what.size());
    return head;
  }
  // What comes until the server closes the connection.
  std::string until_closed(std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
      if (!receive(until) && !eof_) {
        ADD_FAILURE() << "the server did not close; got: " << printable(unread_);
        break;
      }
    }
    std::string all = unread_;
    unread_.clear();
    return all;
  }
  // Whether the server has closed the connection, waiting at most `wait`.
  bool closed_within(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (receive(until)) {
    }
    return eof_;
  }
  // What has come and is not read yet, without waiting.
  std::string unread() {
    receive(std::chrono::steady_clock::now());
    return unread_;
  }

  // Through the offer and the banner to the login prompt.
  std::string to_login(const std::string& answer = ANSWER) {
    EXPECT_EQ(expect(OFFER), OFFER);
    send(answer);
    return expect("login: ");
  }
  void log_in(const std::string& user = "admin", const std::string& password = PASSWORD) {
    to_login();
    send(user + "\r\n");
    expect("Password: ");
    send(password + "\r\n");
    expect("] $ ");
  }

  static std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (c >= 32 && c < 127) {
        out += static_cast<char>(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "<%02x>", c);
        out += hex;
      }
    }
    return out;
  }

 private:
  // One batch; false at the deadline or at the end of the connection.
  bool receive(std::chrono::steady_clock::time_point until) {
    if (fd_ < 0 || eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    unread_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string unread_;
  bool eof_ = false;
};

// Writes its arguments, each in brackets, on one line.
class say_command : public zlb::command::item {
 public:
  say_command() : item("say", nullptr) {}
  void invoke(std::ostream& out, zlb::command::shell&, int argc, char** argv) override {
    for (int i = 1; i < argc; ++i) out << "[" << argv[i] << "]";
    out << std::endl;
  }
};

// Writes octets that are telnet commands when they are not data: IAC, DONT.
class iac_command : public zlb::command::item {
 public:
  iac_command() : item("iac", nullptr) {}
  void invoke(std::ostream& out, zlb::command::shell&, int, char**) override { out << "a\xff\xfe\xff\xff" << "b" << std::endl; }
};

// The lines the service prints for every login, as its notification
// callback makes them.
class auth_log {
 public:
  void note(za::auth_responses outcome, std::string& service, std::string& remote, std::string& user) {
    if (outcome == za::auth_pending) return;
    std::string line = "AUTH: Login for user " + user + " from " + service;
    if (!remote.empty()) line += " (" + remote + ")";
    line += outcome == za::auth_accepted ? " successful." : " failed.";
    std::lock_guard<std::mutex> g(lock_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// Puts the host clock back when the test ends, once nobody sleeps on the
// simulated one.
class clock_in_use {
 public:
  explicit clock_in_use(bool auto_advance) : clock(auto_advance) { zp::use_clock(&clock); }
  ~clock_in_use() {
    eventually([this] { return clock.sleepers() == 0; });
    zp::use_clock(nullptr);
  }
  zp::simulated_clock clock;
};

class TelnetServer : public ::testing::Test {
 protected:
  // Run by every suite of this fixture; the shell is built once.
  static void SetUpTestSuite() {
    namespaces_ok = zti::testing::private_loopback();
    if (root != nullptr) return;
    za::testing::builtin_accounts();
    // The account of sessions that need no login.
    za::create_user(100, "operator", "", "Operator", "/", false);
    root = new zlb::command::shell(0, "/", std::cout);
    root->environ_set("PS1", "[\\u] $ ");
    root->insert(*new say_command, "/bin");
    root->insert(*new iac_command, "/bin");
  }

  void SetUp() override {
    if (!namespaces_ok) GTEST_SKIP() << "no network namespace of our own";
    za::logins().clear();  // the refused logins of earlier tests
    callback_ = zlb::callbacks::make(&callback_, log_, &auth_log::note);
    za::attach_notification_callback(&callback_);
  }
  void TearDown() override {
    server.reset();
    za::attach_notification_callback(nullptr);
  }

  void start(int idle = 1800, bool login = true, int max_sessions = zti::telnet_server::MAX_SESSIONS) {
    server = std::make_unique<zti::telnet_server>("ztqnv", "Test Unit 2000", *root, 5, 115, 16384, 1024, idle, login,
                                                  max_sessions);
    // No address and port 0: every local address, port 23. Short accept
    // waits make the clean-up of ended sessions quick.
    server->start(zti::address(), 100000);
  }

  static inline bool namespaces_ok = false;
  static inline zlb::command::shell* root = nullptr;
  std::unique_ptr<zti::telnet_server> server;
  auth_log log_;
  za::notification_callback callback_;
};

// ---- options and banner ----

TEST_F(TelnetServer, OffersEchoThenShowsTheBannerOnceTheClientAnswers) {
  start();
  client c;
  ASSERT_TRUE(c.connected());
  // The offer comes first and alone: nothing else until the client answers.
  EXPECT_EQ(c.expect(OFFER), OFFER);
  // WONT ECHO brings one WILL ECHO; the DO ECHO behind it needs no other.
  c.send(ANSWER);
  std::string banner = c.expect("login: ");
  const std::string will_echo = {IAC, WILL, ECHO};
  EXPECT_EQ(banner, will_echo + "Connected from 127.0.0.1:" + std::to_string(c.port()) +
                        ".\r\n\r\nTest Unit 2000\r\nKorva command shell, Vortanel\r\n\r\nlogin: ");
}

TEST_F(TelnetServer, AClientThatNeverAnswersStillGetsItsLoginPrompt) {
  start();
  client c;
  EXPECT_EQ(c.expect(OFFER), OFFER);
  std::string banner = c.expect("login: ");
  EXPECT_EQ(banner.find(IAC), std::string::npos);
  EXPECT_NE(banner.find("Connected from 127.0.0.1:"), std::string::npos);
  c.send("admin\r\n");
  c.expect("Password: ");
  c.send(PASSWORD + "\r\n");
  c.expect(PROMPT);
}

TEST_F(TelnetServer, TypingBeforeAnyAnswerBelongsToTheLogin) {
  start();
  client c;
  c.send("admin\r\n");
  std::string seen = c.expect("Password: ");
  EXPECT_NE(seen.find("login: admin\r\nPassword: "), std::string::npos) << client::printable(seen);
}

TEST_F(TelnetServer, CommandsAmongTheTypingAreTakenOut) {
  start();
  client c;
  c.log_in();
  // A window-size report, a NOP and an option answer inside a command line;
  // the letter after the NOP stays.
  c.send(std::string("sa") + IAC + '\xfa' + '\x1f' + '\0' + 'P' + '\0' + '\x18' + IAC + '\xf0' + "y " + IAC + '\xf1' +
         "x" + IAC + WILL + '\x18' + "b\r\n");
  EXPECT_NE(c.expect(PROMPT).find("[xb]\r\n"), std::string::npos);
}

// ---- login ----

TEST_F(TelnetServer, LogsInEchoingOnlyTheUserNameAndRunsCommands) {
  start();
  client c;
  c.to_login();
  c.send("admin\r\n");
  EXPECT_EQ(c.expect("Password: "), "admin\r\nPassword: ");
  c.send(PASSWORD + "\r\n");
  // A line end for the password, another for the login, then the shell.
  EXPECT_EQ(c.expect(PROMPT), "\r\n\r\n" + PROMPT);
  c.send("say hello world\r\n");
  EXPECT_EQ(c.expect(PROMPT), "say hello world\r\n[hello][world]\r\n" + PROMPT);
  c.send("whoami\r\n");
  EXPECT_NE(c.expect(PROMPT).find("admin\r\n"), std::string::npos);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"AUTH: Login for user admin from Telnet (127.0.0.1) successful."}));
  // Logging out closes the connection.
  c.send("exit\r\n");
  EXPECT_EQ(c.until_closed(), "exit\r\nFinished\r\n");
}

TEST_F(TelnetServer, EveryIacOfTheShellsOutputGoesTwice) {
  start();
  client c;
  c.log_in();
  c.send("iac\r\n");
  EXPECT_EQ(c.expect(PROMPT), std::string("iac\r\na\xff\xff\xfe\xff\xff\xff\xff") + "b\r\n" + PROMPT);
}

struct typing_case {
  const char* shows;
  std::string user_batch;
  std::string echo;  // up to and including "Password: "
};

class TelnetTyping : public TelnetServer, public ::testing::WithParamInterface<typing_case> {};

TEST_P(TelnetTyping, UserNameEchoAndErasing) {
  start();
  client c;
  c.to_login();
  c.send(GetParam().user_batch);
  EXPECT_EQ(c.expect("Password: "), GetParam().echo);
  // Erasing in the password is silent; the password still matches.
  c.send(PASSWORD.substr(0, 3) + "xy\x7f\b" + PASSWORD.substr(3) + "\r\n");
  EXPECT_EQ(c.expect(PROMPT), "\r\n\r\n" + PROMPT);
  c.send("whoami\r\n");
  EXPECT_NE(c.expect(PROMPT).find("\r\nadmin\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetTyping,
    ::testing::Values(typing_case{"CR LF echoes one line end", "admin\r\n", "admin\r\nPassword: "},
                      typing_case{"CR NUL is CR", std::string("admin\r\0", 7), "admin\r\nPassword: "},
                      typing_case{"a lone LF ends the name", "admin\n", "admin\r\nPassword: "},
                      typing_case{"DEL erases on screen", "adx\x7fmin\r\n", "adx\b \bmin\r\nPassword: "},
                      typing_case{"BS erases on screen", "adxy\b\bmin\r\n", "adxy\b \b\b \bmin\r\nPassword: "},
                      typing_case{"nothing to erase: BS does nothing", "\badmin\r\n", "admin\r\nPassword: "},
                      typing_case{"control bytes are dropped unechoed", "ad\x01min\x1b\r\n", "admin\r\nPassword: "}));

TEST_F(TelnetServer, AUserNameAndPasswordInOneBurstEchoOnlyTheName) {
  start();
  client c;
  c.to_login();
  // What stands behind the password in the same batch is not for the shell.
  c.send("admin\r\n" + PASSWORD + "\r\nsay leaked\r\n");
  std::string seen = c.expect(PROMPT);
  EXPECT_EQ(seen, "admin\r\nPassword: \r\n\r\n" + PROMPT);
  c.send("say ok\r\n");
  seen += c.expect("[ok]\r\n" + PROMPT);
  EXPECT_EQ(seen.find("leaked]"), std::string::npos);
  EXPECT_EQ(seen.find(PASSWORD), std::string::npos);
}

TEST_F(TelnetServer, RefusedLoginsWaitLongerEachTimeAndSayNothingOfWhy) {
  start();
  clock_in_use sim(false);
  client c;
  c.to_login();
  // A wrong password, a user that does not exist, an account without a
  // password: the client sees the same every time.
  const std::pair<std::string, std::string> tries[] = {{"admin", "wrong"}, {"nobody", PASSWORD}, {"guest", "guest"}};
  std::vector<std::string> answers;
  int wait_s = 3;
  for (const auto& [user, password] : tries) {
    c.send(user + "\r\n");
    c.expect("Password: ");
    c.send(password + "\r\n");
    ASSERT_TRUE(eventually([&] { return sim.clock.sleepers() == 1; }));
    // Asleep until the whole wait has passed on the clock.
    sim.clock.advance(std::chrono::seconds(wait_s) - 1ms);
    EXPECT_EQ(c.unread().find("Login failed."), std::string::npos);
    EXPECT_EQ(sim.clock.sleepers(), 1);
    sim.clock.advance(1ms);
    answers.push_back(wait_s < 9 ? c.expect("login: ") : c.until_closed());
    wait_s += 3;
  }
  EXPECT_EQ(answers[0], "\r\nLogin failed.\r\nlogin: ");
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], "\r\nLogin failed.\r\nFinished\r\n");
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"AUTH: Login for user admin from Telnet (127.0.0.1) failed.",
                                                    "AUTH: Login for user nobody from Telnet (127.0.0.1) failed.",
                                                    "AUTH: Login for user guest from Telnet (127.0.0.1) failed."}));
}

TEST_F(TelnetServer, ThreeEmptyUserNamesEndTheSessionWithoutARefusal) {
  start();
  client c;
  c.to_login();
  c.send("\r\n");
  EXPECT_EQ(c.expect("login: "), "\r\nlogin: ");
  c.send("\r\n");
  c.expect("login: ");
  c.send("\r\n");
  EXPECT_EQ(c.until_closed(), "\r\nFinished\r\n");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(TelnetServer, ALoginNotCompletedInTimeEnds) {
  start();
  server->set_login_seconds(2);
  client c;
  c.to_login();
  c.send("adm");
  EXPECT_EQ(c.until_closed(), "admFinished\r\n");
}

TEST_F(TelnetServer, TheLoginTimeRunsFromTheConnectionHoweverBusyTheClientKeepsIt) {
  start();
  server->set_login_seconds(2);
  client c;
  c.to_login();
  // A NOP every 200 ms: no one-second wait ever passes without input.
  const std::string nop = {IAC, '\xf1'};
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    c.send(nop);
    closed = c.closed_within(200ms);
  }
  EXPECT_TRUE(closed);
}

TEST_F(TelnetServer, AByte255FromTheClientIsTypedNotTakenForAKey) {
  start();
  client c;
  c.log_in();
  // IAC IAC is the client's data byte 255; the "p" behind it stays.
  c.send(std::string("say ") + IAC + IAC + "pwd\r\n");
  EXPECT_NE(c.expect(PROMPT).find("[pwd]\r\n"), std::string::npos);
}

TEST_F(TelnetServer, AnOverlongUserNameIsCut) {
  start();
  client c;
  c.to_login();
  c.send(std::string(5000, 'a') + "\r\n");
  EXPECT_EQ(c.expect("Password: "), std::string(255, 'a') + "\r\nPassword: ");
}

TEST_F(TelnetServer, WithoutLoginTheShellStartsAtOnce) {
  start(1800, false);
  client c;
  EXPECT_EQ(c.expect(OFFER), OFFER);
  c.send(ANSWER);
  std::string seen = c.expect("] $ ");
  EXPECT_NE(seen.find("Korva command shell, Vortanel\r\n\r\n[Operator] $ "), std::string::npos)
      << client::printable(seen);
}

// ---- the shell's end ----

TEST_F(TelnetServer, AnIdleSessionIsClosed) {
  start(2);
  client c;
  c.log_in();
  EXPECT_EQ(c.until_closed(), "\r\nInactive session, closed.\r\nFinished\r\n");
}

TEST_F(TelnetServer, TypingThatGoesOnAfterExitDoesNotKeepTheSessionOpen) {
  start();
  client c;
  c.log_in();
  c.send("exit\r\n");
  // A key every 20 ms, so that no one-second wait ever passes without
  // input, and too few keys in those 10 s to fill the 1024 bytes of the
  // shell's input. (The typing the server leaves unread makes its close a
  // reset, which may take "Finished" with it.)
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    c.send("x");
    closed = c.closed_within(20ms);
  }
  EXPECT_TRUE(closed);
}

// ---- many clients ----

TEST_F(TelnetServer, TenClientsAtOnceEachHaveTheirOwnShell) {
  start();
  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<client>());
    clients.back()->log_in();
    clients.back()->send("export MARK=" + std::to_string(i) + "\r\n");
    clients.back()->expect(PROMPT);
  }
  EXPECT_EQ(server->session_count(), 10);
  std::set<std::string> ppids;
  for (int i = 0; i < 10; ++i) {
    clients[i]->send("export\r\n");
    std::string env = clients[i]->expect(PROMPT);
    EXPECT_NE(env.find("\r\nMARK=" + std::to_string(i) + "\r\n"), std::string::npos) << env;
    std::size_t at = env.find("PPID=");
    ASSERT_NE(at, std::string::npos);
    ppids.insert(env.substr(at, env.find('\r', at) - at));
  }
  EXPECT_EQ(ppids.size(), 10u);
  for (auto& c : clients) c->send("exit\r\n");
  for (auto& c : clients) EXPECT_NE(c->until_closed().find("Finished"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return server->session_count() == 0; }));
}

TEST_F(TelnetServer, ClientsBeyondTheBoundsAreToldAndClosedAndShellsStay) {
  // Four places, two of them for logins under way.
  start(1800, true, 4);
  client a("127.0.0.2"), b("127.0.0.3");
  a.log_in();
  b.to_login();
  client c("127.0.0.4");
  c.to_login();
  client refused("127.0.0.5");
  EXPECT_EQ(refused.until_closed(), zti::telnet_server::TOO_MANY);
  // A login done frees its place for the next; all four places taken, the
  // next client is refused and no shell is closed for it.
  b.send("admin\r\n" + PASSWORD + "\r\n");
  b.expect(PROMPT);
  client d("127.0.0.5");
  d.to_login();
  client full("127.0.0.6");
  EXPECT_EQ(full.until_closed(), zti::telnet_server::TOO_MANY);
  for (client* shell : {&a, &b}) {
    shell->send("say still here\r\n");
    EXPECT_NE(shell->expect(PROMPT).find("[still][here]"), std::string::npos);
  }
  // Once one has left, the next client is served.
  c.send("\r\n\r\n\r\n");
  c.until_closed();
  ASSERT_TRUE(eventually([&] { return server->session_count() == 3; }));
  client next("127.0.0.6");
  next.to_login();
}

TEST_F(TelnetServer, OneAddressHasAtMostFourLoginsUnderWay) {
  start();
  std::vector<std::unique_ptr<client>> flood;
  for (int i = 0; i < 4; ++i) {
    flood.push_back(std::make_unique<client>("127.0.0.9"));
    flood.back()->to_login();
  }
  client fifth("127.0.0.9");
  EXPECT_EQ(fifth.until_closed(), zti::telnet_server::TOO_MANY);
  // Another address is served meanwhile, and its shell takes no login place.
  client operator_client("127.0.0.1");
  operator_client.log_in();
  client other("127.0.0.1");
  other.to_login();
}

struct leaving_case {
  const char* shows;
  bool answer;  // answers the offer
  int logged;   // 0 not at all, 1 up to the password prompt, 2 into the shell
  std::string typed;
};

class TelnetLeaving : public TelnetServer, public ::testing::WithParamInterface<leaving_case> {};

TEST_P(TelnetLeaving, AClientThatGoesLeavesNoThreadOrDescriptor) {
  const leaving_case& lc = GetParam();
  start();
  // The listener has started; a first session has come and gone, so that
  // whatever the libraries set up once is there already.
  {
    client warm;
    warm.log_in();
  }
  ASSERT_TRUE(eventually([&] { return server->session_count() == 0; }));
  const int threads_before = threads(), descriptors_before = descriptors();
  {
    client c;
    if (lc.answer) {
      c.expect(OFFER);
      c.send(ANSWER);
    }
    if (lc.logged >= 1) {
      c.expect("login: ");
      c.send("admin\r\n");
      c.expect("Password: ");
    }
    if (lc.logged >= 2) {
      c.send(PASSWORD + "\r\n");
      c.expect(PROMPT);
    }
    c.send(lc.typed);
    EXPECT_TRUE(eventually([&] { return threads() > threads_before; }));
  }
  EXPECT_TRUE(eventually([&] { return server->session_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return threads() == threads_before; })) << threads() << " vs " << threads_before;
  EXPECT_TRUE(eventually([&] { return descriptors() == descriptors_before; }))
      << descriptors() << " vs " << descriptors_before;
}

INSTANTIATE_TEST_SUITE_P(Cases, TelnetLeaving,
                         ::testing::Values(leaving_case{"mid-line in the shell", true, 2, "say half a li"},
                                           leaving_case{"while typing the password", true, 1, "Adm"},
                                           leaving_case{"before answering the offer", false, 0, ""},
                                           leaving_case{"inside a command sequence", true, 2,
                                                        std::string{IAC, '\xfa', '\x1f', '\0'}}));

TEST_F(TelnetServer, ClosingTheServerEndsItsSessions) {
  start();
  client a, b;
  a.log_in();
  b.to_login();
  server->close();
  EXPECT_EQ(server->session_count(), 0);
  a.until_closed();
  b.until_closed();
}

// ---- line taking ----

TEST(TelnetReadLine, TakesOneLineWithItsEnd) {
  struct {
    std::string input;
    bool taken;
    std::string line, rest;
  } cases[] = {
      {"abc", false, "", "abc"},
      {"abc\r\ndef", true, "abc", "def"},
      {"abc\n\rdef", true, "abc", "def"},
      {"abc\r\rdef", true, "abc", "\rdef"},
      {"abc\n\ndef", true, "abc", "\ndef"},
      {"\r\n", true, "", ""},
      {std::string("\0\0ab\ncd", 7), true, "ab", "cd"},
      {std::string("\0", 1), false, "", std::string("\0", 1)},
  };
  for (auto& c : cases) {
    std::string input = c.input, line = "unchanged";
    EXPECT_EQ(zti::telnet_session::read_line(input, line), c.taken) << client::printable(c.input);
    if (c.taken) {
      EXPECT_EQ(line, c.line) << client::printable(c.input);
    }
    EXPECT_EQ(input, c.rest) << client::printable(c.input);
  }
}

}  // namespace
