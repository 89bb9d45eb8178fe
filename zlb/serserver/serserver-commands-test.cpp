// The serial server module's shell commands through a real shell: each line
// with what it prints and the records it leaves, refusals changing nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "platform/testing/temp-root.h"
#include "zlb/command/shell-test-support.h"
#include "zlb/command/shell.h"
#include "zlb/serserver/serserver.h"

namespace {

namespace ss = zlb::serserver;
using zlb::command::testing::fill;
using zlb::command::testing::login;

// The serial record of a server nobody has edited; the clear row in the table below must come back
// to exactly this text.
constexpr char const* DEFAULT_SER = "b=19200;d=8;s=1;p=0;f=0;t=0;m=1";

// A loopback port that was free a moment ago.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port is left at 0 by the braces above, which asks the kernel to pick an unused port;
  // getsockname then reads back which one it chose.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the room available and writes the real length back, so it has to be
  // set before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A root shell, a second shell under it that runs the commands, and a config with three ports of
// which S3 is hidden. Members are built in the order they are declared and destroyed in reverse:
// store_root exists before the config with its path under /etc/config, out exists before the
// shells that are given it, and the config goes away before the shells its command items were
// inserted in.
class serserver_commands : public ::testing::Test {
 protected:
  serserver_commands() {
    // An empty prompt, so that what run returns can be compared whole with a command's own output.
    sh.environ_set("PS1", "");
    root.set_auth_context(superuser);
    // The tests rely on this split: user 201 may change settings, while user 200 may only look.
    acl = fill(root.create_acl(), {{200, 5}, {201, 7}});
    c.add_serial_port("S1", "/dev/ttyS1", 50);
    c.add_serial_port("S2", "/dev/ttyS2", 50);
    c.add_serial_port("S3", "/dev/ttyS3", 50);
    // S3 stays in the config but must act as unknown to every command that takes a name, and be
    // left out of the status list.
    c.disable_serial_port("S3");
    // The list goes in as the change ACL and the superuser context is already set on root. The
    // item ACL is this same list, and the node's own is left null.
    c.register_commands(root, "/serserver", nullptr, acl);
    // Set last, so the commands under test run with the admin's rights and not with those used for
    // the set-up.
    sh.set_auth_context(admin);
  }

