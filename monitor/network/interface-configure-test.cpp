// Applying the addressing settings: the command lines that reach the
// simulated unit's stand-ins for each mode, what is left alone when nothing
// changed, the DHCP client's files and the LAN port's power.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "monitor/network/registry-fixture.h"

namespace zt::qnv::interface::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using device = fake_kernel::device;

constexpr std::uint32_t MASK24 = ip(255, 255, 255, 0);

class applying : public registry_fixture {
 protected:
  // The product's LAN power switch is recorded; the product the service
  // selected stays alive beside it (its LEDs are the service's).
  applying() : selected(std::move(s->get_arena().board_support)) {
    s->get_arena().board_support = std::make_unique<recording_board>();
    power = static_cast<recording_board*>(s->get_arena().board_support.get());
  }
  ~applying() override { s->get_arena().board_support = std::move(selected); }

  // The records since the last call, in order, once the client started in
  // the background has recorded its call too (when one was started).
  std::string records_with_client(bool started) {
    for (int i = 0; started && i < 1000 && records().find("dhcpcd", records_seen_) == std::string::npos; ++i)
      usleep(5000);
    std::string fresh = new_records();
    // The background client's line may come anywhere after its start.
    std::vector<std::string> lines;
    std::istringstream in(fresh);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::stable_partition(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("dhcpcd", 0) != 0; });
    std::string out;
    for (auto& l : lines) out += l;
    return out;
  }

  std::unique_ptr<zthw::Modems::QNV> selected;
  recording_board* power;
};

TEST_F(applying, the_loopback_is_configured_by_its_mode_and_by_force) {
  registry().set_active(IFACE_LAN, false);
  const std::string flush = "ip addr flush dev lo\n";
  const std::string alias = "ifconfig lo:1 127.0.0.1 netmask 255.0.0.0 up\n";
  const std::string host = "ifconfig lo 172.16.0.1 netmask 255.255.255.255 up\n";
  struct {
    const char* step;
    int mode;
    bool force;
    std::string expected;
  } steps[] = {
      {"off, forced at start", MODE_OFF, true, flush + "ifconfig lo up\n" + alias + "ifconfig lo mtu 1500\n"},
      {"off, unchanged", MODE_OFF, false, ""},
      {"static, new", MODE_STATIC, false, flush + host + alias},
      {"static, unchanged", MODE_STATIC, false, ""},
      {"static, forced", MODE_STATIC, true, flush + host + alias},
      {"off after static", MODE_OFF, false, flush + "ifconfig lo up\n" + alias},
      {"off, forced again", MODE_OFF, true, flush + "ifconfig lo up\n" + alias},
  };
  loopback().address = zlb::tcpip::address(ip(172, 16, 0, 1), 0);
  loopback().netmask = zlb::tcpip::address(0xFFFFFFFFUL, 0);
  for (auto& st : steps) {
    loopback().mode = st.mode;
    registry().set_configuration(st.force);
    EXPECT_EQ(new_records(), st.expected) << st.step;
  }
  EXPECT_EQ(power->calls(), "") << "only the LAN has a power switch";

  // Configured, the Loopback is up with its address, without asking the kernel.
  loopback().mode = MODE_STATIC;
  registry().set_configuration(false);
  EXPECT_EQ(loopback().link_up.load(), 1);
  EXPECT_EQ(loopback().current_address.get_address_str(), "172.16.0.1");
  EXPECT_EQ(kernel.begins(), 0);

  // No DHCP on the Loopback: reported, nothing run.
  new_records();
  loopback().mode = MODE_DHCP;
  CaptureStdout();
  registry().set_configuration(true);
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("ASSERT FAILED: "), std::string::npos) << out;
  EXPECT_NE(out.find("set_configuration"), std::string::npos) << out;
  EXPECT_EQ(new_records(), "");
}

TEST_F(applying, a_static_lan_is_addressed_once_and_then_only_what_changed) {
  registry().set_active(IFACE_LOOPBACK, false);
  kernel.set("eth0", device{true, 0, 0, 0, 0, {}});
  registry().set_configuration(false);
  EXPECT_EQ(new_records(), "ifconfig eth0 10.10.10.10 netmask 255.255.255.0\nifconfig eth0 mtu 1500\n");
  EXPECT_EQ(power->calls(), "on ");

  // Up with the configured address: nothing to run.
  kernel.set("eth0", device{true, fake_kernel::UP, ip(10, 10, 10, 10), 0, MASK24, {}});
  registry().set_configuration(false);
  EXPECT_EQ(new_records(), "");
  // Only the MTU changed: only its command.
  lan().mtu = 1400;
  registry().set_configuration(false);
  EXPECT_EQ(new_records(), "ifconfig eth0 mtu 1400\n");
  // A new address.
  lan().address = zlb::tcpip::address(ip(10, 1, 0, 5), 0);
  registry().set_configuration(false);
  EXPECT_EQ(new_records(), "ifconfig eth0 10.1.0.5 netmask 255.255.255.0\n");
}

