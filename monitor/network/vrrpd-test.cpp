// The VRRP controller: its record, the per-tick decision with the event
// hub's events, and the daemon's command lines, on a process list the test
// keeps.
#include "monitor/network/vrrpd.h"

#include <filesystem>

#include "monitor/network/services-test-support.h"

namespace zt::qnv::network::testing {
namespace {

namespace fs = std::filesystem;
using services::Vrrpd;

// Counts the runs of one event's callback.
struct counter : events::ActionCallback {
  int Run() override { return ++runs; }
  int runs = 0;
};

class vrrp_test : public services_fixture {
 protected:
  vrrp_test() {
    set_interface(interface::IFACE_LAN, true, "10.3.0.1", "255.255.255.0");
    units().owner.get_datastore().post_result.store(1);
    units().event_hub.RegisterActionOnEvent(events::EventHub::VrrpActive, events::EventHub::ConnectLink, master);
    units().event_hub.RegisterActionOnEvent(events::EventHub::VrrpInactive, events::EventHub::ConnectLink, backup);
    vrrp().runner().observe([this](const std::string& line) { lines.push_back(line); }, false);
  }
  ~vrrp_test() override {
    units().event_hub.UnregisterActionOnEvent(events::EventHub::VrrpActive, events::EventHub::ConnectLink);
    units().event_hub.UnregisterActionOnEvent(events::EventHub::VrrpInactive, events::EventHub::ConnectLink);
  }

  Vrrpd& vrrp() { return services().vrrpd(); }

  void configure(int vid, const std::string& monitored = "", bool enabled = true, int priority = 100) {
    zlb::tcpip::address vip;
    interface::parse_dotted("10.3.0.100", vip);
    vrrp().Configure(enabled, vid, priority, 1, vip, monitored, ConnectionTester::OPERATION_DISABLED, 1800, 30, 4);
  }

  // The daemon runs from its start on, as the process list would show it.
  void tick() {
    vrrp().Check();
    for (auto& l : ran())
      if (l.rfind("/bin/vrrpd", 0) == 0) {
        started.push_back(l);
        programs.running.insert("/bin/vrrpd");
      }
  }

  void master_file(bool present) {
    if (present)
      root.write(vrrp().StatusFileName(), "");
    else
      fs::remove(root(vrrp().StatusFileName()));
  }

