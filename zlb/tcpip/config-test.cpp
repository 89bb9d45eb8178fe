// The network commands run through a shell as the built-in accounts: their
// registration, help texts, listings, the editing commands over start-up
// files of a unit root of the test's own, and save over their own store.
// The kernel is a network namespace of the test's own.
#include "zlb/tcpip/config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/testing/temp-root.h"
#include "zlb/acl/acl-test-support.h"
#include "zlb/configs/agent.h"
#include "zlb/tcpip/testing/peers.h"

using namespace zlb::tcpip;

namespace {

// Drives the network commands as a session would: a command line goes to a shell logged in as one
// of three accounts, and the test checks the printed text and the files under a temporary root.
// The fixture builds the root, the shell, the command set and the start-up files afresh for each
// test and registers the commands as ROOT. Interfaces are made with the ip tool in a private
// network namespace, and the test that made them deletes them at its end.
constexpr unsigned ROOT = 0, GUEST = 200, ADMIN = 201;
// Follows the messages about wrong arguments. A well-formed request that cannot be carried out,
// such as deleting a rule that is not there, prints its error without this hint.
const std::string TRY = "       try 'help routeconfig'\n";

// Feeds the lines to one ip process on its standard input. pclose ends that input, waits for ip
// and returns its exit status, so a line that ip rejects fails the assertion. A fatal assertion
// returns from this helper only; the calling test goes on.
void ip_batch(const std::string& lines) {
  FILE* p = popen("ip -batch - 2>&1", "w");
  ASSERT_NE(p, nullptr);
  fwrite(lines.data(), 1, lines.size(), p);
  ASSERT_EQ(pclose(p), 0) << lines;
}

class Commands : public ::testing::Test {
 protected:
  // Fatal assertions cannot be used in a constructor, so a failed step here is recorded and the
  // test body still runs.
  Commands() {
    EXPECT_TRUE(zlb::tcpip::testing::private_loopback());
    auto& accounts = zlb::acl::testing::builtin_accounts();
    log_in(ROOT);
    // Lets the tests name a command by its bare word instead of its path under /net.
    sh.environ_set("PATH", "/net");
    // Gives defaultgw and routeconfig the start-up settings they work on; a test that attaches
    // null instead sees both refuse.
    commands.attach(&files);
    EXPECT_TRUE(commands.register_commands(sh, "/net", &accounts.default_acl, &accounts.default_acl));
  }

  void log_in(unsigned uid) {
    zlb::acl::context ctx;
    EXPECT_TRUE(zlb::acl::initialise_context(uid, ctx));
    sh.set_auth_context(ctx);
  }
  // What a command line prints for the account.
  std::string run(const std::string& line, unsigned uid = ADMIN) {
    // The account is set anew for every line, so a line run as GUEST does not affect the next one,
    // which is ADMIN again by default.
    log_in(uid);
    // Drops the text of earlier lines, so that the result holds this line's output only.
    out.str("");
    sh.execute(line.c_str(), true);
    return out.str();
  }

