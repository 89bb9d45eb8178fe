// Command lines run straight through a shell: words, quoting and escapes,
// PATH resolution, permissions, messages and the prompt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "zlb/command/shell-test-support.h"
#include "zlb/command/shell.h"

using namespace zlb::command;
using zlb::command::testing::echo_args;
using zlb::command::testing::fill;
using zlb::command::testing::login;

namespace {

// Feeds command lines to a shell copied from a root shell and compares the text they write. Both
// shells share one tree and one output stream, but variables and login context belong to each, so
// tests build directories through root and set PATH, CWD or PS1 on sh. An echo command in /bin
// makes the split words visible. Commands local to a test are erased from the tree before they go
// out of scope, since the tree keeps pointers to them.
class ShellExecute : public ::testing::Test {
 protected:
  // The copy inherits the prompt "$ " from the root shell; left in place, it would end the output
  // of each line run without quiet.
  ShellExecute() {
    root.insert(args, "/bin");
    sh.environ_set("PS1", "");
  }
  ~ShellExecute() override {
    // args is declared after root and so destroyed before it; /bin has to let go of it while both
    // still exist.
    node* bin = nullptr;
    if (root.find(bin, "/bin")) bin->erase(args);
  }

  // What one line writes, from a clean output.
  std::string run(std::string const& line, bool quiet = false) {
    out.str("");
    sh.execute(line.c_str(), quiet);
    return out.str();
  }

