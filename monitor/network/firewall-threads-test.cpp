// The firewall and the router beside other threads: the monitor thread
// rebuilding the rules and then the routes when a reload is asked for, and
// rebuilds while owners change their service accesses' pairs and the web
// thread changes filters and pair flags (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "monitor/network/network-test-support.h"
#include "monitor/service-test-support.h"

namespace zt::qnv::firewall {
namespace {

using namespace std::chrono_literals;

class firewall_reload : public zt::qnv::testing::monitor_fixture {
 protected:
  // Every line the monitor thread runs from now on (never run for real).
  void capture() {
    auto& a = s->get_arena();
    auto keep = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(lock);
      lines.push_back(l);
    };
    a.firewall.commands().observe(keep, false);
    a.router.commands().observe(keep, false);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> g(lock);
    return lines;
  }
  void forget() {
    std::lock_guard<std::mutex> g(lock);
    lines.clear();
  }

  std::mutex lock;
  std::vector<std::string> lines;
};

TEST_F(firewall_reload, a_reload_request_rebuilds_the_rules_then_the_routes) {
  build();
  capture();
  // The first ticks' interface events rebuild too; then all is quiet.
  run_for(5s);
  forget();
  run_for(12s);
  ASSERT_TRUE(taken().empty());

  s->request_firewall_reload();
  ASSERT_TRUE(run_until([&] {
    auto l = taken();
    return !l.empty() && l.back() == "/bin/ip route flush cache";
  }));
  auto l = taken();
  EXPECT_EQ(l.front(), "/bin/sh /etc/iptables-gw eth0");
  auto flush = std::find(l.begin(), l.end(), "conntrack -F");
  ASSERT_NE(flush, l.end());
  for (auto it = flush + 1; it != l.end(); ++it)
    EXPECT_EQ(it->find("/bin/iptables -A"), std::string::npos) << "a filter rule after the routes began: " << *it;
  // One request, one rebuild.
  forget();
  run_for(12s);
  EXPECT_TRUE(taken().empty());
}

class firewall_threads : public network::testing::network_fixture {};

TEST_F(firewall_threads, rebuilds_meet_owners_and_the_web_changing_their_settings) {
  auto& fw = units().firewall;
  service_access access(store(), "Owner");
  fw.register_service_access(&access);
  fw.setup_interfaces();
  access.enabled.store(true);
  access.class_allowed(2).store(true);
  set_interface(interface::IFACE_WAN, true, "198.51.100.2", "255.255.255.0");
  // The class rules of the owner's pairs, as the rebuilds wrote them.
  std::atomic<unsigned long> rules{0}, bad{0};
  fw.commands().observe(
      [&](const std::string& l) {
        const std::string head = "/bin/iptables -A extaccess -m mark --mark 515/65283 -p ";
        if (l.rfind(head, 0) != 0) return;
        rules.fetch_add(1);
        int protocol = 0, port = 0;
        if (std::sscanf(l.c_str() + head.size(), "%d --dport %d -j ACCEPT", &protocol, &port) != 2 ||
            (protocol != 6 && protocol != 17) || port < 1 || port > 60000)
          bad.fetch_add(1);
      },
      false);

  std::atomic<bool> done{false};
  std::thread owner([&] {
    for (int port = 1; !done.load(); port = port % 60000 + 1) {
      access.clear_setup();
      access.add_rule(6, port);
      access.add_rule(17, port);
    }
  });
  std::thread web([&] {
    packet_filter& wan = *fw.get_data().filters[2];
    for (int i = 0; !done.load(); ++i) {
      wan.web.store(i & 1);
      wan.web_port.store(8000 + i % 100);
      fw.get_data().pair(0).napt.store(i & 1);
      access.wan_allowed(0).store(i & 2);
    }
  });
  for (int i = 0; i < 50; ++i) fw.execute_firewall_rules();
  done.store(true);
  owner.join();
  web.join();
  // Each pair a rebuild walked was one the owner had added.
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_LE(rules.load(), 100u);
}

}  // namespace
}  // namespace zt::qnv::firewall
