// Owners' threads calling the pollers and the dial-on-demand manager while
// the event loop serves them (also run under ThreadSanitizer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "monitor/network/diald-manager.h"
#include "monitor/network/icmp-poller.h"
#include "monitor/network/poller-tester.h"
#include "monitor/network/tcp-poller.h"
#include "monitor/service-test-support.h"
#include "zlb/async/core.h"
#include "zlb/tcpip/testing/peers.h"

namespace ct = zt::qnv::ConnectionTester;
namespace zd = zt::qnv::diald;
using namespace std::chrono_literals;

namespace {

// Runs body on n threads until the time is up.
void hammer(int n, std::chrono::milliseconds length, const std::function<void(int)>& body) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      while (!stop.load()) body(i);
    });
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& t : threads) t.join();
}

TEST(pollers_under_owners, send_and_ask_for_replies_start_and_stop_while_the_loop_serves) {
  if (!zlb::tcpip::testing::private_loopback()) GTEST_SKIP() << "no network namespace of our own";
  zlb::tcpip::testing::plain_listener listener;
  std::string tcp_address = "127.0.0.1:" + std::to_string(listener.port());
  // The TCP pollers' attempts are taken and closed: a listener whose queue
  // fills leaves every later attempt unanswered.
  std::jthread server([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int fd = listener.accept(50ms);
      if (fd >= 0) ::close(fd);
    }
  });
  zlb::async::core loop(100);
  loop.start();
  ct::ICMPPoller icmp(0x2000, "127.0.0.1");
  icmp.Start(loop);
  ct::TCPPoller tcp(tcp_address);
  tcp.Start(loop);
  hammer(4, 600ms, [&](int i) {
    switch (i) {
      case 0:
        icmp.SendData();
        (void)icmp.HasNewReply();
        std::this_thread::sleep_for(1ms);
        break;
      case 1:
        (void)icmp.HasNewReply();
        (void)icmp.Stats().Value(ct::STAT_POLLS_SENT);
        (void)icmp.Identity();
        break;
      case 2:
        tcp.SendData();
        (void)tcp.HasNewReply();
        std::this_thread::sleep_for(1ms);
        break;
      default: {
        // Pollers made and unmade as the tester and the pages do.
        ct::ICMPPoller once(0x3000, "127.0.0.1");
        once.Start(loop);
        once.SendData();
        once.Stop(loop);
        ct::TCPPoller attempt(tcp_address);
        attempt.Start(loop);
        attempt.SendData();
        attempt.HasNewReply();
        attempt.Stop(loop);
        break;
      }
    }
  });
  // Each poll started restarts the one before, so that on a busy host the
  // storm may have seen no reply at all; afterwards each poller still gets
  // its answer. A reply is told by the second it came in (as the tester asks,
  // once a second): the poll is repeated after longer and longer pauses.
  auto answered = [](auto& poller) {
    (void)poller.HasNewReply();  // what the storm left
    const auto bound = std::chrono::steady_clock::now() + 60s;
    for (auto pause = 1s; std::chrono::steady_clock::now() < bound; pause *= 2) {
      poller.SendData();
      const auto next = std::chrono::steady_clock::now() + pause;
      while (std::chrono::steady_clock::now() < std::min(next, bound)) {
        if (poller.HasNewReply()) return true;
        std::this_thread::sleep_for(5ms);
      }
    }
    return false;
  };
  EXPECT_TRUE(answered(icmp)) << "no echo reply after the storm";
  EXPECT_TRUE(answered(tcp)) << "no connection after the storm";
  icmp.Stop(loop);
  tcp.Stop(loop);
}

class diald_under_owners : public zt::qnv::testing::unit_fixture {};

TEST_F(diald_under_owners, start_stop_and_reset_from_owners_while_the_loop_runs_the_manager) {
  std::filesystem::create_directories(root("/var/run"));
  zt::qnv::service s("/web");
  auto& a = s.get_arena();
  a.serial.start();
  zt::qnv::ppp::password_entry credentials;
  credentials.client = "c";
  credentials.server = "s";
  zd::ppp_config ppp;
  ppp.credentials = &credentials;
  auto m = std::make_unique<zd::manager>(a, "Serial 1");
  a.store.get("diald-Serial 1")->set("m=3");
  m->update();
  auto& loop = a.serial.get_controller().get_core();
  loop.insert_client(*m);
  m->start(-1, "/dev/ttyS0", ppp);
  std::this_thread::sleep_for(200ms);  // launched: the FIFOs exist
  hammer(4, 600ms, [&](int i) {
    switch (i) {
      case 0:
        m->start();
        m->stop(false);
        break;
      case 1:
        m->reset(false);
        (void)m->is_diald_connected_to_modem();
        (void)m->can_start();
        break;
      case 2: {
        (void)m->get_last_result();
        (void)m->get_dial_state();
        zlb::os::mutex_guard g(m->get_lock());
        m->settings.debug = !m->settings.debug;
        break;
      }
      default: {
        int fd = ::open(root("/var/run/diald.monitor.ttyS0").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          const char text[] = "STATE\nCONNECT\n1\nMESSAGE\nCHAT x\nSTATE\nCLOSE\n2\n";
          if (::write(fd, text, sizeof text - 1) < 0) {
          }
          ::close(fd);
        }
        m->write_ppp_conf(ppp);
        std::this_thread::sleep_for(1ms);
        break;
      }
    }
  });
  m->stop(false);
  loop.remove_client(*m);
  m.reset();
}

}  // namespace
