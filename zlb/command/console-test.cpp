// The console session on a pseudo-terminal: the console runs on the slave
// side and the test types on the master side and reads what a terminal
// would show. Login delays and the idle close run on a simulated clock.
#include "zlb/command/console.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "zlb/acl/acl-test-support.h"
#include "zlb/acl/check-password.h"
#include "zlb/acl/users.h"
#include "zlb/callbacks/functor.h"
#include "zlb/command/item-handler.h"
#include "zlb/command/screen-test-support.h"
#include "zlb/command/shell-test-support.h"
#include "zlb/command/shell.h"
#include "zlb/log/fdostream.h"
#include "zlb/os/process-in-shell.h"

using namespace zlb::command;
using namespace std::chrono_literals;
using namespace std::string_literals;
using zlb::acl::testing::ADMIN_PASSWORD;

namespace {

std::string const BANNER =
    "\r\nTest Unit\r\nKorva command shell, Vortanel\r\n\r\n  Press return to login.\r\n\r\n";

int count_entries(char const* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the listing's own descriptor
}

// A pseudo-terminal pair: the console's terminal on the slave side (and a
// second opening of it for the output stream, as the daemon writes the
// console through standard output), the test's keyboard and screen on the
// master side.
class terminal_pair {
 public:
  terminal_pair() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    char name[128] = {};
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    EXPECT_EQ(ptsname_r(master, name, sizeof name), 0);
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    output = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
    EXPECT_GE(output, 0);
    reader_ = std::thread([this] { drain(); });
  }
  ~terminal_pair() {
    stop_ = true;
    reader_.join();
    ::close(output);
    ::close(slave);
    ::close(master);
  }
  void type(std::string const& keys) {
    ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  int master = -1;
  int slave = -1;
  int output = -1;
  zlb::command::testing::screen screen;

 private:
  void drain() {
    char buf[512];
    while (!stop_) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t const n = ::read(master, buf, sizeof buf);
      if (n > 0) screen.sputn(buf, n);
    }
  }
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Prints the lines the service prints for every login.
class auth_log {
 public:
  void note(zlb::acl::auth_responses outcome, std::string& service, std::string& remote, std::string& user) {
    if (outcome == zlb::acl::auth_pending) return;
    std::string line = "AUTH: Login for user " + user + " from " + service;
    if (!remote.empty()) line += " (" + remote + ")";
    line += outcome == zlb::acl::auth_accepted ? " successful." : " failed.";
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

// An outside source that keeps a login pending for a number of polls.
class slow_source : public zlb::acl::external_database {
 public:
  zlb::acl::auth_responses check_password(std::string& user, std::string& password,
                                          zlb::acl::context& ctx) override {
    if (++polls < 3) return zlb::acl::auth_pending;
    if (user != "remote" || password != "far-away") return zlb::acl::auth_refused;
    ctx.uid = 300;
    ctx.groups = {201};
    ctx.name = user;
    return zlb::acl::auth_accepted;
  }
  std::atomic<int> polls{0};
};

// The shell command "run": its argument through process_in_shell, with
// Ctrl-C allowed, as the maintenance commands run "sh".
struct runner {
  void run(std::ostream& out, shell& sh, int argc, char** argv) {
    if (argc != 2) return;
    bool const ran = zlb::os::process_in_shell(out, sh, argv[1], true);
    out << "run: " << (ran ? "done" : "failed") << std::endl;
  }
};

class Console : public ::testing::Test {
 protected:
  Console() {
    zlb::acl::testing::builtin_accounts();
    static std::once_flag operator_account;
    std::call_once(operator_account,
                   [] { zlb::acl::create_user(100, "operator", "", "Operator", "/alvr", true); });
    zt::platform::use_clock(&clock);
    notify = zlb::callbacks::make(&notify, log, &auth_log::note);
    zlb::acl::attach_notification_callback(&notify);
    zlb::acl::context superuser;
    EXPECT_TRUE(zlb::acl::initialise_context(0, superuser));
    root.set_auth_context(superuser);
    root.environ_set("PS1", "[\\u] $ ");
    root.environ_set("PATH", "/bin:/work");
    EXPECT_EQ(root.mknode("/work", false), 1);
    EXPECT_EQ(root.insert(say, "/work"), 1);
    EXPECT_EQ(root.insert(run_item, "/work"), 1);
  }
  ~Console() override {
    session.reset();
    zlb::acl::attach_notification_callback(nullptr);
    zlb::acl::attach_external_database(nullptr);
    zt::platform::use_clock(nullptr);
    node* n = nullptr;
    if (root.find(n, "/work")) {
      n->erase(say);
      n->erase(run_item);
    }
  }

  void start(int idle = 1800, bool login = true) {
    session = std::make_unique<console>("console", "Test Unit", tty.slave, out, root, 110, 4096, 512, idle, login);
    EXPECT_EQ(tty.screen.wait_for(0, BANNER), BANNER);
  }
  // Types keys and returns what came on screen until it ends with tail.
  std::string answer(std::string const& keys, std::string const& tail) {
    std::size_t const mark = tty.screen.size();
    tty.type(keys);
    return tty.screen.wait_for(mark, tail);
  }
  // Starts a command that prints its pid and becomes "sleep 30"; the pid
  // once it sleeps.
  int sleeping_command() {
    std::size_t const mark = tty.screen.size();
    tty.type("run 'echo pid=$$; exec sleep 30'\r");
    std::string const seen = tty.screen.wait_for(mark, "\r\r\n");
    std::size_t const at = seen.find("\npid=");
    EXPECT_NE(at, std::string::npos) << seen;
    if (at == std::string::npos) return 0;
    int const pid = std::atoi(seen.c_str() + at + 5);
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (comm >> name && name == "sleep") return pid;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "pid " << pid << " never slept";
    return 0;
  }
  // Through the banner to the shell's prompt.
  void log_in() {
    EXPECT_EQ(answer("\r", "login: "), "\r\n\r\nlogin: ");
    EXPECT_EQ(answer("admin\r", "Password: "), "admin\r\nPassword: ");
    EXPECT_EQ(answer(ADMIN_PASSWORD + "\r", "[admin] $ "), "\r\n\r\n[admin] $ ");
  }
  // The console notices the shell's end at its next one-second wait that
  // begins after it: time goes on until the console has closed.
  void seconds_until_closed() {
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (!session->is_closed() && std::chrono::steady_clock::now() < deadline) {
      clock.advance(1s);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(session->is_closed());
  }
  void wait_closed() {
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (!session->is_closed() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(session->is_closed());
  }
  // Types a refused password: the answer, which comes once the delay has
  // passed on the clock, and nothing else moves the clock meanwhile.
  std::string refused(std::string const& keys, std::chrono::seconds delay, std::string const& tail) {
    auto const before = clock.monotonic();
    std::string const shown = answer(keys, tail);
    EXPECT_EQ(clock.monotonic() - before, delay);
    return shown;
  }

  // Sleeps pass at once, moving the clock by their length; the console's
  // one-second waits end only when the test moves it.
  zt::platform::simulated_clock clock{true};
  auth_log log;
  zlb::acl::notification_callback notify;
  std::ostringstream root_out;
  shell root{0, "/", root_out};
  zlb::command::testing::echo_args say{"say"};
  runner r;
  item_handler<runner> run_item{"run", r, &runner::run, nullptr};
  terminal_pair tty;
  zt::qnv::fdostream out{tty.output};
  std::unique_ptr<console> session;
};

TEST_F(Console, LoginCommandAndLogout) {
  start();
  log_in();
  EXPECT_EQ(answer("say hello\r", "[admin] $ "), "say hello\r\n[/work/say][hello]\r\n[admin] $ ");
  EXPECT_EQ(answer("whoami\r", "[admin] $ "), "whoami\r\nadmin\r\n[admin] $ ");
  // Arrow keys reach the line editor through the terminal.
  EXPECT_EQ(answer("\x1b[A\x1b[A\r", "[admin] $ "),
            "whoami\b \b\b \b\b \b\b \b\b \b\b \bsay hello\r\n[/work/say][hello]\r\n[admin] $ ");
  // exit ends the shell without a word, then the console.
  std::size_t const mark = tty.screen.size();
  tty.type("exit\r");
  seconds_until_closed();
  EXPECT_EQ(tty.screen.wait_for(mark, "Finished\r\n"), "exit\r\nFinished\r\n");
  EXPECT_TRUE(session->close_wait(1));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"AUTH: Login for user admin from console successful."});
}

TEST_F(Console, RefusedLoginsSayNothingOfWhichPartWasWrongAndWaitLongerEachTime) {
  start();
  EXPECT_EQ(answer("\r", "login: "), "\r\n\r\nlogin: ");
  // A wrong password for a known user, then an unknown user: the same answer.
  EXPECT_EQ(answer("admin\r", "Password: "), "admin\r\nPassword: ");
  EXPECT_EQ(refused("Adm1n:wrong\r", 3s, "login: "), "\r\nLogin failed.\r\nlogin: ");
  EXPECT_EQ(answer("nobody\r", "Password: "), "nobody\r\nPassword: ");
  EXPECT_EQ(refused(ADMIN_PASSWORD + "\r", 6s, "login: "), "\r\nLogin failed.\r\nlogin: ");
  // The third refusal ends the console.
  EXPECT_EQ(answer("admin\r", "Password: "), "admin\r\nPassword: ");
  EXPECT_EQ(refused("\r", 9s, "Finished\r\n"), "\r\nLogin failed.\r\nFinished\r\n");
  wait_closed();

  EXPECT_EQ(log.lines(), (std::vector<std::string>{"AUTH: Login for user admin from console failed.",
                                                   "AUTH: Login for user nobody from console failed.",
                                                   "AUTH: Login for user admin from console failed."}));
  std::string const seen = tty.screen.text();
  EXPECT_EQ(seen.find("Adm1n"), std::string::npos) << "a password reached the screen";
}

TEST_F(Console, EchoOfTheUserNameOnlyAndLineEndsAsTerminalsSendThem) {
  start();
  // Nothing typed at the banner is echoed.
  EXPECT_EQ(answer("hello\r", "login: "), "\r\n\r\nlogin: ");
  // BS erases the user name on screen; DEL and other controls are dropped.
  EXPECT_EQ(answer("adx\bmin\x7f\x01\r", "Password: "), "adx\b \bmin\r\nPassword: ");
  // The password is not echoed, and BS takes its last character silently.
  EXPECT_EQ(answer(ADMIN_PASSWORD + "X\b\r", "[admin] $ "), "\r\n\r\n[admin] $ ");
  std::size_t const mark = tty.screen.size();
  tty.type("exit\r");
  seconds_until_closed();
  EXPECT_EQ(tty.screen.wait_for(mark, "Finished\r\n"), "exit\r\nFinished\r\n");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"AUTH: Login for user admin from console successful."});
}

TEST_F(Console, UserNameAndPasswordInOneBurst) {
  start();
  answer("\r", "login: ");
  // CR LF after each; only the user name is echoed.
  EXPECT_EQ(answer("admin\r\n" + ADMIN_PASSWORD + "\r\n", "[admin] $ "), "admin\r\nPassword: \r\n\r\n[admin] $ ");
}

TEST_F(Console, ALineEndSplitBetweenReadsIsOneLineEnd) {
  start();
  answer("\r", "login: ");
  EXPECT_EQ(answer("admin\r", "Password: "), "admin\r\nPassword: ");
  // The LF of the user name's CR LF comes with the password: not an empty password.
  EXPECT_EQ(answer("\n" + ADMIN_PASSWORD + "\r", "[admin] $ "), "\r\n\r\n[admin] $ ");
}

TEST_F(Console, ThreeEmptyUserNamesEndTheConsoleWithoutARefusal) {
  start();
  answer("\r", "login: ");
  std::size_t const mark = tty.screen.size();
  tty.type("\r");
  tty.screen.wait_for(mark, "login: ");
  tty.type("\r\n");
  tty.screen.wait_for(mark, "login: \r\nlogin: ");
  tty.type("\r");
  EXPECT_EQ(tty.screen.wait_for(mark, "Finished\r\n"), "\r\nlogin: \r\nlogin: \r\nFinished\r\n");
  wait_closed();
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Console, AnOutsideSourceIsWaitedFor) {
  slow_source source;
  zlb::acl::attach_external_database(&source);
  start();
  answer("\r", "login: ");
  answer("remote\r", "Password: ");
  // Pending twice, polled again a second apart on the clock.
  auto const before = clock.monotonic();
  EXPECT_EQ(answer("far-away\r", "[remote] $ "), "\r\n\r\n[remote] $ ");
  EXPECT_EQ(clock.monotonic() - before, 2s);
  EXPECT_EQ(source.polls.load(), 3);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"AUTH: Login for user remote from console successful."});
}

