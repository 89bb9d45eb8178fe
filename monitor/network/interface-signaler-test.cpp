// The registry's wake-up: wake-ups that come before the wait count once, a
// wait that nobody ends times out, a socket that cannot be bound falls back
// to plain sleeps, and owners post events from their own threads while the
// monitor's loop takes them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "monitor/network/registry-fixture.h"

namespace zt::qnv::interface::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using E = event_record;

class waking : public registry_fixture {
 protected:
  waking() {
    // The host clock: the waits here are short and real.
    zt::platform::use_clock(nullptr);
    registry().set_active(IFACE_LOOPBACK, false);
    registry().update();
  }
};

TEST_F(waking, two_wake_ups_before_the_wait_give_one_check) {
  registry().wake_signaler();
  registry().wake_signaler();
  int before = kernel.begins();
  EXPECT_EQ(registry().check_signaler(2000), 1);
  EXPECT_EQ(kernel.begins() - before, 1) << "one evaluation of the LAN";
  EXPECT_EQ(registry().check_signaler(50), 0) << "both were taken";
  EXPECT_EQ(kernel.begins() - before, 1);
}

TEST_F(waking, a_wake_up_from_another_process_ends_the_wait) {
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int r = std::system(("printf W | socat -u - UNIX-SENDTO:" + root("/tmp/ifaceev")).c_str());
    (void)r;
  });
  EXPECT_EQ(registry().check_signaler(20000), 1);
  later.join();
}

TEST_F(waking, a_socket_that_cannot_be_bound_falls_back_to_sleeping) {
  // Something that is not a socket holds the name.
  fs::remove(root("/tmp/ifaceev"));
  fs::create_directories(root("/tmp/ifaceev/x"));
  CaptureStdout();
  registry().update();
  EXPECT_EQ(registry().check_signaler(10), 0);
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("IFACES: failed to set up event socket.\n"), std::string::npos) << out;
  // Binding is tried again at every wait.
  fs::remove_all(root("/tmp/ifaceev"));
  registry().wake_signaler();
  EXPECT_EQ(registry().check_signaler(10), 0) << "sent before the socket was there";
  registry().wake_signaler();
  EXPECT_EQ(registry().check_signaler(2000), 1);
}

TEST_F(waking, owners_post_from_their_threads_while_the_monitor_takes_the_events) {
  constexpr int OWNERS = 3;
  constexpr int POSTS = 200;
  data* tunnels[OWNERS];
  for (int i = 0; i < OWNERS; ++i) {
    tunnels[i] = registry().register_interface(IFACE_GRE + i, ("gre-" + std::to_string(i)).c_str(),
                                               ("gre" + std::to_string(i + 1)).c_str(), CLASS_GRE, false);
    tunnels[i]->owner_evaluated.store(true);
  }
  std::atomic<int> running{OWNERS};
  std::vector<std::thread> owners;
  for (int i = 0; i < OWNERS; ++i) {
    owners.emplace_back([&, i] {
      for (int n = 0; n < POSTS; ++n) {
        tunnels[i]->link_up.store(n % 2);
        tunnels[i]->post_events(E::EVENT_STATE);
        registry().wake_signaler();
        if (n % 16 == 0) registry().dns_event();
      }
      running.fetch_sub(1);
    });
  }
  int seen[OWNERS] = {};
  auto take = [&] {
    std::list<event_record> queued;
    registry().pop_events(queued);
    for (auto& e : queued) {
      EXPECT_EQ(e.events, E::EVENT_STATE);
      seen[e.iface->id - IFACE_GRE]++;
    }
  };
  while (running.load() > 0) {
    registry().check_signaler(100);
    take();
  }
  for (auto& t : owners) t.join();
  registry().check();
  take();
  for (int i = 0; i < OWNERS; ++i) {
    EXPECT_GT(seen[i], 0) << i;
    EXPECT_LE(seen[i], POSTS) << i;
    EXPECT_EQ(tunnels[i]->posted_events.load(), 0u) << "every post was taken";
  }
}

}  // namespace
}  // namespace zt::qnv::interface::testing
