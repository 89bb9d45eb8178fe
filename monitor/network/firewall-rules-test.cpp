// The firewall's rules against golden files: settings and interface states
// in (testdata/firewall/NAME.settings), the command lines of a rebuild out
// (NAME.lines). Also the connection-tracking modules, ports written back,
// an over-long rule, and the lines run through the simulated unit's
// stand-ins with the unit's paths under the root.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "monitor/network/firewall-manager.h"
#include "monitor/network/network-test-support.h"

namespace zt::qnv::firewall {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using network::testing::network_fixture;
using network::testing::read_file;
using network::testing::split_lines;

class firewall_rules : public network_fixture {
 protected:
  firewall_rules() { capture(); }

  manager& firewall() { return units().firewall; }

  // The lines of every later rebuild, built and never run.
  void capture() {
    firewall().commands().observe([this](const std::string& line) { lines.push_back(line); }, false);
  }

  // The interfaces and service accesses a settings text registers, the
  // firewall's interface set-up, the settings and the interfaces' state;
  // beside the fixture's lines:
  //   @aggregate LABEL ID...
  //   @access NAME on|off PROTOCOL:PORT...
  void load(const std::string& text) {
    apply_registrations(text);
    for (const auto& line : split_lines(text)) {
      std::istringstream words(line);
      std::string tag;
      words >> tag;
      if (tag == "@aggregate") {
        auto a = std::make_unique<interface::aggregate_interface>();
        words >> a->label;
        for (int id; words >> id;) {
          interface::data* d = registry().find_interface(static_cast<interface::interfaces>(id));
          a->members.push_back(d);
          d->aggregate = a.get();
        }
        aggregates.push_back(std::move(a));
      } else if (tag == "@access") {
        std::string name, state;
        words >> name >> state;
        auto access = std::make_unique<service_access>(store(), name.c_str());
        access->enabled.store(state == "on");
        for (std::string pair; words >> pair;)
          access->add_rule(std::stoi(pair.substr(0, pair.find(':'))), std::stoi(pair.substr(pair.find(':') + 1)));
        firewall().register_service_access(access.get());
        accesses.push_back(std::move(access));
      }
    }
    firewall().setup_interfaces();
    apply_settings(text, [this](bool again) { firewall().update(again); });
    apply_interfaces(text);
  }

  std::vector<std::string> lines;
  std::vector<std::unique_ptr<interface::aggregate_interface>> aggregates;
  std::vector<std::unique_ptr<service_access>> accesses;
};

class firewall_golden : public firewall_rules, public ::testing::WithParamInterface<const char*> {};

TEST_P(firewall_golden, a_rebuild_gives_the_lines_of_its_golden_file) {
  std::string name = GetParam();
  load(read_file(std::string(ZT_TESTDATA) + "/firewall/" + name + ".settings"));
  CaptureStdout();
  firewall().execute_firewall_rules();
  std::string said = GetCapturedStdout();
  if (!said.empty()) lines.push_back("# said: " + said.substr(0, said.size() - 1));
  expect_golden("firewall/" + name + ".lines", lines);
}

INSTANTIATE_TEST_SUITE_P(cases, firewall_golden,
                         ::testing::Values("wan-web-8080", "policy-0", "wan-down", "aggregates", "port-forwards",
                                           "custom-nat", "filters", "service-access"));

TEST_F(firewall_rules, a_port_out_of_range_is_replaced_by_the_standard_one_and_written_back) {
  load("pkt-filter-5 z=1;f=1;a=0;g=1;j=70000\n@interface 5 up 198.51.100.2 255.255.255.0\n");
  firewall().execute_firewall_rules();
  firewall().finalise();
  EXPECT_EQ(std::string(store().get("pkt-filter-5")->peek()),
            "z=1;b=0;c=1;d=0;e=1;f=1;a=80;w=0;h=443;g=1;j=23;m=0;n=22;i=0;s=0;k=161");
}

TEST_F(firewall_rules, connection_tracking_modules_follow_their_flags_once_each) {
  load("fw-conntrack-conf a=1;d=1;\n");
  firewall().setup_conntracks();
  firewall().setup_conntracks();
  store().get("fw-conntrack-conf")->set("a=0;b=1;d=1;");
  firewall().update(true);
  firewall().finalise();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "modprobe  nf_conntrack_ftp", "modprobe  nf_nat_ftp", "modprobe  nf_conntrack_pptp",
                       "modprobe  nf_nat_pptp", "modprobe -r  nf_nat_ftp", "modprobe -r  nf_conntrack_ftp",
                       "modprobe  nf_conntrack_tftp", "modprobe  nf_nat_tftp"}));
}

