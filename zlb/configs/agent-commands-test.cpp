// The store's "write" and "version" items, run through a shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <sstream>
#include <string>

#include "platform/testing/temp-root.h"
#include "zlb/acl/acl.h"
#include "zlb/command/node.h"
#include "zlb/command/shell.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"

namespace {

zlb::acl::context superuser() {
  zlb::acl::context ctx;
  ctx.uid = 0;
  ctx.groups = {0};
  ctx.name = "Superuser";
  return ctx;
}

// Takes a path of the host, so callers first map store paths through root().
bool exists(std::string const& host_path) {
  struct stat st {};
  return ::stat(host_path.c_str(), &st) == 0;
}

class StoreCommands : public ::testing::Test {
 protected:
  StoreCommands() {
    auto ctx = superuser();
    shell.set_auth_context(ctx);
    shell.environ_set("PS1", "");
  }

  // Clears the stream first, so the result is the text of this one command. The result of
  // execute() is not looked at; a refused command shows by its message.
  std::string run(std::string const& line) {
    out.str("");
    shell.execute(line.c_str(), false);
    return out.str();
  }

  // The order matters: the shell is given out when it is constructed, so out has to be declared
  // before it and is destroyed after it.
  zt::platform::testing::temp_root root;
  std::ostringstream out;
  zlb::command::shell shell{0, "/", out};
};

TEST_F(StoreCommands, WriteAndVersionLiveUnderTheCommandPath) {
  zlb::configs::agent store(shell, "/config", "/etc/config/qnv", 3, 5000, true, false, true);
  zlb::configs::element name(store, "host-name", "unit");
  EXPECT_EQ(run("/config/version"), "Version : 0\nSize    : 0\n");

  EXPECT_EQ(run("/config/write -h"),
            "usage: write -edh\n  -e : echo data to the console.\n  -d : dry run, do not write the file.\n"
            "  -h : help.\n");
  // A bad option ends the command before anything is saved, as the missing copy 1 confirms below.
  EXPECT_EQ(run("/config/write -x"), "error: unknown option: -x\n");
  EXPECT_FALSE(exists(root("/etc/config/qnv.1")));

  // The first save goes to copy 1 with version 1.
  EXPECT_EQ(run("/config/write ignored"), "configuration successfully written.\n");
  // The stray argument does not stop the save.
  EXPECT_TRUE(exists(root("/etc/config/qnv.1")));
  // The first twelve characters are exactly the version line with its newline. The size line after
  // it is left out of the comparison, since it depends on how well the data compresses.
  EXPECT_EQ(run("/config/version").substr(0, 12), "Version : 1\n");

  name.set("other");
  // A dry run prints the same success message as a real save, so the absence of copy 2, where the
  // next save would go, is what tells them apart.
  EXPECT_EQ(run("/config/write -d"), "configuration successfully written.\n");
  EXPECT_FALSE(exists(root("/etc/config/qnv.2"))) << "a dry run writes no file";

  // Along PATH, as the daemon's sessions reach them.
  shell.environ_set("PATH", "/bin:/config");
  EXPECT_EQ(run("version").substr(0, 8), "Version ");
  zlb::command::node* dir = nullptr;
  ASSERT_TRUE(shell.find(dir, "/config"));
  // Two entries, write and version: the constructor puts nothing else into the directory.
  EXPECT_EQ(dir->commands().size(), 2u);
}

TEST_F(StoreCommands, AccessListGuardsBothItems) {
  zlb::configs::agent store(shell, "/config/main", "/etc/config/qnv", 3, 5000, true, false, true);
  zlb::acl::acl* admins = shell.create_acl();
  // The list has an entry for group 201 alone, while the guest below is user 200 in group 200, so
  // nothing in it grants him access.
  admins->create_entry(zlb::acl::tag_group, 201, 7);
  store.set_command_acls(admins);
  // The session is made from the fixture's shell and prints to the same stream, but has its own
  // login. run() would execute as the superuser, so this test calls the session directly.
  zlb::command::shell session(shell);
  zlb::acl::context guest;
  guest.uid = 200;
  guest.groups = {200};
  guest.name = "Guest";
  session.set_auth_context(guest);
  session.environ_set("PS1", "");
  out.str("");
  session.execute("/config/main/write", false);
  session.execute("/config/main/version", false);
  EXPECT_EQ(out.str(), "krv: write: Permission denied\nkrv: version: Permission denied\n");
  EXPECT_FALSE(exists(root("/etc/config/qnv.1")));
}

TEST_F(StoreCommands, WithoutItsDirectoryTheStoreHasNoItems) {
  // A login that may not write the root cannot make the directory.
  zlb::acl::acl* locked = shell.create_acl();
  // Permission 5 is read and execute without write, so even group 0 cannot create /config and the
  // store's constructor returns before it makes its two items.
  locked->create_entry(zlb::acl::tag_group, 0, 5);
  ASSERT_EQ(shell.set_node_acl("/", locked), 1);
  std::ostringstream console;
  // The warning goes to std::cout rather than to the shell's stream, so that buffer is exchanged
  // for the store's lifetime. It must be put back before console is destroyed, or std::cout would
  // keep a dangling buffer.
  auto* old = std::cout.rdbuf(console.rdbuf());
  {
    zlb::configs::agent store(shell, "/config", "/etc/config/qnv", 3, 5000, true, false, true);
    // With no items made this call has to do nothing; it checks each pointer before using it.
    store.set_command_acls(nullptr);
  }
  std::cout.rdbuf(old);
  EXPECT_EQ(console.str(), "zlb-config: warning: cannot create command path: /config\n");
  EXPECT_EQ(run("/config/version"), "krv: version: No such command\n");
}

}  // namespace
