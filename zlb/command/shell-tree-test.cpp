// The shell tree: paths, directories, insertion, access lists, copies.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "zlb/command/node.h"
#include "zlb/command/shell-test-support.h"
#include "zlb/command/shell.h"

using namespace zlb::command;
using zlb::command::testing::echo_args;
using zlb::command::testing::fill;
using zlb::command::testing::login;

namespace {

// Builds small directory trees through a root shell and checks how paths resolve, who may change
// the tree and what copies share. Directories are mostly checked with path_of, which finds a node
// and asks it for its own path, so the answer comes from the node reached and not from the text
// typed. Nodes and commands that a test inserts itself are erased before they go out of scope,
// because the fixture's tree outlives them.
class ShellTree : public ::testing::Test {
 protected:
  std::ostringstream out;
  shell root{0, "/", out};

  std::string path_of(char const* path) {
    node* n = nullptr;
    if (!root.find(n, path)) return "(none)";
    std::string p;
    n->get_path(p);
    return p;
  }
};

// A relative path is appended to CWD and a final slash added: CWD /a with b becomes /a/b/. The
// walk refuses an empty component, so //bin and /a//b fail, and .. fails at the root, which has no
// parent. An empty path means CWD itself.
TEST_F(ShellTree, FindResolvesAbsoluteAndRelativePaths) {
  ASSERT_EQ(root.mknode("/a/b", true), 1);
  struct {
    char const* cwd;
    char const* path;
    char const* found;
  } const cases[] = {
      {"/", "/", "/"},
      {"/", "/bin", "/bin"},
      {"/", "/bin/.", "/bin"},
      {"/", "/a/b/..", "/a"},
      {"/", "/..", "(none)"},
      {"/", "//bin", "(none)"},
      {"/", "/a//b", "(none)"},
      {"/", "/nothing", "(none)"},
      {"/", "bin", "/bin"},
      {"/", "", "/"},
      {"/a", "b", "/a/b"},
      {"/a/", "b", "/a/b"},
      {"/a/b", "..", "/a"},
      {"/bin", "b", "(none)"},
  };
  for (auto const& c : cases) {
    root.environ_set("CWD", c.cwd);
    EXPECT_EQ(path_of(c.path), c.found) << "CWD " << c.cwd << ", path " << c.path;
  }
}

TEST_F(ShellTree, PathsOfDirectories) {
  ASSERT_EQ(root.mknode("/bin/sub", false), 1);
  EXPECT_EQ(path_of("/"), "/");
  EXPECT_EQ(path_of("/bin"), "/bin");
  EXPECT_EQ(path_of("/bin/sub"), "/bin/sub");
}

TEST_F(ShellTree, InsertionRefusesDuplicatesAndSecondParents) {
  echo_args ls("ls"), other("ls");
  EXPECT_EQ(root.insert(other, "/bin"), 0) << "the built-in ls is there already";
  EXPECT_EQ(root.insert(ls, "/nothing"), 0);
  node shared("shared");
  EXPECT_EQ(root.insert(shared, "/"), 1);
  // shared already has a parent, so a second directory refuses it even though the label is free
  // there.
  EXPECT_EQ(root.insert(shared, "/bin"), 0);
  node twin("shared");
  EXPECT_EQ(root.insert(twin, "/"), 0);
  // A command and a directory may share a label; a command may be in several directories.
  echo_args cmd("shared");
  EXPECT_EQ(root.insert(cmd, "/"), 1);
  EXPECT_EQ(root.insert(cmd, "/bin"), 1);
  root.root().erase(shared);
  root.root().erase(cmd);
  node* bin = nullptr;
  ASSERT_TRUE(root.find(bin, "/bin"));
  bin->erase(cmd);
}

// Without make_parents only the last component may be missing. For /x/y the first missing one is
// x, so the call stops before making anything.
TEST_F(ShellTree, MknodeMakesParentsOnlyWhenAsked) {
  EXPECT_EQ(root.mknode("/x/y", false), 0) << "parent missing";
  EXPECT_EQ(path_of("/x"), "(none)");
  EXPECT_EQ(root.mknode("/x/y/z", true), 1);
  EXPECT_EQ(path_of("/x/y/z"), "/x/y/z");
  EXPECT_EQ(root.mknode("/x/y/z", false), 1) << "all there: nothing made";
  EXPECT_EQ(root.mknode("/x/y/w", false), 1) << "parent exists";
  EXPECT_EQ(path_of("/x/y/w"), "/x/y/w");
  root.environ_set("CWD", "/x");
  EXPECT_EQ(root.mknode("rel", false), 1);
  EXPECT_EQ(path_of("/x/rel"), "/x/rel");
}

// For /p//q the directory p is made first, then the empty component ends the call with 0, so q is
// never reached.
TEST_F(ShellTree, MknodeRefusesNamesThatPathsGiveAnotherMeaning) {
  EXPECT_EQ(root.mknode("/p//q", true), 0);
  EXPECT_EQ(root.mknode("/..", true), 0);
  EXPECT_EQ(path_of("/p"), "/p") << "directories made before the refusal stay";
  node* p = nullptr;
  ASSERT_TRUE(root.find(p, "/p"));
  EXPECT_TRUE(p->children().empty());
}

TEST_F(ShellTree, WithoutWriteTheTreeCannotBeChanged) {
  // Rights 5 lack write and 7 include it. mknode and insert ask the directory, while set_item_acl
  // asks the command itself, which is why cmd carries the same list and /bin needs none.
  zlb::acl::acl* guarded = fill(root.create_acl(), {{200, 5}, {201, 7}});
  ASSERT_EQ(root.mknode("/guarded", false), 1);
  ASSERT_EQ(root.set_node_acl("/guarded", guarded), 1);
  echo_args cmd("cmd", guarded);
  ASSERT_EQ(root.insert(cmd, "/bin"), 1);

  shell guest(root);
  auto ctx = login(200, {200}, "Guest");
  guest.set_auth_context(ctx);
  echo_args other("other");
  node extra("extra");
  EXPECT_EQ(guest.mknode("/guarded/sub", false), 0);
  EXPECT_EQ(guest.insert(other, "/guarded"), 0);
  EXPECT_EQ(guest.insert(extra, "/guarded"), 0);
  EXPECT_EQ(guest.set_node_acl("/guarded", nullptr), 0);
  EXPECT_EQ(guest.set_item_acl("/bin/cmd", nullptr), 0);

  shell admin(root);
  auto actx = login(201, {201}, "Admin");
  admin.set_auth_context(actx);
  EXPECT_EQ(admin.mknode("/guarded/sub", false), 1);
  EXPECT_EQ(admin.set_item_acl("/bin/cmd", nullptr), 1);
  EXPECT_EQ(cmd.get_acl(), nullptr);
  EXPECT_EQ(admin.set_item_acl("/bin/missing", nullptr), 0);
  node* bin = nullptr;
  ASSERT_TRUE(root.find(bin, "/bin"));
  bin->erase(cmd);
}

TEST_F(ShellTree, SetItemAclOfACommandRightUnderTheRoot) {
  echo_args top("top");
  ASSERT_EQ(root.insert(top, "/"), 1);
  // With CWD at /bin, an empty directory part would resolve to /bin, where there is no top, and
  // the call below would fail.
  root.environ_set("CWD", "/bin");
  zlb::acl::acl* a = root.create_acl();
  EXPECT_EQ(root.set_item_acl("/top", a), 1);
  EXPECT_EQ(top.get_acl(), a);
  root.root().erase(top);
}

TEST_F(ShellTree, CopiesShareTheTreeAndKeepTheirOwnEnvironment) {
  // The counter belongs to the whole process and the fixture's root has already raised it, so
  // numbers are compared relative to its present value.
  int const first = shell::shell_instances.load();
  auto* copy = new shell(root);
  shell second(root);
  EXPECT_EQ(copy->instance(), first + 1);
  EXPECT_EQ(second.instance(), first + 2);
  char ppid[16];
  // Left-aligned in eight columns: number 2 gives the digit and seven spaces.
  snprintf(ppid, sizeof ppid, "%-8d", first + 1);
  EXPECT_EQ(copy->environ_get("PPID"), ppid);
  EXPECT_EQ(copy->environ_get("PPID").size(), 8u);

  // The new node goes into the list that all copies share, so it outlives the copy that made it.
  EXPECT_EQ(copy->mknode("/made-by-copy", false), 1);
  copy->environ_set("CWD", "/made-by-copy");
  EXPECT_EQ(root.environ_get("CWD"), "/");
  delete copy;  // leaves the tree and the lock alone
  node* n = nullptr;
  EXPECT_TRUE(second.find(n, "/made-by-copy"));
  EXPECT_EQ(second.mknode("/made-by-second", false), 1);
}

TEST_F(ShellTree, RootShellStartsWithItsEnvironmentAndBuiltins) {
  EXPECT_EQ(root.environ_get("PATH"), "/bin");
  EXPECT_EQ(root.environ_get("HOME"), "/");
  EXPECT_EQ(root.environ_get("PS1"), "$ ");
  EXPECT_EQ(root.environ_get("SHELL"), "krv");
  node* bin = nullptr;
  ASSERT_TRUE(root.find(bin, "/bin"));
  std::string labels;
  for (item* i : bin->commands()) labels += i->label() + " ";
  EXPECT_EQ(labels, "cd exit export groups ls pwd unset whoami ");
  // Reading an unset variable creates it with an empty value, so environ_isset turns true after
  // environ_get until the name is unset.
  EXPECT_FALSE(root.environ_isset("NOTHING"));
  EXPECT_EQ(root.environ_get("NOTHING"), "");
  EXPECT_TRUE(root.environ_isset("NOTHING"));
  root.environ_unset("NOTHING");
  EXPECT_FALSE(root.environ_isset("NOTHING"));
}

TEST_F(ShellTree, AccessAllowedOnlyWhileACommandRuns) {
  EXPECT_FALSE(root.access_allowed(zlb::acl::perm_execute));
}

// Only a slash after the first character splits the path: /bin/sub gives the text behind index 4,
// while /debug comes back whole.
TEST(ShellBasename, LastComponentOrTheWholeFirstLevelPath) {
  struct {
    char const* path;
    char const* base;
  } const cases[] = {
      {"/", "/"}, {"/debug", "/debug"}, {"/bin/sub", "sub"}, {"/a/b/c", "c"}, {"name", "name"}, {"a/b", "b"},
  };
  for (auto const& c : cases) EXPECT_STREQ(shell::basename(c.path), c.base) << c.path;
  EXPECT_EQ(shell::basename(nullptr), nullptr);
}

TEST(NodeOrder, CommandsAndChildrenStaySortedByLabel) {
  // Children outlive their parent: its destructor empties theirs.
  node y("y"), x("x");
  echo_args b("b"), a("a"), c("c");
  node dir("d");
  dir.insert(b);
  dir.insert(c);
  dir.insert(a);
  dir.insert(y);
  dir.insert(x);
  EXPECT_EQ(dir.commands()[0], &a);
  EXPECT_EQ(dir.commands()[2], &c);
  EXPECT_EQ(dir.children()[0], &x);
  EXPECT_EQ(x.parent(), &dir);
  node* found = nullptr;
  EXPECT_TRUE(x.find("..", found));
  EXPECT_EQ(found, &dir);
  // dir was never put into another node, so .. finds nothing here, whereas x gave its parent.
  EXPECT_FALSE(dir.find("..", found));
  dir.erase(x);
  EXPECT_EQ(dir.children().size(), 1u);
}

}  // namespace