  counter master;
  counter backup;
  std::vector<std::string> started;
};

TEST_F(vrrp_test, the_unit_becomes_master_and_backup_again_with_one_event_each) {
  configure(7, "", true, 150);
  EXPECT_EQ(vrrp().Status(), 1);
  tick();
  EXPECT_EQ(started, std::vector<std::string>{"/bin/vrrpd -i eth0 -v 7 -p 150 -d 1 10.3.0.100 -S /tmp &"});
  EXPECT_EQ(vrrp().StatusFileName(), "/tmp/vrrpd_eth0_7.status");
  EXPECT_EQ(vrrp().Status(), 2);
  EXPECT_EQ(master.runs + backup.runs, 0);

  master_file(true);
  tick();
  tick();
  EXPECT_EQ(vrrp().Status(), 3);
  EXPECT_EQ(master.runs, 1);
  EXPECT_EQ(backup.runs, 0);

  // The daemon gave the address up.
  master_file(false);
  tick();
  tick();
  EXPECT_EQ(vrrp().Status(), 2);
  EXPECT_EQ(master.runs, 1);
  EXPECT_EQ(backup.runs, 1);
  EXPECT_EQ(started.size(), 1u) << "the running daemon was left alone";
}

TEST_F(vrrp_test, the_link_and_the_monitored_interface_decide_the_permission) {
  configure(1);
  tick();
  EXPECT_EQ(vrrp().Status(), 2);

  // The LAN goes down: the daemon is stopped after its grace signal.
  programs.stops.clear();
  lan().link_up.store(0);
  tick();
  EXPECT_EQ(vrrp().Status(), 1);
  ASSERT_EQ(programs.signals.size(), 1u);
  EXPECT_EQ(programs.signals[0].second, SIGUSR2);
  EXPECT_EQ(programs.stops, std::vector<std::string>{"/bin/vrrpd"});
  lan().link_up.store(1);

  // A label naming no registered interface never permits.
  configure(1, "WLS");
  EXPECT_EQ(vrrp().MonitoredInterfaceServiceStatus(), 2);
  tick();
  tick();
  EXPECT_EQ(vrrp().Status(), 1);

  // A registered one permits while its link is up.
  registry().register_interface(interface::IFACE_WLS, "WLS", "ppp0", interface::CLASS_WAN, false);
  set_interface(interface::IFACE_WLS, true, "10.64.0.2", "255.255.255.255");
  tick();
  EXPECT_EQ(vrrp().Status(), 2);
  set_interface(interface::IFACE_WLS, false, "0.0.0.0", "0.0.0.0");
  tick();
  EXPECT_EQ(vrrp().Status(), 1);

  // Without a label, a failed self-test withdraws it.
  configure(1, "");
  units().owner.get_datastore().post_result.store(0);
  tick();
  EXPECT_EQ(vrrp().Status(), 1);
}

TEST_F(vrrp_test, disabling_a_master_stops_the_daemon_without_an_event) {
  configure(3);
  tick();
  master_file(true);
  tick();
  ASSERT_EQ(master.runs, 1);
  configure(3, "", false);
  tick();
  EXPECT_EQ(vrrp().Status(), 0);
  EXPECT_EQ(backup.runs, 0);
  EXPECT_EQ(programs.running.count("/bin/vrrpd"), 0u);
}

TEST_F(vrrp_test, settings_out_of_range_keep_the_old_value_and_the_rest_applies) {
  configure(9, "", true, 100);
  for (int bad : {0, 256}) {
    ::testing::internal::CaptureStdout();
    configure(bad, "", true, 120 + bad);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("VRRP: invalid virtual id specified"), std::string::npos) << bad;
    tick();
    EXPECT_EQ(started.back(), "/bin/vrrpd -i eth0 -v 9 -p " + std::to_string(120 + bad) + " -d 1 10.3.0.100 -S /tmp &");
    programs.running.clear();
  }
  // A change of a main setting stops the daemon and withdraws the
  // permission until the next check.
  programs.running.insert("/bin/vrrpd");
  configure(9, "", true, 200);
  EXPECT_EQ(vrrp().Status(), 1);
  EXPECT_EQ(programs.running.count("/bin/vrrpd"), 0u);
  EXPECT_TRUE(vrrp().Equal(true, 9, 200, 1, zlb::tcpip::address("10.3.0.100"), ""));
  EXPECT_FALSE(vrrp().Equal(true, 9, 200, 2, zlb::tcpip::address("10.3.0.100"), ""));
}

TEST_F(vrrp_test, the_record_names_the_cellular_interface_by_its_role) {
  registry().register_interface(interface::IFACE_WLS, "WLS", "ppp0", interface::CLASS_WAN, false);
  struct {
    const char* record;
    const char* monitored;
  } cases[] = {
      {"d=0;e=1;i=4;p=90;t=2;a=10.3.0.100;w=1;q=0;r=1800;u=30;s=4", "WLS"},
      {"d=0;e=1;i=4;p=90;t=2;a=10.3.0.100;w=1;m=LAN;q=0;r=1800;u=30;s=4", "LAN"},
      {"d=0;e=1;i=4;p=90;t=2;a=10.3.0.100;m=LAN;w=0;q=0;r=1800;u=30;s=4", ""},
  };
  for (const auto& c : cases) {
    store().get("vrrpd")->set(c.record);
    vrrp().update();
    EXPECT_EQ(vrrp().monitored_label(), c.monitored) << c.record;
  }
  // Written back, the cellular label is the role again.
  store().get("vrrpd")->set(cases[0].record);
  vrrp().update();
  vrrp().finalise();
  EXPECT_STREQ(store().get("vrrpd")->peek(), "d=0;e=1;i=4;p=90;t=2;a=10.3.0.100;w=1;m=WLS;q=0;r=1800;u=30;s=4");

  ::testing::internal::CaptureStdout();
  store().get("vrrpd")->set("e=1;i=4;q=9");
  vrrp().update();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("VRRP: invalid polling operating mode specified 9"),
            std::string::npos);
}

