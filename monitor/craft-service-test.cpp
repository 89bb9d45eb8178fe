// The maintenance commands save and ifaces, run through a shell session of
// the daemon's own shell: their errors, permissions and tables, and the
// settings a change leaves for the next save.
#include <gtest/gtest.h>

#include <sstream>

#include "monitor/service-test-support.h"
#include "zlb/acl/users.h"
#include "zlb/command/shell.h"

namespace zt::qnv::testing {
namespace {

class craft_commands : public unit_fixture {
 protected:
  craft_commands() {
    s = std::make_unique<service>("/web");
    s->get_arena().interfaces.set_probe(&kernel);
  }

  // Runs a line as the user in a session copy of the root shell; its output.
  std::string run(const std::string& line, unsigned uid = 201) {
    zlb::command::shell session(s->get_arena().shell);
    zlb::acl::context who;
    zlb::acl::initialise_context(uid, who);
    session.set_auth_context(who);
    std::ostringstream out;
    session.redirect(out);
    session.execute(line.c_str(), true);
    return out.str();
  }

  interface::testing::fake_kernel kernel;
  std::unique_ptr<service> s;
};

TEST_F(craft_commands, ifaces_refuses_what_it_cannot_apply_with_its_message) {
  struct {
    const char* line;
    const char* output;
  } cases[] = {
      {"ifaces -x", "error: unknown option.\n"},
      {"ifaces WAN", "error: no match for interface WAN\n       valid intefaces are: LAN Loopback \n"},
      {"ifaces LAN mode", "error: mode needs a paramter.\n"},
      {"ifaces LAN mode auto", "error: valid modes are: off static dhcp\n"},
      {"ifaces LAN ip 10.1.0", "error: invalid IP address\n"},
      {"ifaces LAN ip 0.0.0.0", "error: invalid IP address\n"},
      {"ifaces LAN ip lan.example", "error: invalid IP address\n"},
      {"ifaces LAN netmask 0.0.0.0", "error: invalid netmask.\n"},
      {"ifaces LAN colour red", "error: valid options are: mode ip netmask\n"},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.line), c.output) << c.line;
  // Nothing of it reached the settings.
  auto& lan = *s->get_arena().interfaces.find_interface(interface::IFACE_LAN);
  EXPECT_EQ(lan.mode, interface::MODE_STATIC);
  EXPECT_EQ(lan.address.get_address_str(), "10.10.10.10");

  // Naming an interface takes write permission; the tables do not.
  EXPECT_EQ(run("ifaces LAN mode dhcp", 200), "error: Permission denied.\n");
  EXPECT_EQ(run("ifaces -c", 200).rfind("Network Interface Configuration\n", 0), 0u);
  EXPECT_EQ(run("save -f", 200), "error: Permission denied.\n");
  EXPECT_EQ(run("save now"), "error: unknown option.\n");
}

TEST_F(craft_commands, ifaces_sets_the_configured_values_and_shows_both_tables) {
  // The name column is as wide as the longest name.
  EXPECT_EQ(run("ifaces 0 mode static ip 10.1.0.5 netmask 255.255.0.0 -c"),
            "Network Interface Configuration\n"
            "Iface    Mode   IP Address      Netmask\n"
            "LAN      static 10.1.0.5        255.255.0.0     \n"
            "Loopback off    0.0.0.0         255.255.255.0   \n");

  using device = interface::testing::fake_kernel::device;
  kernel.set("eth0", device{true, interface::testing::fake_kernel::UP, interface::testing::ip(10, 1, 0, 5), 0,
                            interface::testing::ip(255, 255, 0, 0), {123456, 10, 654321, 20}});
  s->get_arena().interfaces.check();
  EXPECT_EQ(run("ifaces"),
            "Network Interface Status\n"
            "Iface      Mode   State   IP Address      Netmask         Bytes Rx   Bytes Tx\n"
            "LAN        off     up     10.1.0.5        255.255.0.0     123456     654321    \n"
            "Loopback   off     down   0.0.0.0         255.255.255.0   0          0         \n");

  // The values wait for the save, which writes them into the record.
  s->write_config();
  EXPECT_STREQ(s->get_arena().store.get("iface-LAN")->peek(),
               "m=1;d=0;i=10.1.0.5;n=255.255.0.0;g=10.10.10.1;t=1500");
}

// The status table lists the interfaces the unit has now, a tunnel that is
// set up under its name, one that is not (still "XXX") not at all, and its
// columns stay in line whatever the length of a name.
TEST_F(craft_commands, ifaces_lists_the_active_interfaces_in_aligned_columns) {
  auto& registry = s->get_arena().interfaces;
  interface::data* tunnel = registry.register_interface(interface::IFACE_PPTP, "XXX", "ppp20", interface::CLASS_VPN, false);
  tunnel->active = false;
  interface::data* ipsec = registry.register_interface(interface::IFACE_IPSEC, "IPsec", "ipsec+", interface::CLASS_VPN, false);
  ipsec->label = "IPsec-1_Head-office";
  const std::string table = run("ifaces");
  EXPECT_EQ(table.find("XXX"), std::string::npos) << table;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "Network Interface Status");
  std::getline(lines, line);
  const std::size_t mode = line.find(" Mode ");
  ASSERT_NE(mode, std::string::npos) << line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    names.push_back(line.substr(0, line.find(' ')));
    // The name, then blanks up to the mode column.
    EXPECT_EQ(line.find_first_not_of(' ', names.back().size()), mode + 1) << line;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"LAN", "Loopback", "IPsec-1_Head-office"}));
}

}  // namespace
}  // namespace zt::qnv::testing
