// passwd, kill, reboot and dir: passwd and reboot through a session copy
// driven key by key as the console drives it; the others run straight.
#include "zlb/command/system-commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/testing/temp-root.h"
#include "zlb/acl/acl-test-support.h"
#include "zlb/acl/check-password.h"
#include "zlb/acl/users.h"
#include "zlb/command/screen-test-support.h"
#include "zlb/command/shell.h"
#include "zlb/command/terminal-in.h"

using namespace zlb::command;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The tests install the password, reboot, dir and kill commands in a root shell and compare the
// exact text they write. Password and reboot dialogues need a session copy, which runs on a thread
// of its own: the test writes keys to its terminal, and the copy's output goes to a shared screen
// that the test waits on for a known tail. Kill and dir ask nothing, so their lines run directly
// on the root shell. Commands act on the user table and the reboot counter outside the fixture, so
// each fixture construction puts those back to known values.
constexpr unsigned GUEST = 200, ADMIN = 201;

zlb::acl::context account(unsigned uid) {
  // The accounts are set up first because the context is then filled from a uid that has to exist
  // among them.
  zlb::acl::testing::builtin_accounts();
  zlb::acl::context ctx;
  EXPECT_TRUE(zlb::acl::initialise_context(uid, ctx));
  return ctx;
}

// Whether the user's stored digest takes the password.
bool takes(char const* user, std::string password) {
  // check_password is given named strings of the caller's own, which is also why the password
  // arrives by value. The context it fills is thrown away; only the verdict counts.
  std::string service = "test", remote, name = user;
  zlb::acl::context ctx;
  return zlb::acl::check_password(service, remote, name, password, ctx, false) == zlb::acl::auth_accepted;
}

// The installer of every password: a context of group 202 changes anyone's.
void set(unsigned uid, std::string const& password) {
  zlb::acl::context installer = zlb::acl::testing::context_of(999, {202});
  ASSERT_TRUE(zlb::acl::set_password(uid, password, installer));
}

// Atomic because the command raises it on the session thread while the test thread reads it. It
// outlives each fixture, so the fixture's constructor sets it back to 0.
std::atomic<int> reboots{0};
void count_reboot() { ++reboots; }

// Holds the root shell with the commands installed and at most one session copy of it. A test
// calls start to log a user in, then dialogue for each exchange; the installed passwords are
// admin-pw and guest-pw at the start of each test.
class SystemCommands : public ::testing::Test {
 protected:
  SystemCommands() {
    zlb::acl::testing::builtin_accounts();
    {
      auto superuser = account(0);
      root.set_auth_context(superuser);
    }
    EXPECT_TRUE(insert_passwd(root, "/bin"));
    EXPECT_EQ(root.mknode("/debug", false), 1);
    EXPECT_TRUE(insert_dir(root, "/debug"));
    EXPECT_TRUE(insert_reboot(root, "/bin", &count_reboot));
    // The stream was built with a null buffer, which leaves it in a failed state. Giving it the
    // screen as buffer also clears that state, so this has to come before a session writes to it.
    out.rdbuf(&screen);
    set(ADMIN, "admin-pw");
    set(GUEST, "guest-pw");
    reboots.store(0);
  }
  ~SystemCommands() override {
    // The session thread has to be ended before its shell is deleted, and both before the members
    // go, because the copy uses the root shell's tree and lock, the terminal and the output
    // stream. Tests that never call start have nothing to end.
    if (sh != nullptr) {
      sh->terminate(*in);
      delete sh;
    }
  }

  // Logs a user in on a new session and returns at its first prompt. A second call in one test
  // ends the earlier session first, so the changes made to the accounts carry over to the next
  // user.
  void start(unsigned uid) {
    if (sh != nullptr) {
      sh->terminate(*in);
      delete sh;
    }
    // Each session has its terminal; the last one's has ended with it.
    in = std::make_unique<terminal::in>(512, "vt100");
    sh = new shell(root);
    // Output, login context and environment are set before execute, since that call starts the
    // thread that reads them. PS1 gives the "$ " that the tests wait for as the end of a command,
    // and PATH lets reboot, passwd and dir be typed without their directory.
    sh->redirect(out);
    auto ctx = account(uid);
    sh->set_auth_context(ctx);
    sh->environ_set("PS1", "$ ");
    sh->environ_set("PATH", "/bin:/debug");
    ASSERT_EQ(sh->execute(*in, 110, 4096), 1);
    screen.wait_for(0, "$ ");
  }
  void type(std::string const& keys) {
    for (char c : keys) {
      // Goes through unsigned char and one byte per write, as single key presses would arrive; a
      // write that does not take its byte stops the typing.
      auto const b = static_cast<unsigned char>(c);
      ASSERT_EQ(in->write(&b, 1), 1);
    }
  }
  // Types keys and returns what came on screen until it ends with tail.
  std::string dialogue(std::string const& keys, std::string const& tail) {
    // The mark is taken before the first key, because the session thread may echo at once. The
    // returned text therefore begins with the echo of the keys themselves, where Enter shows as a
    // newline.
    std::size_t const mark = screen.size();
    type(keys);
    return screen.wait_for(mark, tail);
  }