// The record's odd texts, each read as it always was and written back: the
// router's numbers as signed decimal held to an int, the link test's periods
// as unsigned decimal written as an int, a virtual id outside 1..255 kept
// from before, an address that is no dotted one written as none; a letter
// the record lacks keeps its value.
TEST_F(vrrp_test, the_record_reads_odd_values_and_writes_them_back) {
  registry().register_interface(interface::IFACE_WLS, "WLS", "ppp0", interface::CLASS_WAN, false);
  struct {
    const char* record;
    const char* written;
  } cases[] = {
      // 4294967296 wraps to a poll period of 0, which the link test takes as its default.
      {"d=-1;e= 1;i=7;p=-1;t= 3x;a=10.3.0.100;m=LAN;w=1;q=1;r=4294967296;u=-1;s=+5;z=1",
       "d=1;e=1;i=7;p=-1;t=3;a=10.3.0.100;w=1;m=WLS;q=1;r=5;u=-1;s=5"},
      {"i=300;p=99999999999;t=-99999999999;a= 10.3.0.1;w=0;m=;e=;q=0;r=60;u=10;s=3",
       "d=1;e=0;i=7;p=2147483647;t=-2147483648;a=0.0.0.0;w=0;m=;q=0;r=60;u=10;s=3"},
      // An unsigned number past 32 bits wraps.
      {"i=0;e=x;a=host.example;m=LAN;q=2;r= 12;u=x;s=99999999999",
       "d=1;e=0;i=7;p=2147483647;t=-2147483648;a=0.0.0.0;w=0;m=LAN;q=2;r=12;u=0;s=1215752191"},
      {"i=255;e=1;d=0", "d=0;e=1;i=255;p=2147483647;t=-2147483648;a=0.0.0.0;w=0;m=LAN;q=2;r=12;u=0;s=1215752191"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    store().get("vrrpd")->set(c.record);
    vrrp().update();
    vrrp().finalise();
    EXPECT_STREQ(store().get("vrrpd")->peek(), c.written);
  }
}

TEST_F(vrrp_test, a_failing_link_test_withdraws_the_permission) {
  zlb::tcpip::address vip("10.3.0.100");
  // Polling a host that never answers: the link is not up.
  vrrp().tester()->SetPoller(0, ConnectionTester::PROTOCOL_TCP, "127.0.0.1:9");
  vrrp().Configure(true, 1, 100, 1, vip, "", ConnectionTester::OPERATION_FIXED_INTERVAL, 1800, 30, 4);
  tick();
  EXPECT_EQ(vrrp().Status(), 1);
  vrrp().Configure(true, 1, 100, 1, vip, "", ConnectionTester::OPERATION_DISABLED, 1800, 30, 4);
  tick();
  EXPECT_EQ(vrrp().Status(), 2);
}

TEST_F(vrrp_test, an_event_of_the_monitored_interface_runs_the_check_at_once) {
  registry().register_interface(interface::IFACE_SSL_VPN, "SSL VPN", "tun0", interface::CLASS_VPN, false);
  set_interface(interface::IFACE_SSL_VPN, true, "10.8.0.2", "255.255.255.255");
  configure(1, "SSL VPN");
  EXPECT_EQ(vrrp().Status(), 1);
  services().interface_event(*registry().find_interface(interface::IFACE_SSL_VPN),
                             interface::event_record::EVENT_ADDRESS);
  EXPECT_EQ(vrrp().Status(), 2);
  EXPECT_FALSE(services().zebra().restart_requested.load());
}

}  // namespace
}  // namespace zt::qnv::network::testing