  std::ostringstream out;
  shell root{0, "/", out};
  echo_args args{"args"};
  shell sh{root};
};

struct split_case {
  char const* line;
  char const* words;
};

TEST_F(ShellExecute, SplitsWordsWithQuotesAndEscapes) {
  split_case const cases[] = {
      {"args a  b", "[/bin/args][a][b]"},
      {"   args   a   ", "[/bin/args][a]"},
      {"args \"a b\"", "[/bin/args][a b]"},
      {"args x\"a b\"y", "[/bin/args][xa by]"},
      {"args \"\" z", "[/bin/args][][z]"},
      {"args a\\ b", "[/bin/args][a b]"},
      {"args \"a\\nb\"", "[/bin/args][a\nb]"},
      {"args a\\rb", "[/bin/args][a\rb]"},
      {"args 'a\\nb'", "[/bin/args][a\\nb]"},
      {"args \"q\\\"q\"", "[/bin/args][q\"q]"},
      {"args $HOME", "[/bin/args][HOME]"},
      {"args $", "[/bin/args][]"},
      {"args \"$x\"", "[/bin/args][x]"},
      {"args '$x'", "[/bin/args][$x]"},
      {"args \\$x", "[/bin/args][$x]"},
      {"args 'it''s'", "[/bin/args][its]"},
      {"args \"unclosed quote", "[/bin/args][unclosed quote]"},
      {"args 'unclosed", "[/bin/args][unclosed]"},
      {"args trailing\\", "[/bin/args][trailing]"},
      {"args\ta\tb", "[/bin/args][a][b]"},
  };
  for (auto const& c : cases) EXPECT_EQ(run(c.line), std::string(c.words) + "\n") << c.line;
}

// The line has 300 characters: 5 for the command and its space, 295 of x. Splitting stops at index
// 255, which leaves 250 x, and the message is written before the command runs.
TEST_F(ShellExecute, OverLongLinesAreCutAt255Characters) {
  std::string line = "args ";
  line += std::string(300 - line.size(), 'x');
  std::string const out_text = run(line);
  EXPECT_EQ(out_text, "krv: truncating the command to 255characters\n[/bin/args][" + std::string(250, 'x') + "]\n");

  // At exactly 255 characters the loop meets the terminating zero before its length check, so no
  // message appears.
  std::string exact = "args " + std::string(250, 'y');
  ASSERT_EQ(exact.size(), 255u);
  EXPECT_EQ(run(exact), "[/bin/args][" + std::string(250, 'y') + "]\n");

  // The message is written also when quiet.
  EXPECT_EQ(run(line, true).substr(0, 45), "krv: truncating the command to 255characters\n");
}

// The command counts as a word: args and w1 to w19 fill the 20 places, the message comes when w20
// begins, and the words kept still run.
TEST_F(ShellExecute, WordsPastTwentyAreDropped) {
  std::string line = "args";
  std::string expected = "krv: truncating the number of arguements to 20\n[/bin/args]";
  for (int i = 1; i < 25; ++i) {
    line += " w" + std::to_string(i);
    if (i < 20) expected += "[w" + std::to_string(i) + "]";
  }
  EXPECT_EQ(run(line), expected + "\n");
}

TEST_F(ShellExecute, LinesOfManyTinyWordsStayInsideTheBuffers) {
  // Every word needs its terminating zero; quotes and escapes take input
  // characters without output. None of these may write past 256 bytes.
  std::string const lines[] = {
      "args" + std::string(251, ' ') + "a",
      "args " + std::string(125, 'a') + std::string(125, ' '),
      "args" + [] { std::string s; for (int i = 0; i < 19; ++i) s += " \"\""; return s; }() + std::string(200, 'z'),
      std::string(255, 'a'),
      "args " + std::string(300, '\\'),
  };
  for (auto const& l : lines) {
    std::string const text = run(l);
    EXPECT_FALSE(text.empty());
  }
}

TEST_F(ShellExecute, UnknownCommandsAndEmptyLines) {
  EXPECT_EQ(run(""), "");
  EXPECT_EQ(run("   "), "");
  EXPECT_EQ(run("nosuch a b"), "krv: nosuch: No such command\n");
  // The slash before the name is overwritten with a zero and the first argument moved behind it,
  // so the message shows only args.
  EXPECT_EQ(run("/nosuch/args"), "krv: args: No such command\n");
  EXPECT_EQ(run("/args"), "krv: /args: No such command\n") << "only slash first: searched along PATH as it stands";
  EXPECT_EQ(run("\"no such\""), "krv: no such: No such command\n");
  EXPECT_EQ(run("no\\nline"), "krv: no\nline: No such command\n");
  sh.environ_set("SHELL", "other");
  EXPECT_EQ(run("nosuch"), "other: nosuch: No such command\n");
  EXPECT_EQ(run("nosuch", true), "");
}

TEST_F(ShellExecute, PathDecidesWhereTheCommandIsFound) {
  ASSERT_EQ(root.mknode("/debug", false), 1);
  ASSERT_EQ(root.mknode("/work", false), 1);
  echo_args local("args"), debug_only("probe");
  ASSERT_EQ(root.insert(local, "/work"), 1);
  ASSERT_EQ(root.insert(debug_only, "/debug"), 1);
  // Elements are tried from left to right, and /net, which does not exist, is passed over. The
  // element . is resolved against CWD, so in /work it finds local before /bin is reached.
  sh.environ_set("PATH", ".:/bin:/net:/debug");
  sh.environ_set("CWD", "/work");
  EXPECT_EQ(run("args 1"), "[./args][1]\n");
  EXPECT_EQ(local.calls, 1);
  EXPECT_EQ(run("/bin/args 2"), "[/bin/args][2]\n");
  EXPECT_EQ(run("probe"), "[/debug/probe]\n");
  EXPECT_EQ(run("../debug/probe"), "[../debug/probe]\n");
  sh.environ_set("CWD", "/");
  EXPECT_EQ(run("args 3"), "[/bin/args][3]\n");
  // Empty elements are skipped; they do not stand for the current directory.
  sh.environ_set("PATH", "::/debug:");
  EXPECT_EQ(run("probe"), "[/debug/probe]\n");
  sh.environ_set("PATH", "");
  EXPECT_EQ(run("args"), "krv: args: No such command\n");
  sh.environ_unset("PATH");
  EXPECT_EQ(run("args"), "krv: args: No such command\n");
  node* n = nullptr;
  root.find(n, "/work");
  n->erase(local);
  root.find(n, "/debug");
  n->erase(debug_only);
}

TEST_F(ShellExecute, CommandsNeedExecuteOnTheirDirectoryAndThemselves) {
  // Rights are granted per group: 7 includes execute and 4 does not, so group 200 may not run
  // guarded.
  zlb::acl::acl* root_only = fill(root.create_acl(), {{0, 7}});
  zlb::acl::acl* readers = fill(root.create_acl(), {{0, 7}, {200, 4}});
  ASSERT_EQ(root.mknode("/debug", false), 1);
  ASSERT_EQ(root.set_node_acl("/debug", root_only), 1);
  echo_args secret("args"), guarded("guarded", readers);
  auto superuser = login(0, {0}, "Superuser");
  // The list now on /debug names only group 0, and inserting needs write on the directory, so root
  // logs in with that group first.
  root.set_auth_context(superuser);
  ASSERT_EQ(root.insert(secret, "/debug"), 1);
  ASSERT_EQ(root.insert(guarded, "/bin"), 1);
  auto ctx = login(200, {200}, "Guest");
  sh.set_auth_context(ctx);
  sh.environ_set("PATH", "/debug:/bin");
  // Found in /debug first: refused there, and not looked for in /bin.
  EXPECT_EQ(run("args"), "krv: args: Permission denied\n");
  EXPECT_EQ(secret.calls, 0);
  EXPECT_EQ(run("/debug/args"), "krv: args: Permission denied\n");
  EXPECT_EQ(run("guarded"), "krv: guarded: Permission denied\n");
  EXPECT_EQ(run("/bin/args x"), "[/bin/args][x]\n");
  auto admin = login(0, {0}, "Superuser");
  sh.set_auth_context(admin);
  EXPECT_EQ(run("args"), "[/debug/args]\n");
  node* n = nullptr;
  root.find(n, "/debug");
  n->erase(secret);
  root.find(n, "/bin");
  n->erase(guarded);
}

// Writes 1 or 0 for whether the login may write to the running command. The shell asks its current
// item, which is this probe only during invoke.
class rights_probe : public item {
 public:
  rights_probe() : item("probe", nullptr) {}
  void invoke(std::ostream& out, shell& sh, int, char**) override {
    out << sh.access_allowed(zlb::acl::perm_write) << std::endl;
  }
};

TEST_F(ShellExecute, RunningCommandAsksItsOwnAccessList) {
  // Rights 5 let group 200 run the probe but not write to it; without execute the run would be
  // refused before invoke and no 0 written.
  zlb::acl::acl* read_only = fill(root.create_acl(), {{200, 5}, {201, 7}});
  rights_probe probe;
  ASSERT_EQ(root.insert(probe, "/bin"), 1);
  auto guest = login(200, {200}, "Guest");
  sh.set_auth_context(guest);
  EXPECT_EQ(run("probe"), "1\n") << "no access list: everything";
  ASSERT_EQ(root.set_item_acl("/bin/probe", read_only), 1);
  EXPECT_EQ(run("probe"), "0\n");
  auto admin = login(201, {201}, "Admin");
  sh.set_auth_context(admin);
  EXPECT_EQ(run("probe"), "1\n");
  EXPECT_FALSE(sh.access_allowed(zlb::acl::perm_write)) << "no command runs now";
  node* n = nullptr;
  root.find(n, "/bin");
  n->erase(probe);
}

struct prompt_case {
  char const* ps1;
  char const* cwd;
  std::string shown;
};

// An empty line runs nothing but still writes the prompt, so run("") returns the expanded PS1
// alone. \W shows /debug whole because its only slash comes first, while /debug/deep gives deep.
// An unknown escape such as \q disappears.
TEST_F(ShellExecute, PromptEscapesExpand) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  ASSERT_EQ(root.mknode("/debug/deep", true), 1);
  auto ctx = login(201, {201}, "Admin");
  sh.set_auth_context(ctx);
  prompt_case const cases[] = {
      {"[\\u@\\h \\W] $ ", "/debug", std::string("[Admin@") + host + " /debug] $ "},
      {"\\W", "/", "/"},
      {"\\W", "/debug/deep", "deep"},
      {"\\w>", "/debug/deep", "/debug/deep>"},
      {"\\s \\! \\t \\\\ \\q.", "/", "krv 0 now \\ ."},
      {"a\\nb", "/", "a\nb"},
      {"end\\", "/", "end"},
  };
  for (auto const& c : cases) {
    sh.environ_set("PS1", c.ps1);
    sh.environ_set("CWD", c.cwd);
    EXPECT_EQ(run(""), c.shown) << c.ps1;
  }
  sh.environ_set("PS1", std::string(300, 'p'));
  EXPECT_EQ(run(""), std::string(255, 'p'));
  sh.environ_set("CWD", "/debug/deep");
  sh.environ_set("PS1", std::string(250, 'p') + "\\w");
  EXPECT_EQ(run(""), std::string(250, 'p') + "/debu") << "cut to 255 characters";
  sh.environ_unset("PS1");
  EXPECT_EQ(run(""), "");
}

