// A session copy of the shell driven byte by byte through its terminal
// input, as the console and telnet sessions drive it, checking exactly what
// the user sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>

#include "platform/clock.h"
#include "zlb/acl/acl-test-support.h"
#include "zlb/acl/users.h"
#include "zlb/command/dialogues.h"
#include "zlb/command/item-handler.h"
#include "zlb/command/screen-test-support.h"
#include "zlb/command/shell-test-support.h"
#include "zlb/command/shell.h"
#include "zlb/command/terminal-in.h"

using namespace zlb::command;
using namespace std::chrono_literals;
using zlb::command::testing::echo_args;

namespace {

// The login context of a built-in account, as the console makes it.
zlb::acl::context account(unsigned uid) {
  zlb::acl::testing::builtin_accounts();
  zlb::acl::context ctx;
  EXPECT_TRUE(zlb::acl::initialise_context(uid, ctx));
  return ctx;
}

// Commands of the kind components add: they check their arguments and
// answer with "usage: " and "error: " lines.
class greeter {
 public:
  void greet(std::ostream& out, shell&, int argc, char** argv) {
    if (argc != 2) {
      out << "usage: greet name" << std::endl;
      return;
    }
    if (std::string(argv[1]) == "nobody") {
      out << "error: nobody to greet" << std::endl;
      return;
    }
    out << "hello, " << argv[1] << std::endl;
  }
  // The dialogues. Before asking, each marks the terminal input interrupted
  // (forgotten by the next wait): the mark is cleared when the question's
  // read starts to wait, which tells the test its time-out is running.
  void arm() {
    input->interrupt();
    ++asked;
  }
  void yes_no(std::ostream& out, shell& sh, int argc, char**) {
    bool value = argc > 1;
    arm();
    bool const answered = user_yes_no(out, sh, YES_NO_TIMEOUT, value);
    out << "answered " << answered << " value " << value << std::endl;
  }
  void number(std::ostream& out, shell& sh, int, char**) {
    int value = 0;
    arm();
    bool const answered = user_number(out, sh, YES_NO_TIMEOUT, value, 0, 255);
    out << "answered " << answered << " value " << value << std::endl;
  }
  void secret(std::ostream& out, shell& sh, int, char**) {
    std::string value;
    arm();
    bool const answered = user_string(out, sh, STRING_TIMEOUT, value, false, 16);
    out << "answered " << answered << " value " << value << std::endl;
  }
  void name(std::ostream& out, shell& sh, int, char**) {
    std::string value;
    arm();
    bool const answered = user_string(out, sh, STRING_TIMEOUT, value, true, 16);
    out << "answered " << answered << " value " << value << std::endl;
  }
  terminal::in* input = nullptr;
  std::atomic<int> asked{0};
  void raise(std::ostream&, shell&, int, char**) { throw std::string("out of order"); }
  void quit(std::ostream&, shell&, int argc, char**) { throw shell_exit{argc}; }
};

class Session : public ::testing::Test {
 protected:
  Session() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    host = name;
    auto superuser = account(0);
    root.set_auth_context(superuser);
    EXPECT_EQ(root.mknode("/debug", false), 1);
    EXPECT_EQ(root.set_node_acl("/debug", &zlb::acl::testing::builtin_accounts().root_only_acl), 1);
    EXPECT_EQ(root.mknode("/work", false), 1);
    EXPECT_EQ(root.insert(probe, "/debug"), 1);
    EXPECT_EQ(root.insert(debug_both, "/debug"), 1);
    EXPECT_EQ(root.insert(work_both, "/work"), 1);
    for (auto* c : {&greet, &yes_no, &number, &secret, &name_cmd, &cmd_raise, &cmd_quit})
      EXPECT_EQ(root.insert(*c, "/work"), 1);
    out.rdbuf(&screen);
    g.input = &in;
  }
  ~Session() override {
    if (sh != nullptr) {
      sh->terminate(in);
      delete sh;
    }
    node* n = nullptr;
    if (root.find(n, "/debug")) {
      n->erase(probe);
      n->erase(debug_both);
    }
    if (root.find(n, "/work")) n->erase(work_both);
    if (root.find(n, "/work"))
      for (auto* c : {&greet, &yes_no, &number, &secret, &name_cmd, &cmd_raise, &cmd_quit}) n->erase(*c);
  }