  // Declared first, so that the temporary root is in place before the members that work with /etc
  // paths are built, and goes only after them.
  zt::platform::testing::temp_root root;
  std::ostringstream out;
  // Writes into out, which therefore has to be declared before it.
  zlb::command::shell sh{0, "/", out};
  // Built from a path, this config has a store of its own and so offers save; one built over an
  // existing agent does not.
  config commands{true, true, "/etc/config/net", 2, 100, true};
  // Shares the store of commands, so a rule added through routeconfig counts as a change that save
  // then writes.
  net_config files{commands.store()};
};

TEST_F(Commands, RegistrationPutsTheCommandsInTheirDirectoryWithTheirAccessList) {
  zlb::command::node* net = nullptr;
  ASSERT_TRUE(sh.find(net, "/net"));
  std::vector<std::string> words;
  for (const char* w : {"help", "ifconfig", "defaultgw", "netstat", "route", "routeconfig", "save"}) {
    zlb::command::item* i = nullptr;
    // A word that is not found is left out here without a failure; the count after the loop
    // catches it.
    if (net->find(w, i)) {
      words.push_back(w);
      EXPECT_EQ(i->get_acl(), &zlb::acl::testing::builtin_accounts().default_acl);
    }
  }
  EXPECT_EQ(words.size(), 7u);
  EXPECT_EQ(net->get_acl(), &zlb::acl::testing::builtin_accounts().default_acl);

  // Over another's store there is no save; without routes or netstat
  // neither are their commands.
  zlb::configs::agent store("/etc/config/other", 1, 10, true, false, false);
  const struct {
    bool netstat, routes;
    std::vector<std::string> present;
  } cases[] = {
      {true, true, {"help", "ifconfig", "defaultgw", "netstat", "route", "routeconfig"}},
      {false, false, {"help", "ifconfig", "defaultgw"}},
  };
  for (const auto& c : cases) {
    config other(c.netstat, c.routes, store);
    ASSERT_TRUE(other.register_commands(sh, "/other/net", nullptr, nullptr));
    ASSERT_TRUE(sh.find(net, "/other/net"));
    std::vector<std::string> found;
    for (const char* w : {"help", "ifconfig", "defaultgw", "netstat", "route", "routeconfig", "save"}) {
      zlb::command::item* i = nullptr;
      if (net->find(w, i)) {
        found.push_back(w);
        // Both rounds register into the same directory, so the words are erased again. Otherwise
        // netstat and the route commands of the first round would turn up in the second, where
        // they must be absent.
        net->erase(*i);
      }
    }
    EXPECT_EQ(found, c.present);
  }

  // A directory the account may not make: a warning, and nothing inserted.
  log_in(GUEST);
  config refused(true, true, store);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(refused.register_commands(sh, "/net/more", nullptr, nullptr));
  // The warning goes to standard output and not to the shell's stream, hence the capture.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "zlb::tcpip::config: warning: cannot create command path: /net/more\n");
}

TEST_F(Commands, HelpShowsEachCommandsTextAndTheOverview) {
  const std::string overview =
      "TCP/IP help:\n\n help        : Command help. Try 'help <command>' for detailed help.\n\n"
      " ifconfig    : Interface configuration and monitoring.\n defaultgw   : Default gateway configuration.\n"
      " save        : Save the configuration.\n"
      " route       : Routing table.\n routeconfig : Routing rules executed at boot time.\n"
      " netstat     : Display TCP/UDP network statistics.\n";
  EXPECT_EQ(run("help"), overview);
  // An unknown word does not end the command: the overview follows the message.
  EXPECT_EQ(run("help foo"), "help: invalid command: foo\n" + overview);
  EXPECT_EQ(run("help route"), "Route help\n\n route\n\n This command displays the current kernel routing table.\n\n");
  EXPECT_EQ(run("help save"),
            "Save help\n\n save [<-n>]\n\n This command saves the current configuration. If the -n option\n"
            " is provided the save command will see if any changes have been\n made and not save the changes.\n\n");
  EXPECT_EQ(run("help defaultgw"),
            "Default Gateway help\n\n defaultgw [<ip>]\n\n This command configures and displays the default gateway.\n\n"
            " To set the default gateway, the following parameter is required:\n"
            "  <ip>  : The IP address of the default gateway.\n\n");
  // Only the start is compared here: the text has to open with the command's first letter as a
  // capital, so "I" must be found at position 0 for ifconfig.
  for (const char* w : {"ifconfig", "netstat", "routeconfig"})
    EXPECT_EQ(run(std::string("help ") + w).find(std::string(1, static_cast<char>(std::toupper(w[0])))), 0u) << w;

  // Over another's store, without routes: save and the route commands are
  // neither listed nor explained.
  zlb::configs::agent store("/etc/config/other", 1, 10, true, false, false);
  config other(true, false, store);
  std::ostringstream o;
  char help[] = "help", save[] = "save";
  char* argv[] = {help, save, nullptr};
  // This config is registered in no directory, so its help is called directly. The argument count
  // of 2 leaves out the closing null.
  other.help(o, sh, 2, argv);
  EXPECT_EQ(o.str(),
            "help: invalid command: save\nTCP/IP help:\n\n"
            " help        : Command help. Try 'help <command>' for detailed help.\n\n"
            " ifconfig    : Interface configuration and monitoring.\n defaultgw   : Default gateway configuration.\n"
            " netstat     : Display TCP/UDP network statistics.\n");
}

TEST_F(Commands, IfconfigListsEveryInterfaceThatHasAnAddressOfEitherKind) {
  ip_batch(
      "link add zt-c0 type veth peer name zt-c1\n"
      "link set zt-c0 address 02:5a:54:00:0a:0b\n"
      "addr add 192.168.10.1/24 broadcast + dev zt-c0\n"
      "addr add 192.168.10.200/32 dev zt-c0\n"
      "tuntap add mode tun name zt-t0\n"
      "tuntap add mode tun name zt-t1\n"
      "addr add 10.64.0.1 peer 10.64.0.2 dev zt-t0\n"
      "addr add 10.65.0.1/30 dev zt-t0\n");
  const std::string listing = run("ifconfig", GUEST);
  EXPECT_NE(listing.find("lo      address:00:00:00:00:00:00\n"
                         "        inet 127.0.0.1        netmask 255.0.0.0        broadcast 0.0.0.0          \n"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("zt-c0   address:02:5a:54:00:0a:0b\n"
                         "        inet 192.168.10.1     netmask 255.255.255.0    broadcast 192.168.10.255   \n"
                         "        inet 192.168.10.200   netmask 255.255.255.255  broadcast 0.0.0.0          \n"),
            std::string::npos)
      << listing;
  // No link address: the first address on the name's line.
  EXPECT_NE(listing.find("zt-t0   inet 10.64.0.1        netmask 0.0.0.0          broadcast 0.0.0.0          \n"
                         "        inet 10.65.0.1        netmask 255.255.255.252  broadcast 0.0.0.0          \n"),
            std::string::npos)
      << listing;
  // With no address of either kind, the interface must not be listed at all.
  EXPECT_EQ(listing.find("zt-t1"), std::string::npos) << listing;
  EXPECT_NE(listing.find("zt-c1   address:"), std::string::npos);
  // The stream's state is the shell's again afterwards.
  out << 255;
  // listing was copied before 255 was written, so the rest of the stream is that number alone. A
  // stream left in hexadecimal would give "ff".
  EXPECT_EQ(out.str().substr(listing.size()), "255");
  // Deleting one end of a veth pair removes the other, so zt-c1 needs no line of its own.
  ip_batch("link del zt-c0\ntuntap del mode tun name zt-t0\ntuntap del mode tun name zt-t1\n");
}

TEST_F(Commands, IfconfigWritesAnInterfacesStartUpAddressOnlyWhenAllIsGiven) {
  root.write("/etc/rc.conf", "hostname=\"unit\"\n");
  root.write("/etc/ifconfig.eth0", "inet 10.0.0.1 netmask 255.0.0.0\n");
  // The right to change settings is checked before the arguments: the same incomplete line gives
  // the guest this error and the administrator the usage text.
  EXPECT_EQ(run("ifconfig eth0 192.168.1.1", GUEST), "error: Permission denied.\n");
  EXPECT_EQ(run("ifconfig eth0 192.168.1.1"), "usage: ifconfig <dev> <ip> <mask>\n");
  EXPECT_EQ(run("ifconfig eth0 192.168.1.x 255.255.255.0"), "ifconfig: set for eth0 failed.\n");
  EXPECT_EQ(run("ifconfig eth0 192.168.1.1 255.255.255.y"), "ifconfig: set for eth0 failed.\n");
  // Both addresses are good, but eth1 has no start-up file under this root, and the command does
  // not go on to make one.
  EXPECT_EQ(run("ifconfig eth1 192.168.1.1 255.255.255.0"), "ifconfig: set for eth1 failed.\n");
  EXPECT_EQ(run("ifconfig ../rc.conf 192.168.1.1 255.255.255.0"), "ifconfig: set for ../rc.conf failed.\n");
  // Compared after all the refused lines, so that a line which reported failure but still wrote
  // something would show.
  EXPECT_EQ(root.read("/etc/ifconfig.eth0"), "inet 10.0.0.1 netmask 255.0.0.0\n");
  EXPECT_EQ(root.read("/etc/rc.conf"), "hostname=\"unit\"\n");

  EXPECT_EQ(run("ifconfig eth0 192.168.1.1 255.255.255.0"),
            "ifconfig: set for eth0 successful.\nifconfig: a reboot is required before changes take effect.\n");
  EXPECT_EQ(root.read("/etc/ifconfig.eth0"), "inet 192.168.1.1 netmask 255.255.255.0\n");
  // Setting a fixed address also turns the dhclient setting off. The line is added at the end
  // because the file had none, and the host name stays as it was.
  EXPECT_EQ(root.read("/etc/rc.conf"), "hostname=\"unit\"\ndhclient=NO\n");
}

TEST_F(Commands, DefaultgwShowsAndSetsTheStartUpDefaultRoute) {
  root.write("/etc/rc.conf", "defaultroute=\"10.0.0.254\"\n");
  EXPECT_EQ(run("defaultgw", GUEST), "defaultgw: The default gateway is 10.0.0.254\n");
  EXPECT_EQ(run("defaultgw 10.0.0.1", GUEST), "error: Permission denied.\n");
  // A text that gives no address prints nothing at all, so the comparison of the file is what
  // shows that the old gateway stayed.
  EXPECT_EQ(run("defaultgw not-an-address.invalid"), "");
  EXPECT_EQ(root.read("/etc/rc.conf"), "defaultroute=\"10.0.0.254\"\n");
  EXPECT_EQ(run("defaultgw 10.0.0.1"),
            "defaultgw: set of gateway successful.\ndefaultgw: a reboot is required before changes take effect.\n");
  EXPECT_EQ(root.read("/etc/rc.conf"), "defaultroute=\"10.0.0.1\"\n");
  ::unlink(root("/etc/rc.conf").c_str());
  // Setting needs an existing rc.conf and does not create one, while reading without the file
  // reports 0.0.0.0.
  EXPECT_EQ(run("defaultgw 10.0.0.2"), "defaultgw: set of gateway failed.\n");
  EXPECT_EQ(run("defaultgw"), "defaultgw: The default gateway is 0.0.0.0\n");

  // Without start-up settings there is nothing to read, and a guest still
  // may not try to change them.
  commands.attach(nullptr);
  EXPECT_EQ(run("defaultgw"), "error: Cannot read default gateway.\n");
  EXPECT_EQ(run("defaultgw 10.0.0.1"), "error: Cannot read default gateway.\n");
  EXPECT_EQ(run("defaultgw 10.0.0.1", GUEST), "error: Permission denied.\n");
  // Without start-up settings routeconfig is unsupported as a whole, its plain listing included.
  EXPECT_EQ(run("routeconfig add -host 10.0.0.1"), "This command is not supported.\n");
  EXPECT_EQ(run("routeconfig", GUEST), "This command is not supported.\n");
}

TEST_F(Commands, RouteconfigAddsListsAndDeletesTheStartUpRules) {
  const std::string header = "Index  Type   Destination     Netmask         Gateway\n";
  // An empty list still prints the heading, and a guest may read it.
  EXPECT_EQ(run("routeconfig", GUEST), header);
  // A successful add answers with the complete new list instead of a message of its own.
  EXPECT_EQ(run("routeconfig add -net 10.1.0.0 netmask 255.255.0.0 gw 192.168.1.254"),
            header + "1      net    10.1.0.0        255.255.0.0     192.168.1.254   \n");
  const std::string two = header +
                          "1      net    10.1.0.0        255.255.0.0     192.168.1.254   \n"
                          "2      host   10.2.0.9        0.0.0.0         0.0.0.0         \n";
  // Words after the complete rule are ignored, and a netmask or gateway that was not given is
  // shown as 0.0.0.0.
  EXPECT_EQ(run("routeconfig add -host 10.2.0.9 extra words"), two);

  const struct {
    const char* line;
    std::string expected;
  } refused[] = {
      {"routeconfig add", "error: expecting '-host' or '-net'\n" + TRY},
      {"routeconfig add -any 10.0.0.0", "error: expecting '-host' or '-net'\n" + TRY},
      {"routeconfig add -host", "error: expecting a destination.\n" + TRY},
      {"routeconfig add -host 10.0.0.x", "error: invalid destination address.\n" + TRY},
      {"routeconfig add -net 10.0.0.0 gw", "error: need a gateway address for gw option.\n" + TRY},
      {"routeconfig add -net 10.0.0.0 gw 10.0.0.z", "error: invalid gateway address.\n" + TRY},
      {"routeconfig add -net 10.0.0.0 netmask", "error: need a netmask for the netmask option.\n" + TRY},
      {"routeconfig add -net 10.0.0.0 netmask 255.q", "error: invalid netmask.\n" + TRY},
      {"routeconfig del", "error: need more arguments.\n" + TRY},
      {"routeconfig del 3", "error: failed to delete rule.\n"},
      {"routeconfig del 4294967297", "error: failed to delete rule.\n"},
      {"routeconfig list", "error: unknown option.\n" + TRY},
  };
  for (const auto& c : refused) EXPECT_EQ(run(c.line), c.expected) << c.line;
  EXPECT_EQ(run("routeconfig add -host 10.3.0.1", GUEST), "error: Permission denied.\n");
  EXPECT_EQ(run("routeconfig del 1", GUEST), "error: Permission denied.\n");
  // None of the refused lines may have changed the list. That includes "del 4294967297": the
  // number is 2^32 + 1, which cut to 32 bits would be 1 and would delete the first rule.
  EXPECT_EQ(run("routeconfig"), two);

  // Three more rules on top of the two stored make five, which fills the list, so the sixth is
  // refused.
  for (const char* d : {"10.3.0.1", "10.4.0.1", "10.5.0.1"}) run(std::string("routeconfig add -host ") + d);
  EXPECT_EQ(run("routeconfig add -host 10.6.0.1"), "error: failed to set new route config.\n");
  // The remaining rules move up by one and are numbered again from 1, so an index holds only until
  // the next deletion.
  EXPECT_EQ(run("routeconfig del 1"), header +
                                          "1      host   10.2.0.9        0.0.0.0         0.0.0.0         \n"
                                          "2      host   10.3.0.1        0.0.0.0         0.0.0.0         \n"
                                          "3      host   10.4.0.1        0.0.0.0         0.0.0.0         \n"
                                          "4      host   10.5.0.1        0.0.0.0         0.0.0.0         \n");
}

TEST_F(Commands, SaveWritesTheCommandsOwnStoreOrTellsWhetherItChanged) {
  EXPECT_EQ(run("save -n"), "Configuration not modified.\n");
  run("routeconfig add -net 10.1.0.0 netmask 255.255.0.0 gw 192.168.1.254");
  EXPECT_EQ(run("save -n"), "Configuration modified.\n");
  EXPECT_EQ(run("save -x"), "error: invalid option:-x\n");
  // The bad word is reported although a valid -n comes before it, and the answer to -n is not
  // printed first.
  EXPECT_EQ(run("save -n -x"), "error: invalid option:-x\n");
  EXPECT_EQ(run("save", GUEST), "error: Permission denied.\n");
  // The store may write to either of the two files, so both are read together. Nothing in them yet
  // shows that the checks with -n, the bad options and the guest's attempt saved nothing.
  EXPECT_EQ(root.read("/etc/config/net.0") + root.read("/etc/config/net.1"), "");
  EXPECT_EQ(run("save"), "Configuration saved.\n");
  EXPECT_NE((root.read("/etc/config/net.0") + root.read("/etc/config/net.1")).find("1;10.1.0.0;255.255.0.0"),
            std::string::npos);
  // A word that merely begins with -n is taken as -n. The save just before has cleared the
  // modified state.
  EXPECT_EQ(run("save -nothing"), "Configuration not modified.\n");
}

TEST_F(Commands, NetstatRefusesUnknownOptionsBeforeRunningAnything) {
  // Each line starts with the accepted option -t, so comparing the whole output also shows that no
  // statistics were printed before the bad word was met.
  for (const char* option : {"-x", "t", "-", "--tcp"})
    EXPECT_EQ(run(std::string("netstat -t ") + option), std::string("error: invalid option:") + option + "\n");
}

TEST_F(Commands, TenSessionsListAtOnceAndEachSeesTheWholeListing) {
  ip_batch("link add zt-d0 type veth peer name zt-d1\naddr add 192.168.20.1/24 dev zt-d0\n");
  const std::string expected = run("ifconfig");
  // Makes sure the reference listing really holds the new interface; sessions that all agreed on
  // an incomplete listing would prove nothing.
  ASSERT_NE(expected.find("inet 192.168.20.1 "), std::string::npos);
  // The copies made below take over the account of sh, so it has to be set before them.
  log_in(ADMIN);
  std::vector<std::unique_ptr<zlb::command::shell>> sessions;
  // Given its full size at once: the shells go on writing to these streams, and a vector that grew
  // would move them.
  std::vector<std::ostringstream> outputs(10);
  for (auto& o : outputs) {
    sessions.push_back(std::make_unique<zlb::command::shell>(sh));
    sessions.back()->redirect(o);
  }
  std::vector<std::thread> threads;
  // s refers to the element in sessions, so each thread keeps its own shell when the loop moves
  // on. sessions must therefore stay unchanged until the threads are joined.
  for (auto& s : sessions)
    threads.emplace_back([&s] {
      for (int i = 0; i < 5; ++i) s->execute("ifconfig", true);
    });
  // The outputs may be read only once every thread has finished writing.
  for (auto& t : threads) t.join();
  for (auto& o : outputs) {
    std::string all = o.str();
    std::string five;
    for (int i = 0; i < 5; ++i) five += expected;
    // Five exact copies are expected, so a line lost, repeated or mixed in from another session
    // breaks the comparison.
    EXPECT_EQ(all, five);
  }
  ip_batch("link del zt-d0\n");
}

}  // namespace