  // Declared before the shell that writes to it, so it is destroyed after that shell.
  std::ostringstream root_out;
  shell root{0, "/", root_out};
  zlb::command::testing::screen screen;
  std::ostream out{nullptr};
  std::unique_ptr<terminal::in> in;
  shell* sh = nullptr;
};

TEST_F(SystemCommands, PasswdChangesTheSessionsOwnPasswordAfterTheCurrentOne) {
  start(ADMIN);
  EXPECT_EQ(dialogue("passwd\r", "Enter current password: "),
            "passwd\nChanging password for admin.\nEnter current password: ");
  // The typed word is missing from the expected text: password entries are not echoed, and only
  // the newline of Enter shows.
  EXPECT_EQ(dialogue("wrong\r", "$ "), "\nerror: Password incorrect.\n$ ");

  // Each row carries its own Enter keys. The retyped part stays empty where the dialogue is
  // expected to end after the first entry: "abc" has 3 characters against a minimum of 4, and 17
  // characters exceed the maximum of 16 without any Enter.
  struct {
    std::string new_password;
    std::string retyped;
    std::string shown;
  } refused[] = {
      {"abc\r", "", "\nerror: Password too short.\n$ "},
      // The 17th character ends the entry at once.
      {std::string(17, 'p'), "", "\nerror: Invalid password.\n$ "},
      {"abcd\r", "abce\r", "\nRetype password: \nerror: Passwords don't match.\n$ "},
  };
  for (auto& r : refused) {
    dialogue("passwd\r", "Enter current password: ");
    dialogue("admin-pw\r", "Enter new password: ");
    EXPECT_EQ(dialogue(r.new_password + r.retyped, "$ "), r.shown) << r.new_password;
  }
  EXPECT_TRUE(takes("admin", "admin-pw")) << "a refused change keeps the password";

  // The two accepted passwords sit exactly on the limits, 4 and 16 characters.
  for (std::string accepted : {std::string("abcd"), std::string(16, 'q')}) {
    // The first round starts from admin-pw and the second from the abcd that the first round set,
    // so the current password is found by asking which one is still taken.
    std::string const current = takes("admin", "admin-pw") ? "admin-pw" : "abcd";
    dialogue("passwd\r", "Enter current password: ");
    dialogue(current + "\r", "Enter new password: ");
    dialogue(accepted + "\r", "Retype password: ");
    EXPECT_EQ(dialogue(accepted + "\r", "$ "), "\nPassword changed. Please remember to save your changes.\n$ ");
    EXPECT_TRUE(takes("admin", accepted));
    EXPECT_FALSE(takes("admin", current));
  }
}

TEST_F(SystemCommands, PasswdForAnotherUserDependsOnTheRightToChangeIt) {
  start(ADMIN);
  // Not the session's own: no current password is asked.
  EXPECT_EQ(dialogue("passwd guest\r", "Enter new password: "), "passwd guest\nChanging password for guest.\nEnter new password: ");
  dialogue("visitor\r", "Retype password: ");
  EXPECT_EQ(dialogue("visitor\r", "$ "), "\nPassword changed. Please remember to save your changes.\n$ ");
  EXPECT_TRUE(takes("guest", "visitor"));

  // A guest may change nobody's, its own included.
  start(GUEST);
  // The dialogue runs to its end for a guest too. The right to change is judged only when the new
  // password is stored, so the refusal comes after the retyped entry.
  dialogue("passwd admin\r", "Enter new password: ");
  dialogue("takeover\r", "Retype password: ");
  EXPECT_EQ(dialogue("takeover\r", "$ "), "\nerror: Password change failed.\n$ ");
  EXPECT_TRUE(takes("admin", "admin-pw"));
  dialogue("passwd\r", "Enter current password: ");
  // The guest's current password is visitor since the admin's change above; guest-pw would stop
  // the dialogue at "Password incorrect" and never reach the refusal under test.
  dialogue("visitor\r", "Enter new password: ");
  dialogue("another\r", "Retype password: ");
  EXPECT_EQ(dialogue("another\r", "$ "), "\nerror: Password change failed.\n$ ");
}