  std::string run(std::string const& line) {
    // Both shells write to the same stream, so it is emptied first; otherwise the result would
    // still hold the text of earlier commands.
    out.str("");
    sh.execute(("/serserver/" + line).c_str(), true);
    return out.str();
  }
  zt::platform::testing::temp_root store_root;
  std::ostringstream out;
  zlb::command::shell root{0, "/", out};
  zlb::command::shell sh{root};
  zlb::acl::context superuser = login(0, {0}, "Superuser");
  zlb::acl::context admin = login(201, {201}, "Admin");
  zlb::acl::context guest = login(200, {200}, "Guest");
  zlb::acl::acl* acl = nullptr;
  // Built from a path, this config has a store of its own, which is why the save command is
  // present; the last test builds one on a store handed in and has no save.
  ss::config c{"/etc/config/serserver", 2, 100, true};
};

// One command with its exact output and all three of S1's records afterwards, so a command that
// touches a record it should leave alone is caught as well.
struct command_case {
  char const* what;
  char const* line;
  char const* output;
  char const* ser;  // S1's serial record afterwards, as text
  char const* net;
  char const* global;
};

// The rows share one server and run in order, each starting from what the row before left. A
// refused command therefore repeats the records of the last accepted one: after "serial S1 38400"
// the refused 14400 and the nine data bits both still show b=38400. Inserting or moving a row
// means updating the expected records of those that follow, up to the clear.
TEST_F(serserver_commands, editing_commands_as_a_table) {
  command_case const cases[] = {
      {"serial settings in full", "serial S1 9600 7 2 e h", "", "b=9600;d=7;s=2;p=2;f=1;t=0;m=1",
       "l=0;a=0.0.0.0;p=0", "e=0;t=30;a=0"},
      {"omitted values are 8 1 n n", "serial S1 38400", "", "b=38400;d=8;s=1;p=0;f=0;t=0;m=1", "l=0;a=0.0.0.0;p=0",
       "e=0;t=30;a=0"},
      {"a speed not in the table", "serial S1 14400", "error: Invalid baud rate.\n",
       "b=38400;d=8;s=1;p=0;f=0;t=0;m=1", "l=0;a=0.0.0.0;p=0", "e=0;t=30;a=0"},
      {"nine data bits", "serial S1 9600 9", "error: Invalid argument.\n", "b=38400;d=8;s=1;p=0;f=0;t=0;m=1",
       "l=0;a=0.0.0.0;p=0", "e=0;t=30;a=0"},
      {"an unknown parity", "serial S1 9600 8 1 x", "error: Invalid argument.\n",
       "b=38400;d=8;s=1;p=0;f=0;t=0;m=1", "l=0;a=0.0.0.0;p=0", "e=0;t=30;a=0"},
      {"no arguments", "serial", "error: Insufficient arguments.\n       Try 'help serial'.\n",
       "b=38400;d=8;s=1;p=0;f=0;t=0;m=1", "l=0;a=0.0.0.0;p=0", "e=0;t=30;a=0"},
      {"a hidden server is no server", "serial S3 9600",
       "error: Invalid argument.\n       Valid serial server names are: S1, S2\n", "b=38400;d=8;s=1;p=0;f=0;t=0;m=1",
       "l=0;a=0.0.0.0;p=0", "e=0;t=30;a=0"},
      {"listen on a port", "net S1 l 10.0.0.9 4001", "", "b=38400;d=8;s=1;p=0;f=0;t=0;m=1",
       "l=1;a=10.0.0.9;p=4001", "e=0;t=30;a=0"},
      {"a type that is neither", "net S1 x 10.0.0.1 4001", "error: Invalid argument.\n",
       "b=38400;d=8;s=1;p=0;f=0;t=0;m=1", "l=1;a=10.0.0.9;p=4001", "e=0;t=30;a=0"},
      {"an address that is not dotted", "net S1 c 10.0.1 4001", "error: Invalid argument.\n",
       "b=38400;d=8;s=1;p=0;f=0;t=0;m=1", "l=1;a=10.0.0.9;p=4001", "e=0;t=30;a=0"},
      {"a port past 65535", "net S1 c 10.0.0.1 65536", "error: Invalid argument.\n",
       "b=38400;d=8;s=1;p=0;f=0;t=0;m=1", "l=1;a=10.0.0.9;p=4001", "e=0;t=30;a=0"},
      {"net needs four words", "net S1 c 10.0.0.1", "error: Insufficient arguments.\n       Try 'help net'.\n",
       "b=38400;d=8;s=1;p=0;f=0;t=0;m=1", "l=1;a=10.0.0.9;p=4001", "e=0;t=30;a=0"},
      {"a wait below 1 s becomes 5", "options S1 tba 0", "", "b=38400;d=8;s=1;p=0;f=0;t=0;m=1",
       "l=1;a=10.0.0.9;p=4001", "e=0;t=5;a=0"},
      {"accept-new", "options S1 accept-new y", "", "b=38400;d=8;s=1;p=0;f=0;t=0;m=1", "l=1;a=10.0.0.9;p=4001",
       "e=0;t=5;a=1"},
      {"vmin kept as given, brought into range when started", "options S1 vmin 300", "",
       "b=38400;d=8;s=1;p=0;f=0;t=0;m=300", "l=1;a=10.0.0.9;p=4001", "e=0;t=5;a=1"},
      {"vtime", "options S1 vtime 7", "", "b=38400;d=8;s=1;p=0;f=0;t=7;m=300", "l=1;a=10.0.0.9;p=4001",
       "e=0;t=5;a=1"},
      {"an unknown option", "options S1 speed 3", "error: Invalid argument.\n", "b=38400;d=8;s=1;p=0;f=0;t=7;m=300",
       "l=1;a=10.0.0.9;p=4001", "e=0;t=5;a=1"},
      {"an option without a value", "options S1 vmin",
       "error: Insufficient arguments.\n       Try 'help options'.\n", "b=38400;d=8;s=1;p=0;f=0;t=7;m=300",
       "l=1;a=10.0.0.9;p=4001", "e=0;t=5;a=1"},
      {"clear: the defaults", "clear S1", "", DEFAULT_SER, "l=0;a=0.0.0.0;p=0", "e=0;t=30;a=0"},
  };
  // Index 0 is S1, the first port added. No row enables it, so the server stays stopped and each
  // edit gets past the check for a started one.
  for (auto const& k : cases) {
    EXPECT_EQ(run(k.line), k.output) << k.what;
    ss::serserver_params p;
    ASSERT_TRUE(c.get_params(0, p));
    EXPECT_EQ(ss::ser_text(p), k.ser) << k.what;
    EXPECT_EQ(ss::net_text(p), k.net) << k.what;
    EXPECT_EQ(ss::global_text(p), k.global) << k.what;
  }
}

TEST_F(serserver_commands, listings_permission_save_and_a_started_server) {
  // S2 has not been edited, so these are the defaults. Listing takes two words, the command and
  // the name, and needs no write permission.
  EXPECT_EQ(run("options S2"),
            "Key        Value     Description\n"
            "tba        30        Time between attempts when connecting\n"
            "accept-new n         If listen, a new cnct takes over from old.\n"
            "vmin       1         Min bytes from serial port\n"
            "vtime      0         Interbyte timeout (in 0.1s)\n");
  std::string status = run("status");
  EXPECT_NE(status.find("SERIAL SERVER 'S1'\nEnabled : no\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Server : stopped\nNetwork : not connected\n"), std::string::npos) << status;
  EXPECT_EQ(status.find("S3"), std::string::npos) << "a hidden server is not listed";
  EXPECT_NE(run("help").find("  serial <name> <baud>"), std::string::npos);
  // Six characters are two spaces, "net" and a space: with a name given, help starts directly with
  // that command's entry.
  EXPECT_EQ(run("help net").substr(0, 6), "  net ");

  // A guest may look but not change.
  sh.set_auth_context(guest);
  // The three lines are otherwise well formed, so permission is the one reason left to refuse
  // them.
  EXPECT_EQ(run("serial S1 9600"), "error: Permission denied.\n");
  EXPECT_EQ(run("enable S1 y"), "error: Permission denied.\n");
  EXPECT_EQ(run("save"), "error: Permission denied.\n");
  EXPECT_NE(run("status").find("SERIAL SERVER 'S2'"), std::string::npos);
  sh.set_auth_context(admin);

  // Without a port a server cannot start; it stays enabled and in error.
  EXPECT_EQ(run("enable S2 y"), "error: Couldn't start serial server S2\n       Verify network and serial settings.\n");
  // enable stores the flag before it tries to start, so a failed start leaves S2 enabled without a
  // connection, which the summary counts as an error.
  EXPECT_TRUE(c.servers_in_error());
  EXPECT_EQ(run("restart S2"), "error: Couldn't restart serial server S2\n");
  // Disabling needs no successful start, so it prints nothing and takes S2 out of the error state.
  EXPECT_EQ(run("enable S2 n"), "");
  EXPECT_EQ(run("enable S2 maybe"), "error: Invalid argument.\n");

  // A started server refuses edits until it is stopped.
  int port = free_port();
  EXPECT_EQ(run("net S1 l 0.0.0.0 " + std::to_string(port)), "");
  EXPECT_EQ(run("enable S1 y"), "");
  ss::serserver_params p;
  ASSERT_TRUE(c.get_params(0, p));
  EXPECT_TRUE(p.running);
  // Listening with nobody connected yet, which status words as "waiting...".
  EXPECT_EQ(p.state, ss::serserver_params::waiting_peer);
  EXPECT_NE(run("status").find("Server : started\nNetwork : waiting...\n"), std::string::npos);
  // Each line would be accepted on a stopped server, so the refusal can come only from the check
  // for a running one.
  for (char const* line : {"serial S1 9600", "net S1 c 10.0.0.1 1", "clear S1", "options S1 vmin 2"})
    EXPECT_EQ(run(line),
              "error: Server S1 is currently started.\n"
              "       Use 'enable S1 no' to stop the server before editing settings.\n")
        << line;
  // Restart is allowed on a running server: it stops it and starts it again on the same port.
  EXPECT_EQ(run("restart S1"), "");
  EXPECT_EQ(run("enable S1 n"), "");
  ASSERT_TRUE(c.get_params(0, p));
  EXPECT_FALSE(p.running);
  // The same line that was refused above now goes through, and it leaves the 9600 that the saved
  // store is searched for.
  EXPECT_EQ(run("serial S1 9600"), "");

  EXPECT_EQ(run("save"), "Settings written sucessfully.\n");
  // The three files are joined before the search, so the test does not depend on which of them
  // holds the record.
  std::string saved = store_root.read("/etc/config/serserver.0") + store_root.read("/etc/config/serserver.1") +
                      store_root.read("/etc/config/serserver");
  EXPECT_NE(saved.find("b=9600;d=8;s=1;p=0;f=0;t=0;m=1"), std::string::npos) << saved;

  // A second config reads the saved store back.
  ss::config again{"/etc/config/serserver", 2, 100, true};
  // The port is added before read is called, so that there is a server for the stored records to
  // fill. The same name is used because the record names are built from it.
  again.add_serial_port("S1", "/dev/ttyS1", 50);
  again.read();
  ASSERT_TRUE(again.get_params(0, p));
  EXPECT_EQ(ss::ser_text(p), "b=9600;d=8;s=1;p=0;f=0;t=0;m=1");
  // The listen flag and the port were set before the server was started, so they must have
  // survived the start, the restart and the stop.
  EXPECT_EQ(ss::net_text(p), "l=1;a=0.0.0.0;p=" + std::to_string(port));
  // e=0 because the last enable command for S1 said n.
  EXPECT_EQ(ss::global_text(p), "e=0;t=30;a=0");
}

// A config on a store it was handed has no right to write that store out, so registering skips
// save, and help must not mention it either.
TEST(serserver_commands_shared_store, no_save_over_a_store_of_another) {
  zt::platform::testing::temp_root root_dir;
  std::ostringstream out;
  zlb::command::shell root{0, "/", out};
  auto superuser = login(0, {0}, "Superuser");
  root.set_auth_context(superuser);
  root.environ_set("PS1", "");
  zlb::configs::agent store("/etc/config/qnv", 2, 100, true, false, false);
  ss::config c(store);
  c.add_serial_port("S1", "/dev/ttyS1", 50);
  // Both ACLs may be null: without a change ACL the node's list is simply not set.
  c.register_commands(root, "/ss", nullptr, nullptr);
  // Drops whatever the set-up printed, so the search sees the help text alone.
  out.str("");
  root.execute("/ss/help", true);
  EXPECT_EQ(out.str().find("save"), std::string::npos) << out.str();
}

}  // namespace