// The count goes up after a command returns and before the prompt is written, so the first args
// already shows 1. A name not found adds nothing; the quiet run adds one unseen, hence 2.
TEST_F(ShellExecute, PromptCountsTheCommandsRun) {
  sh.environ_set("PS1", "\\#> ");
  EXPECT_EQ(run(""), "0> ");
  EXPECT_EQ(run("args"), "[/bin/args]\n1> ");
  EXPECT_EQ(run("nosuch"), "krv: nosuch: No such command\n1> ");
  EXPECT_EQ(run("args", true), "[/bin/args]\n");
  EXPECT_EQ(sh.command_count(), 2);
}

class thrower : public item {
 public:
  thrower() : item("boom", nullptr) {}
  void invoke(std::ostream&, shell& sh, int, char**) override {
    seen = sh.access_allowed(zlb::acl::perm_execute);
    throw std::string("broken");
  }
  // Stays false if the exception came before the shell made this its current command.
  bool seen = false;
};

// Neither execute nor shell::run catches. As the exception passes, the destructor of the local
// leave object in shell::run clears the current command, so the later access check is false.
TEST_F(ShellExecute, ExceptionsOfCommandsLeaveExecute) {
  thrower boom;
  ASSERT_EQ(root.insert(boom, "/bin"), 1);
  EXPECT_THROW(sh.execute("boom", false), std::string);
  EXPECT_TRUE(boom.seen);
  EXPECT_FALSE(sh.access_allowed(zlb::acl::perm_execute)) << "no command left current";
  node* n = nullptr;
  root.find(n, "/bin");
  n->erase(boom);
}

}  // namespace