TEST_F(SystemCommands, PasswdLocksOnlyAnotherAccountAndOnlyWhenConfirmed) {
  start(ADMIN);
  // A bare "-l" leaves the session's own name in place and so meets the refusal to lock oneself,
  // while "-lx" is looked up as a user name.
  struct {
    const char* line;
    const char* shown;
  } refused[] = {
      {"passwd nobody\r", "passwd nobody\nerror: unknown user.\n$ "},
      {"passwd -l\r", "passwd -l\nCannot lock your self\n$ "},
      {"passwd -l nobody\r", "passwd -l nobody\nerror: unknown user.\n$ "},
      // Only "-l" itself is the option.
      {"passwd -lx\r", "passwd -lx\nerror: unknown user.\n$ "},
  };
  for (auto& r : refused) EXPECT_EQ(dialogue(r.line, "$ "), r.shown) << r.line;

  // Enter takes the answer the question shows: no. The line shows only
  // the key typed.
  EXPECT_EQ(dialogue("passwd -l guest\r", "(y/N)?\n"), "passwd -l guest\nconfirm locking account guest? (y/N)?\n");
  EXPECT_EQ(dialogue("\r", "$ "), "\nLocking guest aborted.\n$ ");
  EXPECT_TRUE(takes("guest", "guest-pw"));
  dialogue("passwd -l guest\r", "(y/N)?\n");
  EXPECT_EQ(dialogue("y\r", "$ "), "y\nUser guest locked. Please remember to save your changes.\n$ ");
  EXPECT_FALSE(takes("guest", "guest-pw"));
}

TEST_F(SystemCommands, RebootAsksUnlessForcedAndThenCallsItsAction) {
  start(ADMIN);
  // The command's pause is measured on this clock rather than on the host's. It is a local object,
  // so it is taken out again before the test ends.
  zt::platform::simulated_clock quick(true);
  zt::platform::use_clock(&quick);
  EXPECT_EQ(dialogue("reboot -x\r", "$ "), "reboot -x\nerror: unknown option.\n$ ");
  // Every argument is checked, so a valid -f does not excuse the word after it.
  EXPECT_EQ(dialogue("reboot -f now\r", "$ "), "reboot -f now\nerror: unknown option.\n$ ");
  EXPECT_EQ(dialogue("reboot\r", "(y/N) ? "), "reboot\nAre you sure you want to REBOOT (y/N) ? ");
  EXPECT_EQ(dialogue("\r", "$ "), "\nReboot not performed.\n$ ");
  EXPECT_EQ(reboots.load(), 0);

  auto const before = quick.monotonic();
  // Only the first two characters of an option count.
  EXPECT_EQ(dialogue("reboot -fx\r", "$ "), "reboot -fx\nRebooting, please wait .......$ ");
  EXPECT_EQ(reboots.load(), 1);
  EXPECT_GE(quick.monotonic() - before, 2s) << "the pause before the restart";
  dialogue("reboot\r", "(y/N) ? ");
  EXPECT_EQ(dialogue("y\r", "$ "), "y\nRebooting, please wait .......$ ");
  EXPECT_EQ(reboots.load(), 2);
  // What is on the line is what is taken: y, then n over it.
  dialogue("reboot\r", "(y/N) ? ");
  EXPECT_EQ(dialogue("yn\r", "$ "), "y\bn\nReboot not performed.\n$ ");
  EXPECT_EQ(reboots.load(), 2);
  zt::platform::use_clock(nullptr);
}

