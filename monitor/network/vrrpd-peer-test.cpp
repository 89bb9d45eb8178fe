// The VRRP controller against a keepalived peer on its LAN: the test process
// moves into a network namespace of its own before anything else runs, its
// "eth0" is one end of a veth pair whose other end is in a peer namespace,
// and the controller's daemon is the simulated unit's stand-in over
// Debian's keepalived. A higher-priority peer keeps the unit backup; when
// the peer stops, the unit becomes master (event 0, once), and when the
// peer comes back it takes the address again (event 1, once).
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "monitor/network/services-test-support.h"
#include "monitor/network/vrrpd.h"

namespace zt::qnv::network::testing {
namespace {

namespace fs = std::filesystem;

// Before main, while the process has one thread: every thread of the test
// (the service's too) is then in the new namespace.
bool enter_namespace() {
  if (::geteuid() != 0 || !fs::exists("/usr/sbin/keepalived")) return false;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("/sbin/ip link set lo up") == 0;
}
const bool in_namespace = enter_namespace();

int sh(const std::string& command) { return std::system(command.c_str()); }

std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

struct counter : events::ActionCallback {
  int Run() override { return ++runs; }
  std::atomic<int> runs{0};
};

class vrrp_peer_test : public services_fixture {
 protected:
  vrrp_peer_test() {
    if (!in_namespace) return;
    fs::copy_file(std::string(ZT_SIM_DIR) + "/bin/vrrpd", root("/bin/vrrpd"), fs::copy_options::overwrite_existing);
    setenv("ZT_UNIT_NAMESPACE", "1", 1);
    // The peer's namespace, held by a process of its own.
    FILE* p = ::popen("unshare --net sleep 600 >/dev/null 2>&1 & echo $!", "r");
    if (p != nullptr) {
      if (std::fscanf(p, "%d", &peer_) != 1) peer_ = 0;
      ::pclose(p);
    }
    // unshare has made the namespace once its program runs.
    const std::string own_ns = output("readlink /proc/self/ns/net");
    for (int i = 0; i < 1000 && !peer_ready_; ++i) {
      std::string ns = output("readlink /proc/" + std::to_string(peer_) + "/ns/net");
      peer_ready_ = !ns.empty() && ns != own_ns && output("readlink /proc/" + std::to_string(peer_) + "/exe").find("sleep") != std::string::npos;
      if (!peer_ready_) ::usleep(10000);
    }
    sh("/sbin/ip link add eth0 type veth peer name p0 netns " + std::to_string(peer_));
    sh("/sbin/ip addr add 10.3.0.1/24 dev eth0 && /sbin/ip link set eth0 up");
    in_peer("/sbin/ip link set lo up && /sbin/ip addr add 10.3.0.2/24 dev p0 && /sbin/ip link set p0 up");
    set_interface(interface::IFACE_LAN, true, "10.3.0.1", "255.255.255.0");
    units().owner.get_datastore().post_result.store(1);
    // The daemon is found and stopped as the unit finds its own: another
    // test's "/bin/vrrpd" on this host runs under another root.
    services().set_process_table(nullptr);
    units().event_hub.RegisterActionOnEvent(events::EventHub::VrrpActive, events::EventHub::ConnectLink, master);
    units().event_hub.RegisterActionOnEvent(events::EventHub::VrrpInactive, events::EventHub::ConnectLink, backup);
  }
  ~vrrp_peer_test() override {
    if (!in_namespace) return;
    zlb::tcpip::address vip("10.3.0.100");
    services().vrrpd().Configure(false, 1, 100, 1, vip, "", ConnectionTester::OPERATION_DISABLED, 1800, 30, 4);
    services().vrrpd().Check();
    stop_peer();
    units().event_hub.UnregisterActionOnEvent(events::EventHub::VrrpActive, events::EventHub::ConnectLink);
    units().event_hub.UnregisterActionOnEvent(events::EventHub::VrrpInactive, events::EventHub::ConnectLink);
    if (peer_ > 0) ::kill(peer_, SIGKILL);
    sh("/sbin/ip link del eth0 2>/dev/null");
    unsetenv("ZT_UNIT_NAMESPACE");
  }