TEST_F(applying, dhcp_starts_the_client_with_its_up_script_and_a_static_setting_stops_it) {
  registry().set_active(IFACE_LOOPBACK, false);
  kernel.set("eth0", device{true, 0, 0, 0, 0, {}});
  lan().mode = MODE_DHCP;
  root.write("/etc/config/dhcpcd-eth0.info", "DNS=10.0.0.1\n");
  root.write("/etc/config/dhcpcd-eth0.cache", "old lease");
  registry().set_configuration(false);
  EXPECT_EQ(records_with_client(true), "ifconfig eth0 0.0.0.0\n"
                                       "ifconfig eth0 down\n"
                                       "ifconfig eth0 mtu 1500\n"
                                       "dhcpcd -R -G -t 0 -c " + root("/tmp/dhcp-up.eth0") + " eth0\n");
  EXPECT_EQ(power->calls(), "on ");
  EXPECT_FALSE(fs::exists(root("/etc/config/dhcpcd-eth0.info")));
  EXPECT_FALSE(fs::exists(root("/etc/config/dhcpcd-eth0.cache")));
  EXPECT_EQ(root.read("/tmp/dhcp-up.eth0"), "#!/bin/sh\necho 1 > " + root("/tmp/ifev.eth0") + "\nsh " +
                                                root("/etc/ip-up") + "\n");

  // The lease came: nothing to do while the link is up.
  pid_t client = start_daemon();
  root.write("/var/run/dhcpcd-eth0.pid", std::to_string(client) + "\n");
  kernel.set("eth0", device{true, fake_kernel::UP, ip(10, 2, 0, 51), 0, MASK24, {}});
  registry().set_configuration(false);
  EXPECT_EQ(records_with_client(false), "");

  // The link went down: the client that still runs is stopped before the
  // next one starts, never left beside it.
  kernel.set("eth0", device{true, 0, ip(10, 2, 0, 51), 0, MASK24, {}});
  registry().set_configuration(false);
  EXPECT_EQ(ended_by(client), SIGTERM);
  EXPECT_EQ(records_with_client(true), "ifconfig eth0 0.0.0.0\n"
                                       "ifconfig eth0 down\n"
                                       "dhcpcd -R -G -t 0 -c " + root("/tmp/dhcp-up.eth0") + " eth0\n");

  // Static: the client named in its pid file is stopped and the file goes.
  client = start_daemon();
  root.write("/var/run/dhcpcd-eth0.pid", std::to_string(client) + "\n");
  lan().mode = MODE_STATIC;
  registry().set_configuration(false);
  EXPECT_EQ(ended_by(client), SIGTERM);
  EXPECT_FALSE(fs::exists(root("/var/run/dhcpcd-eth0.pid")));
  EXPECT_EQ(records_with_client(false), "ifconfig eth0 10.10.10.10 netmask 255.255.255.0\n");
}

TEST_F(applying, off_takes_a_lan_that_is_up_down_and_powers_it_off) {
  registry().set_active(IFACE_LOOPBACK, false);
  lan().mode = MODE_OFF;
  kernel.set("eth0", device{true, 0, 0, 0, 0, {}});
  registry().set_configuration(false);
  EXPECT_EQ(new_records(), "ifconfig eth0 mtu 1500\n") << "a link that is down is left alone";

  pid_t client = start_daemon();
  root.write("/var/run/dhcpcd-eth0.pid", std::to_string(client) + "\n");
  kernel.set("eth0", device{true, fake_kernel::UP, ip(10, 2, 0, 51), 0, MASK24, {}});
  registry().set_configuration(false);
  EXPECT_EQ(ended_by(client), SIGTERM);
  EXPECT_FALSE(fs::exists(root("/var/run/dhcpcd-eth0.pid")));
  EXPECT_EQ(new_records(), "ifconfig eth0 down\n");
  EXPECT_EQ(power->calls(), "off ");
}

TEST_F(applying, inactive_and_unconfigurable_interfaces_are_left_alone_and_changes_are_queued_at_once) {
  registry().set_active(IFACE_LOOPBACK, false);
  data* csd = registry().register_interface(IFACE_WLS_CSD, "WLS CSD", "ppp6", CLASS_DIAL, false);
  csd->mode = MODE_STATIC;
  registry().set_active(IFACE_LAN, false);
  registry().set_configuration(true);
  EXPECT_EQ(new_records(), "");

  // What the commands changed is evaluated before set_configuration returns.
  registry().set_active(IFACE_LAN, true);
  kernel.set("eth0", device{true, fake_kernel::UP, ip(10, 10, 10, 10), 0, MASK24, {}});
  registry().set_configuration(false);
  auto queued = events();
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.back().first, "LAN");
}

}  // namespace
}  // namespace zt::qnv::interface::testing
