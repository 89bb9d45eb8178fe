// The firewall's rules against golden files: settings and interface states
// in (testdata/firewall/NAME.settings), the command lines of a rebuild out
// (NAME.lines). Also the connection-tracking modules, ports written back,
// an over-long rule, the lines run through the simulated unit's stand-ins
// with the unit's paths under the root, and each table loaded as one
// transaction, a refused one reported by the line its loader names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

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

  // The simulated unit's programs and scripts the firewall runs.
  void install_programs(const char* restore = nullptr) {
    for (const char* p : {"bin/iptables", "bin/iptables-restore", "sbin/conntrack", "sbin/modprobe", "etc/iptables-gw",
                          "etc/iptables-gw-once"}) {
      std::string file = root("/" + std::string(p));
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      std::filesystem::remove(file);
      std::filesystem::copy_file(std::string(ZT_SIM_DIR) + "/" + p, file);
    }
    if (restore != nullptr) {
      root.write("/bin/iptables-restore", restore);
      std::filesystem::permissions(root("/bin/iptables-restore"), std::filesystem::perms::owner_all);
    }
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

// A rebuild's iptables lines as iptables-restore lines, by table.
std::map<std::string, std::vector<std::string>> by_table(const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::string>> tables;
  for (const auto& line : lines) {
    if (line.rfind("/bin/iptables ", 0) != 0) continue;
    std::istringstream words(line.substr(std::string("/bin/iptables ").size()));
    std::string table = "filter", rule;
    for (std::string w; words >> w;) {
      if (w == "-t" && words >> w) {
        table = w;
      } else {
        rule += (rule.empty() ? "" : " ") + w;
      }
    }
    tables[table].push_back(rule);
  }
  return tables;
}

TEST_F(firewall_rules, start_runs_the_once_script_then_loads_each_table_in_one_transaction) {
  install_programs();
  firewall().commands().observe([this](const std::string& line) { lines.push_back(line); }, true);
  load(read_file(std::string(ZT_TESTDATA) + "/firewall/custom-nat.settings"));
  firewall().start();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "sh /etc/iptables-gw-once");
  EXPECT_EQ(lines[1], "/bin/sh /etc/iptables-gw eth0");
  EXPECT_EQ(lines.back(), "conntrack -F");

  // The once script resets from its input; then one loader per table, each
  // handed a file, and no rule as a command of its own.
  std::vector<std::string> calls, kept;
  for (const auto& record : split_lines(records())) {
    std::istringstream words(record);
    std::string program, first, file;
    words >> program >> first >> file;
    if (program == "iptables-restore-file")
      kept.push_back(first);
    else
      calls.push_back(program + (first.empty() ? "" : " " + first));
    if (program == "iptables-restore" && !file.empty()) {
      EXPECT_EQ(file.find(root("/tmp/")), 0u) << record;
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"iptables-restore", "iptables-restore --noflush",
                                             "iptables-restore --noflush", "iptables-restore --noflush",
                                             "conntrack -F"}));

  // Each table's input: the layout the script prints for the LAN, then every
  // rule of that table in the order it was built, then its commit.
  ASSERT_EQ(kept.size(), 3u);
  std::vector<std::string> layout = split_lines(root.read("/tmp/iptables-gw.layout"));
  auto rules = by_table(lines);
  std::vector<std::string> tables;
  for (const auto& copy : kept) {
    std::vector<std::string> input = split_lines(root.read(copy));
    ASSERT_GE(input.size(), 2u) << copy;
    const std::string table = input.front().substr(1);
    tables.push_back(table);
    auto from = std::find(layout.begin(), layout.end(), input.front());
    ASSERT_NE(from, layout.end()) << table;
    auto to = std::find(from, layout.end(), "COMMIT");
    std::vector<std::string> expected(from, to);
    expected.insert(expected.end(), rules[table].begin(), rules[table].end());
    expected.push_back("COMMIT");
    EXPECT_EQ(input, expected) << table;
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"mangle", "nat", "filter"}));
  EXPECT_FALSE(rules["nat"].empty());
  EXPECT_FALSE(rules["mangle"].empty());
}

TEST_F(firewall_rules, a_refused_table_is_reported_with_the_line_the_loader_names) {
  // The loader refuses the nat table in either of iptables-restore's ways
  // of naming a line, or without naming one.
  struct {
    const char* complaint;
    const char* said;
  } cases[] = {
      {"iptables-restore v1.8.9 (nf_tables): unknown option\nError occurred at line: 2\nTry `iptables-restore -h",
       "FIREWALL: iptables-restore refused line 2 of the nat table, which keeps its rules: :PREROUTING ACCEPT [0:0]\n"
       "FIREWALL: iptables-restore said: iptables-restore v1.8.9 (nf_tables): unknown option\n"},
      {"iptables-restore: line 1 failed",
       "FIREWALL: iptables-restore refused line 1 of the nat table, which keeps its rules: *nat\n"
       "FIREWALL: iptables-restore said: iptables-restore: line 1 failed\n"},
      // A line beyond the input names none; the loader's text is shown safely.
      {"\x1b[2Jline 99999 failed",
       "FIREWALL: iptables-restore refused the nat table, which keeps its rules\n"
       "FIREWALL: iptables-restore said: \\x1b[2Jline 99999 failed\n"},
      {"Killed",
       "FIREWALL: iptables-restore refused the nat table, which keeps its rules\n"
       "FIREWALL: iptables-restore said: Killed\n"},
  };
  load("");
  for (const auto& c : cases) {
    install_programs((std::string("#!/bin/sh\nfor a; do f=$a; done\n"
                                         "case \"$f\" in *nat.rules) printf '%b\\n' '") +
                             c.complaint + "' >&2; exit 2 ;; esac\n")
                                .c_str());
    firewall().commands().observe([](const std::string&) {}, true);
    CaptureStdout();
    firewall().execute_firewall_rules();
    EXPECT_EQ(GetCapturedStdout(), c.said) << c.complaint;
  }
}

}  // namespace
}  // namespace zt::qnv::firewall
