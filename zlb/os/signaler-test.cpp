// The signaler: latching and non-latching receives, the sticky value, and
// time-outs on the simulated clock.
#include "zlb/os/signaler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zlb/os/os-test-support.h"

using namespace std::chrono_literals;
using zlb::os::signaler;

namespace {

TEST(Signaler, LatchingKeepsAValueForTheNextReceive) {
  signaler s(true, false);
  s.send(7);
  // try_receive looks without taking.
  EXPECT_EQ(s.try_receive(), 7);
  EXPECT_EQ(s.try_receive(), 7);
  // receive(0) would wait for ever if the value were not kept.
  EXPECT_EQ(s.receive(0), 7);
  EXPECT_EQ(s.try_receive(), 0);
  // A later send overwrites a pending one.
  s.send(2);
  s.send(4);
  EXPECT_EQ(s.receive(0), 4);
}

TEST(Signaler, StickyOneStaysUntilReset) {
  for (bool latching : {true, false}) {
    signaler s(latching, true);
    s.send(1);
    s.send(5);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.receive(0), 1) << latching;
    EXPECT_EQ(s.try_receive(), latching ? 1 : 0);
    s.reset();
    EXPECT_EQ(s.try_receive(), 0);
    if (latching) {
      s.send(5);
      EXPECT_EQ(s.receive(0), 5);
    }
  }
}

TEST(Signaler, ReceiverWakesOnANewSend) {
  for (bool latching : {true, false}) {
    signaler s(latching, true);
    std::atomic<int> got{0};
    std::thread receiver([&] { got = s.receive(0); });
    // Without latching a send before the receiver waits is dropped; keep
    // sending until it has taken one.
    while (got == 0) {
      s.send(9);
      std::this_thread::sleep_for(1ms);
    }
    receiver.join();
    EXPECT_EQ(got, 9) << latching;
  }
}

// Concurrent receivers never block each other for good. Taking turns, each
// gets a value; without turns one may find the value taken by the other
// just as it wakes, and return 0.
TEST(Signaler, ConcurrentReceiversBothReturn) {
  for (bool single : {true, false}) {
    // Left alive, with its threads, should they block for good.
    struct shared {
      signaler s;
      std::atomic<int> got[2]{-1, -1};
      std::atomic<bool> stop{false};
      std::thread a, b, sender;
      explicit shared(bool single) : s(true, single) {}
      bool both() const { return got[0] != -1 && got[1] != -1; }
    };
    auto* sh = new shared(single);
    sh->a = std::thread([sh] { sh->got[0] = sh->s.receive(0); });
    sh->b = std::thread([sh] { sh->got[1] = sh->s.receive(0); });
    sh->sender = std::thread([sh] {
      // Both receivers are most likely waiting before the first send.
      std::this_thread::sleep_for(20ms);
      while (!sh->stop) {
        sh->s.send(4);
        std::this_thread::sleep_for(1ms);
      }
    });
    for (int i = 0; i < 5000 && !sh->both(); ++i) std::this_thread::sleep_for(1ms);
    bool ok = sh->both();
    EXPECT_TRUE(ok) << "single_receiver " << single;
    sh->stop = true;
    if (!ok) {
      sh->a.detach();
      sh->b.detach();
      sh->sender.detach();
      continue;
    }
    sh->a.join();
    sh->b.join();
    sh->sender.join();
    if (single) {
      EXPECT_EQ(sh->got[0], 4);
      EXPECT_EQ(sh->got[1], 4);
    } else {
      EXPECT_TRUE(sh->got[0] == 4 || sh->got[1] == 4);
    }
    delete sh;
  }
}

using SignalerTime = zlb::os::testing::simulated_time;

TEST_F(SignalerTime, ReceiveTimesOutWithThreeAndLeavesNothingPending) {
  struct {
    bool latching;
    int sent_before;
    unsigned long timeout_us;
  } const cases[] = {
      {true, 0, 1000000},
      // Without latching an older value does not count: the receive waits
      // for a new one.
      {false, 7, 500000},
  };
  for (const auto& c : cases) {
    signaler s(c.latching, false);
    if (c.sent_before) s.send(c.sent_before);
    std::atomic<bool> done{false};
    int got = 0;
    auto start = clock.monotonic();
    std::thread receiver([&] {
      got = s.receive(c.timeout_us);
      done = true;
    });
    run_until(done, start, std::chrono::microseconds(c.timeout_us));
    receiver.join();
    EXPECT_EQ(got, 3) << c.latching;
    EXPECT_EQ(s.try_receive(), 0);
  }
}

}  // namespace