  void start(zlb::acl::context ctx) {
    sh = new shell(root);
    sh->redirect(out);
    sh->set_auth_context(ctx);
    sh->environ_set("PS1", "[\\u@\\h \\W] $ ");
    sh->environ_set("PATH", ".:/bin:/net:/debug:/work");
    ASSERT_EQ(sh->execute(in, 110, 4096), 1);
    EXPECT_EQ(sh->execute(in, 110, 4096), 0) << "one session per shell";
  }

  void type(std::string const& keys) {
    for (char c : keys) {
      auto const b = static_cast<unsigned char>(c);
      ASSERT_EQ(in.write(&b, 1), 1);
    }
  }

  std::string prompt(std::string const& user, std::string const& dir) {
    return "[" + user + "@" + host + " " + dir + "] $ ";
  }

  // Types one line and returns all it brought on screen, up to the next prompt.
  std::string line(std::string const& keys, std::string const& next_prompt) {
    std::size_t const mark = screen.size();
    type(keys + "\r");
    return screen.wait_for(mark, next_prompt);
  }

  // Waits until the n-th question reads with its time-out running.
  void wait_asking(int n) {
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while ((g.asked.load() < n || in.state() != 0) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_TRUE(g.asked.load() >= n && in.state() == 0) << "the question never waited";
  }

  // Waits for the session thread to stop reading, and returns the rest.
  std::string until_ended(std::size_t mark) {
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (!in.terminated() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(in.terminated()) << "the session did not end";
    sh->terminate(in);
    return screen.text().substr(mark);
  }

  std::string host;
  std::ostringstream root_out;
  shell root{0, "/", root_out};
  greeter g;
  item_handler<greeter> greet{"greet", g, &greeter::greet, nullptr};
    item_handler<greeter> yes_no{"yesno", g, &greeter::yes_no, nullptr};
  item_handler<greeter> number{"number", g, &greeter::number, nullptr};
  item_handler<greeter> secret{"secret", g, &greeter::secret, nullptr};
  item_handler<greeter> name_cmd{"name", g, &greeter::name, nullptr};
  item_handler<greeter> cmd_raise{"raise", g, &greeter::raise, nullptr};
  item_handler<greeter> cmd_quit{"quit", g, &greeter::quit, nullptr};
  echo_args probe{"probe"};
  echo_args debug_both{"both"};
  echo_args work_both{"both"};
  zlb::command::testing::screen screen;
  std::ostream out{nullptr};
  terminal::in in{512, "vt100"};
  shell* sh = nullptr;
};

TEST_F(Session, GuestSessionThroughTheTerminal) {
  start(account(200));
  std::string const home = prompt("Guest", "/");
  EXPECT_EQ(screen.wait_for(0, home), home);

  // Output of commands, their usage and error lines, and the prompt after each.
  EXPECT_EQ(line("greet world", home), "greet world\nhello, world\n" + home);
  EXPECT_EQ(line("greet", home), "greet\nusage: greet name\n" + home);
  EXPECT_EQ(line("greet nobody", home), "greet nobody\nerror: nobody to greet\n" + home);
  // Found in /debug before /work along PATH, and the guest may not run it there.
  EXPECT_EQ(line("both", home), "both\nkrv: both: Permission denied\n" + home);
  EXPECT_EQ(line("/work/both", home), "/work/both\n[/work/both]\n" + home);
  EXPECT_EQ(line("probe", home), "probe\nkrv: probe: Permission denied\n" + home);
  EXPECT_EQ(line("/debug/probe", home), "/debug/probe\nkrv: probe: Permission denied\n" + home);
  EXPECT_EQ(line("nosuch", home), "nosuch\nkrv: nosuch: No such command\n" + home);
  EXPECT_EQ(line("", home), "\n" + home);

  // Quotes, escapes and backspace (DEL) as typed.
  EXPECT_EQ(line("greet \"two words\"", home), "greet \"two words\"\nhello, two words\n" + home);
  EXPECT_EQ(line("greet \"open", home), "greet \"open\nhello, open\n" + home);
  EXPECT_EQ(line("greet a\\nb", home), "greet a\\nb\nhello, a\nb\n" + home);
  EXPECT_EQ(line("no\\rpe", home), "no\\rpe\nkrv: no\rpe: No such command\n" + home);
  EXPECT_EQ(line("greex\x7ft me", home), "greex\b \bt me\nhello, me\n" + home);
  // Escape sequences of keys are taken out of the text (F1 does nothing).
  EXPECT_EQ(line("greet \x1bOPyou", home), "greet you\nhello, you\n" + home);

  // A line longer than the buffer keeps its first 255 characters.
  std::string const longer(300, 'x');
  EXPECT_EQ(line(longer, home), std::string(255, 'x') + "\nkrv: " + std::string(255, 'x') + ": No such command\n" + home);

  // The built-ins.
  EXPECT_EQ(line("pwd", home), "pwd\n/\n" + home);
  std::string const bin = prompt("Guest", "/bin");
  EXPECT_EQ(line("cd bin", bin), "cd bin\n" + bin);
  // PATH begins with ".": the built-ins are now found as "./" and their name.
  EXPECT_EQ(line("ls /work/greet", bin), "ls /work/greet\nc greet\n" + bin);
  EXPECT_EQ(line("ls /debug", bin), "ls /debug\n./ls: /debug: Permission denied\n" + bin);
  EXPECT_EQ(line("ls", bin), "ls\ntotal 9\nc cd\nc exit\nc export\nc groups\nc h\nc ls\nc pwd\nc unset\nc whoami\n" + bin);
  EXPECT_EQ(line("cd /debug", bin), "cd /debug\n./cd: /debug: Permission denied\n" + bin);
  EXPECT_EQ(line("cd", home), "cd\n" + home);
  EXPECT_EQ(line("export GREETING=hi", home), "export GREETING=hi\n" + home);
  std::string ppid = sh->environ_get("PPID");
  EXPECT_EQ(line("export", home), "export\nCWD=/\nGREETING=hi\nHOME=/\nPATH=.:/bin:/net:/debug:/work\nPPID=" + ppid +
                                      "\nPS1=[\\u@\\h \\W] $ \nSHELL=krv\nUSER=Guest\n" + home);
  EXPECT_EQ(line("unset GREETING", home), "unset GREETING\n" + home);
  EXPECT_FALSE(sh->environ_isset("GREETING"));
  EXPECT_EQ(line("whoami", home), "whoami\nGuest\n" + home);
  EXPECT_EQ(line("groups", home), "groups\nguest \n" + home);

  // exit ends the session without a word, and no prompt follows.
  std::size_t const mark = screen.size();
  type("exit now\r");
  EXPECT_EQ(until_ended(mark), "exit now\n");
}

TEST_F(Session, AdministratorReachesDebugAndPromptShowsTheDirectory) {
  start(account(0));
  std::string const home = prompt("Superuser", "/");
  screen.wait_for(0, home);
  EXPECT_EQ(line("both", home), "both\n[/debug/both]\n" + home);
  EXPECT_EQ(line("probe a", home), "probe a\n[/debug/probe][a]\n" + home);
  std::string const debug = prompt("Superuser", "/debug");
  EXPECT_EQ(line("cd /debug", debug), "cd /debug\n" + debug);
  EXPECT_EQ(line("probe", debug), "probe\n[./probe]\n" + debug);
  EXPECT_EQ(line("ls", debug), "ls\ntotal 2\nc both\nc probe\n" + debug);
}

TEST_F(Session, CommandExceptionsEndTheSessionWithTheirMessage) {
  struct {
    char const* line;
    char const* shown;
  } const cases[] = {
      {"raise", "raise\nkrv: terminating: out of order\n"},
      {"quit 1 2", "quit 1 2\nkrv: terminating: code: 3\n"},
  };
  for (auto const& c : cases) {
    // Each session has a terminal input of its own.
    terminal::in fresh(512, "vt100");
    sh = new shell(root);
    sh->redirect(out);
    auto ctx = account(200);
    sh->set_auth_context(ctx);
    sh->environ_set("PS1", "[\\u@\\h \\W] $ ");
    sh->environ_set("PATH", "/bin:/work");
    ASSERT_EQ(sh->execute(fresh, 110, 4096), 1);
    std::string const home = prompt("Guest", "/");
    screen.wait_for(screen.size(), home);
    std::size_t const from = screen.size();
    for (char k : std::string(c.line) + "\r") {
      auto const b = static_cast<unsigned char>(k);
      fresh.write(&b, 1);
    }
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (!fresh.terminated() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    sh->terminate(fresh);
    EXPECT_EQ(screen.text().substr(from), c.shown);
    delete sh;
    sh = nullptr;
  }
}

TEST_F(Session, CtrlDEndsTheSession) {
  start(account(200));
  std::string const home = prompt("Guest", "/");
  screen.wait_for(0, home);
  std::size_t const mark = screen.size();
  type("pw");
  screen.wait_for(mark, "pw");
  type("\x04");
  EXPECT_EQ(until_ended(mark), "pw");
}

TEST_F(Session, TerminatingTheInputEndsTheSessionQuietly) {
  start(account(200));
  std::string const home = prompt("Guest", "/");
  screen.wait_for(0, home);
  std::size_t const mark = screen.size();
  sh->terminate(in);
  EXPECT_EQ(screen.text().substr(mark), "");
  EXPECT_TRUE(sh->terminated());
}

// Ends a running session, by terminate or by the shell's destructor, under a
// stopped test clock: nothing that waits on it ever wakes.
void end_on_a_stopped_clock(shell*& sh, terminal::in& in, bool by_destructor) {
  zt::platform::simulated_clock stopped(false);
  zt::platform::use_clock(&stopped);
  auto ended = std::async(std::launch::async, [&] {
    if (by_destructor) {
      delete sh;
      sh = nullptr;
    } else {
      sh->terminate(in);
    }
  });
  bool const done = ended.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(done) << (by_destructor ? "~shell" : "terminate") << " waited on the clock";
  // Let a wait that hangs on the clock go, so that the test can end.
  for (int i = 0; !done && i < 100 && ended.wait_for(10ms) != std::future_status::ready; ++i) stopped.advance(1s);
  ended.get();
  zt::platform::use_clock(nullptr);
}

TEST_F(Session, TerminateNeedsNoTicksOfTheClock) {
  start(account(200));
  screen.wait_for(0, prompt("Guest", "/"));
  end_on_a_stopped_clock(sh, in, false);
  EXPECT_TRUE(sh->terminated());
}

TEST_F(Session, TheShellsDestructorNeedsNoTicksOfTheClock) {
  start(account(200));
  screen.wait_for(0, prompt("Guest", "/"));
  end_on_a_stopped_clock(sh, in, true);
  EXPECT_EQ(sh, nullptr);
}

TEST_F(Session, DialoguesTakeTheirKeys) {
  start(account(200));
  std::string const home = prompt("Guest", "/");
  screen.wait_for(0, home);

  // The line shows only the keys typed, the last over the one before;
  // Enter alone takes the pre-set answer.
  int asked = 0;
  std::size_t mark = screen.size();
  type("yesno y\r");
  wait_asking(++asked);
  type("nqN\r");
  EXPECT_EQ(screen.wait_for(mark, home), "yesno y\nn\a\bN\nanswered 1 value 0\n" + home);
  mark = screen.size();
  type("yesno\r");
  wait_asking(++asked);
  type("y\r");
  EXPECT_EQ(screen.wait_for(mark, home), "yesno\ny\nanswered 1 value 1\n" + home);
  for (char const* line : {"yesno y", "yesno"}) {
    mark = screen.size();
    type(std::string(line) + "\r");
    wait_asking(++asked);
    type("\r");
    EXPECT_EQ(screen.wait_for(mark, home),
              std::string(line) + "\n\nanswered 1 value " + (line[5] ? "1" : "0") + "\n" + home);
  }

  mark = screen.size();
  type("number\r");
  screen.wait_for(mark, "number\n0");
  type("2555\bx\r");
  EXPECT_EQ(screen.wait_for(mark, home),
            "number\n0\b2\b25\b\b255\a\b\b\b25\a[78]\nanswered 1 value 25\n" + home);

  mark = screen.size();
  type("name\r");
  screen.wait_for(mark, "name\n");
  type("bob\bb\x01\n");
  EXPECT_EQ(screen.wait_for(mark, home), "name\nbob\bb\nanswered 1 value bob\n" + home);

  // Without echo nothing is shown, and backspace does not shorten the answer.
  mark = screen.size();
  type("secret\r");
  screen.wait_for(mark, "secret\n");
  type("pass\bword\r");
  EXPECT_EQ(screen.wait_for(mark, home), "secret\n\nanswered 1 value password\n" + home);

  // The 17th character of an answer of at most 16 ends the question at once.
  mark = screen.size();
  type("secret\r");
  screen.wait_for(mark, "secret\n");
  type(std::string(17, 'k'));
  EXPECT_EQ(screen.wait_for(mark, home), "secret\nanswered 0 value " + std::string(17, 'k') + "\n" + home);
}

TEST_F(Session, QuestionsTimeOutOnTheClock) {
  start(account(200));
  std::string const home = prompt("Guest", "/");
  screen.wait_for(0, home);
  zt::platform::simulated_clock clock(false);
  zt::platform::use_clock(&clock);

  struct {
    char const* line;
    std::chrono::seconds limit;
    char const* shown;
  } const cases[] = {
      {"yesno", 15s, "yesno\n\nanswered 0 value 0\n"},
      {"yesno y", 15s, "yesno y\n\nanswered 0 value 1\n"},
      {"number", 15s, "number\n0\nanswered 0 value 0\n"},
      {"name", 30s, "name\n\nanswered 0 value \n"},
  };
  int n = 0;
  for (auto const& c : cases) {
    std::size_t const mark = screen.size();
    type(std::string(c.line) + "\r");
    wait_asking(++n);
    clock.advance(c.limit - 1s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(screen.text().find("answered", mark), std::string::npos) << c.line << ": gave up early";
    clock.advance(1s);
    EXPECT_EQ(screen.wait_for(mark, home), c.shown + home) << c.line;
  }

  // The time-out is per key: each key starts it again.
  std::size_t const mark = screen.size();
  type("name\r");
  wait_asking(++n);
  clock.advance(29s);
  type("a");
  screen.wait_for(mark, "name\na");
  // Had the limit run from the first key, it would have passed by now; an
  // advance that comes before the next wait begins only adds to the margin.
  clock.advance(29s);
  std::this_thread::sleep_for(20ms);
  type("\r");
  EXPECT_EQ(screen.wait_for(mark, home), "name\na\nanswered 1 value a\n" + home);
  zt::platform::use_clock(nullptr);
}

}  // namespace
