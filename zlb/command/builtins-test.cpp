// The built-in commands, run straight through a session copy.
#include "zlb/command/builtins.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "zlb/acl/acl-test-support.h"
#include "zlb/acl/users.h"
#include "zlb/command/shell-test-support.h"
#include "zlb/command/shell.h"

using namespace zlb::command;
using zlb::command::testing::echo_args;
using zlb::command::testing::fill;
using zlb::command::testing::login;

namespace {

// Each test feeds command lines to sh, a session made from root, and compares the exact text that
// comes back. The constructor works through root as the superuser to build /debug, whose access
// list has an entry for 0 only, then logs sh in as Guest so that refusals can be provoked. Both
// shells share the stream out, which run empties before each line, so a result holds that line's
// output alone. Commands put into the tree are taken out again by the fixture or the test that
// inserted them.
class Builtins : public ::testing::Test {
 protected:
  Builtins() {
    auto superuser = login(0, {0}, "Superuser");
    root.set_auth_context(superuser);
    root_only = fill(root.create_acl(), {{0, 7}});
    EXPECT_EQ(root.mknode("/debug", false), 1);
    EXPECT_EQ(root.set_node_acl("/debug", root_only), 1);
    EXPECT_EQ(root.insert(probe, "/debug"), 1);
    sh.environ_set("PS1", "");
    auto guest = login(200, {200}, "Guest");
    sh.set_auth_context(guest);
  }
  ~Builtins() override {
    node* n = nullptr;
    if (root.find(n, "/debug")) n->erase(probe);
  }

  std::string run(std::string const& line) {
    out.str("");
    sh.execute(line.c_str(), false);
    return out.str();
  }