  void in_peer(const std::string& command) {
    sh("nsenter --net=/proc/" + std::to_string(peer_) + "/ns/net -- sh -c '" + command + "'");
  }

  // keepalived in the peer, priority 200, holding 10.3.0.100 as master.
  void start_peer() {
    std::ofstream(root("/peer.conf")) << "global_defs {\n  script_user root\n}\n"
                                         "vrrp_instance peer {\n  state BACKUP\n  interface p0\n"
                                         "  virtual_router_id 1\n  priority 200\n  advert_int 1\n"
                                         "  virtual_ipaddress {\n    10.3.0.100\n  }\n}\n";
    in_peer("/usr/sbin/keepalived -n -l -G -P -f " + root("/peer.conf") + " -p " + root("/peer.pid") + " -r " +
            root("/peer-vrrp.pid") + " </dev/null >>" + root("/peer.log") + " 2>&1 & echo $! > " +
            root("/peer-shell.pid"));
  }
  void stop_peer() {
    std::ifstream pid(root("/peer.pid"));
    int n = 0;
    if (pid >> n && n > 0) {
      ::kill(n, SIGTERM);
      for (int i = 0; i < 500 && ::kill(n, 0) == 0; ++i) ::usleep(10000);
    }
    fs::remove(root("/peer.pid"));
  }
  bool peer_holds_address() { return output("nsenter --net=/proc/" + std::to_string(peer_) +
                                            "/ns/net -- /sbin/ip -4 -o addr show dev p0").find("10.3.0.100/") !=
                                     std::string::npos; }

  // Monitor ticks of 0.2 s until the status is the one wanted (or 20 s).
  bool ticks_until(int status) {
    for (int i = 0; i < 100; ++i) {
      services().vrrpd().Check();
      if (services().vrrpd().Status() == status) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  counter master;
  counter backup;

 private:
  int peer_ = 0;

 protected:
  bool peer_ready_ = false;
};

TEST_F(vrrp_peer_test, a_higher_priority_peer_keeps_the_unit_backup_until_it_stops) {
  if (!in_namespace) GTEST_SKIP() << "needs root and Debian's keepalived";
  ASSERT_TRUE(peer_ready_) << "the peer's namespace";
  start_peer();
  for (int i = 0; i < 100 && !peer_holds_address(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(peer_holds_address()) << output("cat " + root("/peer.log"));

  zlb::tcpip::address vip("10.3.0.100");
  services().vrrpd().Configure(true, 1, 100, 1, vip, "", ConnectionTester::OPERATION_DISABLED, 1800, 30, 4);
  ASSERT_TRUE(ticks_until(2));
  // Backup for a while beside the master.
  for (int i = 0; i < 20; ++i) {
    services().vrrpd().Check();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(services().vrrpd().Status(), 2) << output("cat " + root("/var/log/vrrpd.log"));
  EXPECT_EQ(master.runs.load(), 0);
  EXPECT_NE(records().find("vrrpd -i eth0 -v 1 -p 100 -d 1 10.3.0.100 -S " + root("/tmp")), std::string::npos)
      << records();

  // The peer goes: the unit takes the address.
  stop_peer();
  ASSERT_TRUE(ticks_until(3)) << output("cat " + root("/var/log/vrrpd.log"));
  EXPECT_NE(output("/sbin/ip -4 -o addr show dev eth0").find("10.3.0.100/"), std::string::npos);
  for (int i = 0; i < 5; ++i) services().vrrpd().Check();
  EXPECT_EQ(master.runs.load(), 1);
  EXPECT_EQ(backup.runs.load(), 0);

  // It comes back with its higher priority and takes it again.
  start_peer();
  ASSERT_TRUE(ticks_until(2)) << output("cat " + root("/var/log/vrrpd.log"));
  for (int i = 0; i < 5; ++i) services().vrrpd().Check();
  EXPECT_EQ(master.runs.load(), 1);
  EXPECT_EQ(backup.runs.load(), 1);
}

}  // namespace
}  // namespace zt::qnv::network::testing