TEST_F(SystemCommands, QuestionsWithoutAnAnswerTakeNo) {
  start(ADMIN);
  // This clock moves only when the test advances it, so the questions time out at a moment the
  // test chooses.
  zt::platform::simulated_clock clock(false);
  zt::platform::use_clock(&clock);
  struct {
    const char* line;
    const char* asked;
    const char* shown;
  } cases[] = {
      {"reboot\r", "(y/N) ? ", "\nNo response. Reboot not performed.\n$ "},
      {"passwd -l guest\r", "(y/N)?\n", "\nNo response.Locking guest aborted.\n$ "},
  };
  for (auto& c : cases) {
    dialogue(c.line, c.asked);
    std::size_t const mark = screen.size();
    // The question's 15 s, once it waits for its key.
    for (int i = 0; i < 100 && screen.text().size() == mark; ++i) {
      clock.advance(1s);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(screen.wait_for(mark, "$ "), c.shown) << c.line;
  }
  zt::platform::use_clock(nullptr);
  EXPECT_EQ(reboots.load(), 0);
  EXPECT_TRUE(takes("guest", "guest-pw"));
}

// Runs inside the child process of the exit test below. The pid -1 makes the command end the
// process with status 5, so a return from this function counts as a failure there.
void kill_self() {
  std::ostringstream o;
  shell self{0, "/", o};
  zlb::acl::context superuser = account(0);
  self.set_auth_context(superuser);
  insert_cexit(self, "/bin", -1);
  self.execute("kill", true);
}

TEST(KillCommand, EndsTheGivenProcessOrThisProgram) {
  // The child only waits for a signal, which gives the command a real process to end. Reaping it
  // with waitpid afterwards yields the status that tells death by SIGTERM from an ordinary exit.
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  std::ostringstream out;
  shell root{0, "/", out};
  {
      auto superuser = account(0);
      root.set_auth_context(superuser);
    }
  ASSERT_TRUE(insert_cexit(root, "/bin", child));
  root.execute("kill", true);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  EXPECT_EXIT(kill_self(), ::testing::ExitedWithCode(5), "");
}

// Runs dir on the root shell against a temporary unit root holding two files and an empty
// directory, so no session or terminal is involved.
class DirCommand : public ::testing::Test {
 protected:
  DirCommand() {
    {
      auto superuser = account(0);
      root.set_auth_context(superuser);
    }
    EXPECT_TRUE(insert_dir(root, "/bin"));
    // Three times 236 bytes make the 708 that the listing test looks for.
    unit.write("/etc/config/qnv.0", std::string(236 * 3, 'r'));
    unit.write("/etc/config/hosts", "127.0.0.1 localhost\n");
    fs::create_directories(unit("/var/empty"));
  }
  std::string run(std::string const& line) {
    // Emptied before each run, so the returned text belongs to this line alone.
    out.str("");
    root.execute(line.c_str(), true);
    return out.str();
  }
  // The lines of a listing, sorted: the system gives the entries in its order.
  static std::vector<std::string> sorted_lines(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::string entry(std::string const& name, std::size_t width, std::string const& unit_dir) {
    std::ostringstream l;
    l << std::left << std::setw(static_cast<int>(width)) << name << std::right << std::setw(10)
      << fs::file_size(unit(unit_dir + "/" + name));
    return l.str();
  }
  std::string dir_entry(std::string const& name, std::size_t width, std::string const& unit_dir) {
    // Directories need stat here, since fs::file_size reports an error for them. Their sizes
    // depend on the host's file system and so are read, not written down.
    struct stat st;
    ::stat((unit(unit_dir) + "/" + name).c_str(), &st);
    std::ostringstream l;
    l << std::left << std::setw(static_cast<int>(width)) << name << std::right << std::setw(10) << st.st_size;
    return l.str();
  }

  zt::platform::testing::temp_root unit;
  std::ostringstream out;
  shell root{0, "/", out};
};

TEST_F(DirCommand, ListsEveryEntryWithItsSize) {
  std::string const text = run("dir /etc/config");
  // The four entries are the two files plus "." and "..". The longest name has 5 characters, which
  // gives the name column of 6 used below.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "/etc/config: total 4\n");
  std::vector<std::string> want = {dir_entry(".", 6, "/etc/config"), dir_entry("..", 6, "/etc/config"),
                                   entry("qnv.0", 6, "/etc/config"), entry("hosts", 6, "/etc/config")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted_lines(text.substr(text.find('\n') + 1)), want);
  // One space pads qnv.0 to 6 columns and seven more bring 708 to 10, hence eight spaces in
  // between.
  EXPECT_NE(text.find("qnv.0        708\n"), std::string::npos) << text;

  std::string const empty = run("dir /var/empty");
  EXPECT_EQ(empty.substr(0, empty.find('\n') + 1), "/var/empty: total 2\n");
}

TEST_F(DirCommand, StaysInsideTheUnitRoot) {
  EXPECT_EQ(run("dir"), "error: need to supply a path.\n");
  EXPECT_EQ(run("dir /none"), "error: cannot read: /none\n");
  EXPECT_EQ(run("dir /etc/config/hosts"), "error: cannot read: /etc/config/hosts\n");
  // ".." never climbs above the root of the unit.
  EXPECT_EQ(sorted_lines(run("dir /../../..")).size(), sorted_lines(run("dir /")).size());
  // A relative path is read from the unit root, so this one names /etc.
  EXPECT_NE(run("dir ../../etc").find("config"), std::string::npos);
  // A link that leads out of the root is not followed, nor is its size shown.
  fs::create_symlink("/etc", unit("/outside"));
  fs::create_symlink("/etc/hostname", unit("/etc/config/name"));
  EXPECT_EQ(run("dir /outside"), "error: cannot read: /outside\n");
  // The name is padded to 6 columns and three spaces precede the dashes, which makes five in all.
  EXPECT_NE(run("dir /etc/config").find("name     ------\n"), std::string::npos) << run("dir /etc/config");
}

}  // namespace