TEST_F(Console, WithoutLoginEnterStartsTheShellAsUser100) {
  start(1800, false);
  EXPECT_EQ(answer("\r", "[Operator] $ "), "\r\n[Operator] $ ");
  EXPECT_EQ(answer("whoami\r", "[Operator] $ "), "whoami\r\nOperator\r\n[Operator] $ ");
}

TEST_F(Console, IdleSessionsCloseAfterTheirLimitOfSecondsWithoutAKey) {
  start();
  log_in();
  std::size_t const mark = tty.screen.size();
  clock.advance(1000s);
  // A key starts the count again.
  EXPECT_EQ(answer("x", "x"), "x");
  clock.advance(1000s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tty.screen.text().find("Inactive", mark), std::string::npos) << "closed although a key came";
  clock.advance(799s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tty.screen.text().find("Inactive", mark), std::string::npos) << "closed early";
  clock.advance(1s);
  EXPECT_EQ(tty.screen.wait_for(mark, "Finished\r\n"), "x\r\nInactive session, closed.\r\nFinished\r\n");
  wait_closed();
}

TEST_F(Console, ClosingRestoresTheTerminalAndLeavesNothingBehind) {
  termios before;
  ASSERT_EQ(tcgetattr(tty.slave, &before), 0);
  int const fds = count_entries("/proc/self/fd");
  int const threads = count_entries("/proc/self/task");

  // Closed at the login prompt.
  start();
  answer("\r", "login: ");
  termios raw;
  ASSERT_EQ(tcgetattr(tty.slave, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_iflag, static_cast<tcflag_t>(IGNBRK));
  EXPECT_FALSE(session->is_closed());
  std::size_t mark = tty.screen.size();
  session.reset();
  EXPECT_EQ(tty.screen.wait_for(mark, "Finished\r\n"), "Finished\r\n");
  termios after;
  ASSERT_EQ(tcgetattr(tty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);

  // Closed while the shell runs, then ended from the shell.
  for (bool from_shell : {false, true}) {
    mark = tty.screen.size();
    session = std::make_unique<console>("console", "Test Unit", tty.slave, out, root, 110, 4096, 512, 1800, true);
    tty.screen.wait_for(mark, BANNER);
    log_in();
    if (from_shell) {
      tty.type("exit\r");
      seconds_until_closed();
    }
    session.reset();
  }

  auto const deadline = std::chrono::steady_clock::now() + 10s;
  while ((count_entries("/proc/self/fd") != fds || count_entries("/proc/self/task") != threads) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
}

TEST_F(Console, ATerminalWithoutAttributesLeavesTheConsoleIdle) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::ostringstream said;
  {
    console idle("cons2", "Test Unit", p[0], said, root, 110, 4096, 512, 1800, true);
    EXPECT_EQ(said.str(), "cons2: cannot get terminal attributes.\n");
    EXPECT_FALSE(idle.is_closed());
    // Never started: it never reports closed (the polls pass at once on the clock).
    EXPECT_FALSE(idle.close_wait(2));
  }
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(Console, CtrlCTypedOnTheConsoleInterruptsACommandOnItsOwnTerminal) {
  start();
  log_in();
  int const pid = sleeping_command();
  ASSERT_GT(pid, 0);
  std::size_t const mark = tty.screen.size();
  tty.type("\x03");
  // Back at the prompt long before the 30 s are up, the command reaped.
  std::string const after = tty.screen.wait_for(mark, "run: done\r\n[admin] $ ");
  EXPECT_NE(after.find("run: done\r\n[admin] $ "), std::string::npos) << after;
  EXPECT_NE(kill(pid, 0), 0);
  // The line editor has the next line again.
  EXPECT_EQ(answer("say on\r", "[admin] $ "), "say on\r\n[/work/say][on]\r\n[admin] $ ");
}

TEST_F(Console, ACommandGetsOnlyTheThreeStandardDescriptors) {
  // One the test leaves open across exec, besides the console's own.
  int const open_one = ::dup(tty.slave);
  ASSERT_GE(open_one, 3);
  start();
  log_in();
  EXPECT_EQ(answer("run 'ls -m /proc/$$/fd'\r", "[admin] $ "),
            "run 'ls -m /proc/$$/fd'\r\n0, 1, 2\r\r\nrun: done\r\n[admin] $ ");
  ::close(open_one);
}

TEST_F(Console, ACommandRunningWhenTheConsoleClosesIsStopped) {
  int const threads = count_entries("/proc/self/task");
  int const fds = count_entries("/proc/self/fd");
  start();
  log_in();
  int const pid = sleeping_command();
  ASSERT_GT(pid, 0);
  std::size_t const mark = tty.screen.size();
  // Closing waits for the console's thread, which waits for the shell's,
  // which stops the command and reaps it.
  session.reset();
  EXPECT_EQ(kill(pid, 0), -1) << "the command outlived its session";
  EXPECT_EQ(tty.screen.wait_for(mark, "Finished\r\n"), "run: done\r\nFinished\r\n");
  auto const deadline = std::chrono::steady_clock::now() + 10s;
  while ((count_entries("/proc/self/fd") != fds || count_entries("/proc/self/task") != threads) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
}

TEST(ReadLine, TakesOneLineAtATime) {
  struct {
    std::string input;
    bool taken;
    std::string line;
    std::string rest;
  } const cases[] = {
      {"abc", false, "", "abc"},
      {"\0\0abc"s, false, "", "\0\0abc"s},
      {"abc\rdef", true, "abc", "def"},
      {"abc\r\ndef", true, "abc", "def"},
      {"abc\n\rdef", true, "abc", "def"},
      {"abc\r\rdef", true, "abc", "\rdef"},
      {"abc\n\ndef", true, "abc", "\ndef"},
      {"\0\0ab\0c\n"s, true, "ab\0c"s, ""},
      {"\r\n", true, "", ""},
      {"x\ny\r", true, "x", "y\r"},
  };
  for (auto const& c : cases) {
    std::string input = c.input;
    std::string line = "old";
    EXPECT_EQ(read_line(input, line), c.taken) << c.input;
    if (c.taken) {
      EXPECT_EQ(line, c.line) << c.input;
    }
    EXPECT_EQ(input, c.rest) << c.input;
  }
}

}  // namespace