  // Members are built in this order: root takes out by reference and sh is made from root, so
  // neither may move above what it uses.
  std::ostringstream out;
  shell root{0, "/", out};
  zlb::acl::acl* root_only = nullptr;
  echo_args probe{"probe"};
  shell sh{root};
};

TEST_F(Builtins, CdMovesAndReportsFailures) {
  EXPECT_EQ(run("cd /bin"), "");
  EXPECT_EQ(run("pwd"), "/bin\n");
  EXPECT_EQ(run("cd .."), "");
  EXPECT_EQ(sh.environ_get("CWD"), "/");
  // The root has no parent, so the lookup itself fails and CWD stays as it was. The message starts
  // with the command's full path although only "cd" was typed.
  EXPECT_EQ(run("cd .."), "/bin/cd: ..: No such directory\n");
  EXPECT_EQ(run("cd /debug"), "/bin/cd: /debug: Permission denied\n");
  EXPECT_EQ(sh.environ_get("CWD"), "/");
  EXPECT_EQ(run("cd nowhere"), "/bin/cd: nowhere: No such directory\n");
  sh.environ_set("HOME", "/bin");
  EXPECT_EQ(run("cd"), "");
  EXPECT_EQ(run("pwd"), "/bin\n");
  // The stored directory is the resolved one: /bin/./.. becomes "/". The second argument has no
  // effect.
  EXPECT_EQ(run("cd /bin/./.. ignored"), "");
  EXPECT_EQ(run("pwd"), "/\n");

  auto superuser = login(0, {0}, "Superuser");
  sh.set_auth_context(superuser);
  EXPECT_EQ(run("cd /debug"), "");
  EXPECT_EQ(run("cd .."), "");
  EXPECT_EQ(sh.environ_get("CWD"), "/") << "absolute path of the parent";
}

TEST_F(Builtins, LsListsReadableDirectoriesAndEveryCommand) {
  zlb::acl::acl* readable = fill(root.create_acl(), {{200, 5}});
  zlb::acl::acl* hidden = fill(root.create_acl(), {{0, 7}});
  ASSERT_EQ(root.mknode("/box/one", true), 1);
  ASSERT_EQ(root.mknode("/box/two", false), 1);
  ASSERT_EQ(root.mknode("/box/three", false), 1);
  ASSERT_EQ(root.set_node_acl("/box/one", readable), 1);
  ASSERT_EQ(root.set_node_acl("/box/three", hidden), 1);
  echo_args a("a"), b("b", hidden), c("c");
  for (auto* cmd : {&a, &b, &c}) ASSERT_EQ(root.insert(*cmd, "/box"), 1);
  // The total counts the lines below it, two directories and three commands. Directory three is
  // left out because Guest may not read it, while command b is listed in spite of its restricted
  // list.
  EXPECT_EQ(run("ls /box"), "total 5\nd one\nd two\nc a\nc b\nc c\n");
  sh.environ_set("CWD", "/box");
  EXPECT_EQ(run("ls"), "total 5\nd one\nd two\nc a\nc b\nc c\n");
  EXPECT_EQ(run("ls /bin/pwd a"), "c pwd\nc a\n");
  EXPECT_EQ(run("ls nothing /bin/nothing"),
            "/bin/ls: nothing: No such command or directory\n/bin/ls: /bin/nothing: No such command or directory\n");
  EXPECT_EQ(run("ls three"), "/bin/ls: three: Permission denied\n");
  // This names no directory, so ls turns to the parent /debug, where Guest lacks execute
  // permission. The refusal comes before probe is looked up and does not tell whether it exists.
  EXPECT_EQ(run("ls /debug/probe"), "/bin/ls: /debug/probe: Permission denied\n");
  EXPECT_EQ(run("ls /debug"), "/bin/ls: /debug: Permission denied\n");
  node* n = nullptr;
  root.find(n, "/box");
  // The commands are locals of this test and the node outlives them, so they are erased before
  // they go out of scope.
  for (auto* cmd : {&a, &b, &c}) n->erase(*cmd);
}

TEST_F(Builtins, ExportSetsAndShowsTheEnvironmentInNameOrder) {
  // Only the first equals sign splits, so B gets "x=y". C is set but empty, and D, having no
  // equals sign, is skipped without a message.
  EXPECT_EQ(run("export A=1 B=x=y C= D"), "");
  EXPECT_EQ(sh.environ_get("A"), "1");
  EXPECT_EQ(sh.environ_get("B"), "x=y");
  EXPECT_TRUE(sh.environ_isset("C"));
  EXPECT_EQ(sh.environ_get("C"), "");
  EXPECT_FALSE(sh.environ_isset("D"));
  EXPECT_EQ(run("unset A B nothing"), "");
  EXPECT_EQ(run("unset C"), "");
  EXPECT_EQ(run("cd /bin"), "");
  char ppid[16];
  // PPID is padded on the right to eight characters, so an instance number of 12 is followed by
  // six spaces that the comparison must include.
  snprintf(ppid, sizeof ppid, "%-8d", sh.instance());
  EXPECT_EQ(run("export"), std::string("CWD=/bin\nHOME=/\nPATH=/bin\nPPID=") + ppid +
                               "\nPS1=\nSHELL=krv\nUSER=Guest\n");
  EXPECT_EQ(root.environ_get("CWD"), "/") << "the copy's environment is its own";
}

TEST_F(Builtins, WhoamiAndGroupsShowTheLogin) {
  zlb::acl::testing::builtin_accounts();
  EXPECT_EQ(run("whoami"), "Guest\n");
  zlb::acl::context admin;
  ASSERT_TRUE(zlb::acl::initialise_context(201, admin));
  sh.set_auth_context(admin);
  EXPECT_EQ(run("whoami extra"), "Admin\n");
  EXPECT_EQ(run("groups"), "admin \n");
  // In the context's order; a group id without a record is skipped.
  auto mixed = login(201, {201, 999, 200}, "Admin");
  sh.set_auth_context(mixed);
  EXPECT_EQ(run("groups"), "admin guest \n");
  // With no groups only the handler's own line end is left.
  auto none = login(300, {}, "Nobody");
  sh.set_auth_context(none);
  EXPECT_EQ(run("groups"), "\n");
}

TEST_F(Builtins, ExitEndsTheSessionWithCodeZero) {
  try {
    sh.execute("exit 5 now", false);
    // Reached only if execute returns normally; the exception has to pass through it to the
    // caller.
    FAIL() << "exit returned";
  } catch (shell_exit const& e) {
    EXPECT_EQ(e.code, 0);
  }
}

}  // namespace