TEST_F(firewall_rules, programs_are_the_units_under_its_root_and_never_the_hosts) {
  // Named without a path: found under the root, or not run at all.
  EXPECT_EQ(command_runner::host_line("route del default metric 0"), "");
  EXPECT_EQ(command_runner::host_line("conntrack -F"), "");
  std::filesystem::copy_file(std::string(ZT_SIM_DIR) + "/sbin/route", root("/sbin/route"));
  EXPECT_EQ(command_runner::host_line("route del default metric 0"), root("/sbin/route") + " del default metric 0");
  // The host's shell runs the unit's scripts.
  EXPECT_EQ(command_runner::host_line("sh /etc/iptables-gw-once"), "sh " + root("/etc/iptables-gw-once"));
  EXPECT_EQ(command_runner::host_line("/bin/sh /etc/iptables-gw eth0"), "/bin/sh " + root("/etc/iptables-gw") + " eth0");
  EXPECT_EQ(command_runner::host_line("/bin/iptables -A spi -i eth0 -j ACCEPT"), "");
  std::filesystem::create_directories(root("/bin"));
  std::filesystem::copy_file(std::string(ZT_SIM_DIR) + "/bin/iptables", root("/bin/iptables"));
  EXPECT_EQ(command_runner::host_line("/bin/iptables -A spi -i eth0 -j ACCEPT"),
            root("/bin/iptables") + " -A spi -i eth0 -j ACCEPT");
  // A line that names no program of the unit is not run, and says nothing.
  command_runner runner("TEST: ");
  CaptureStdout();
  EXPECT_TRUE(runner.run("conntrack -F"));
  EXPECT_TRUE(runner.run("route add default gw 10.0.0.1 metric 0"));
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(records(), "route add default gw 10.0.0.1 metric 0\n");
}

TEST_F(firewall_rules, start_runs_the_once_script_then_a_rebuild_through_the_units_programs) {
  for (const char* f : {"bin/iptables", "bin/iptables-restore", "sbin/conntrack", "sbin/modprobe", "etc/iptables-gw",
                        "etc/iptables-gw-once"}) {
    std::filesystem::create_directories(std::filesystem::path(root("/" + std::string(f))).parent_path());
    std::filesystem::copy_file(std::string(ZT_SIM_DIR) + "/" + f, root("/" + std::string(f)));
  }
  firewall().commands().observe([this](const std::string& line) { lines.push_back(line); }, true);
  load("fw-conntrack-conf a=1;\npkt-filter-5 z=0\n@interface 5 up 198.51.100.2 255.255.255.0\n");
  firewall().start();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "modprobe  nf_conntrack_ftp");
  EXPECT_EQ(lines[2], "sh /etc/iptables-gw-once");
  EXPECT_EQ(lines[3], "/bin/sh /etc/iptables-gw eth0");
  EXPECT_EQ(lines.back(), "conntrack -F");
  // Each line ran: the scripts reset through iptables-restore, each rule
  // through iptables with the same words.
  std::string expected = "modprobe nf_conntrack_ftp\nmodprobe nf_nat_ftp\niptables-restore\niptables-restore\n";
  for (const auto& line : lines) {
    if (line.rfind("/bin/iptables ", 0) != 0) continue;
    std::istringstream words(line.substr(std::string("/bin/").size()));
    std::string record;
    for (std::string w; words >> w;) record += (record.empty() ? "" : " ") + w;
    expected += record + "\n";
  }
  expected += "conntrack -F\n";
  EXPECT_EQ(records(), expected);
}

}  // namespace
}  // namespace zt::qnv::firewall
