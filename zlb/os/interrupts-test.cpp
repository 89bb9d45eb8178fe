// The interrupt lock: nesting, the signals it holds back, and exclusion
// between threads.
#include "zlb/os/interrupts.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zlb::os::interrupts_guard;

namespace {

// With a null new set, pthread_sigmask ignores its first argument and only reports the calling
// thread's mask.
sigset_t current_mask() {
  sigset_t s;
  pthread_sigmask(SIG_SETMASK, nullptr, &s);
  return s;
}

// sigset_t has no comparison operator, so the masks are compared signal by signal, from 1 up to
// but not including NSIG.
bool same_mask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  return true;
}

// Atomic because the handler changes it while the test thread is in the middle of other work.
std::atomic<int> usr1_count{0};
void on_usr1(int) { ++usr1_count; }

TEST(Interrupts, NestedSectionsRestoreTheMaskInForceBefore) {
  sigset_t before;
  sigemptyset(&before);
  // One signal is blocked beforehand so that the old mask differs from an empty one: a section
  // that ended by clearing the mask would fail the last check.
  sigaddset(&before, SIGUSR2);
  sigset_t original;
  pthread_sigmask(SIG_SETMASK, &before, &original);
  {
    interrupts_guard outer;
    sigset_t in = current_mask();
    EXPECT_TRUE(sigismember(&in, SIGUSR1));
    EXPECT_TRUE(sigismember(&in, SIGTERM));
    EXPECT_TRUE(sigismember(&in, SIGALRM));
    for (int sig : {SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGCONT})
      EXPECT_FALSE(sigismember(&in, sig)) << sig;
    {
      interrupts_guard inner;
      EXPECT_TRUE(same_mask(current_mask(), in));
      // A third level, through the plain functions. A nested call returns the mask in force inside
      // the sections, not the one from before the outermost, and needs its own enable to balance
      // depth and lock.
      sigset_t saved = zlb::os::os_interrupt_disable();
      EXPECT_TRUE(same_mask(saved, in));
      zlb::os::os_interrupt_enable(saved);
    }
    EXPECT_TRUE(same_mask(current_mask(), in));
  }
  EXPECT_TRUE(same_mask(current_mask(), before));
  pthread_sigmask(SIG_SETMASK, &original, nullptr);
}

TEST(Interrupts, SignalsWaitUntilTheSectionEnds) {
  struct sigaction sa = {}, old;
  sa.sa_handler = on_usr1;
  sigaction(SIGUSR1, &sa, &old);
  usr1_count = 0;
  {
    interrupts_guard g;
    // Sent to the own thread, where it is blocked and stays pending. When the mask is put back, it
    // is delivered before pthread_sigmask returns, so the count can be checked right after the
    // scope without waiting.
    pthread_kill(pthread_self(), SIGUSR1);
    EXPECT_EQ(usr1_count, 0);
  }
  // Delivered as the mask is put back.
  EXPECT_EQ(usr1_count, 1);

  // Sections inside one another, also one left and entered again: only the
  // outermost section's end lets the signal in.
  usr1_count = 0;
  {
    interrupts_guard outer;
    {
      interrupts_guard inner;
      // The depth goes 1, 2, 3 here, back to 2, then to 3 and 2 again. None of these steps touches
      // the mask, so the pending signal stays out until the outer guard goes.
      sigset_t saved = zlb::os::os_interrupt_disable();
      pthread_kill(pthread_self(), SIGUSR1);
      zlb::os::os_interrupt_enable(saved);
      EXPECT_EQ(usr1_count, 0);
      saved = zlb::os::os_interrupt_disable();
      zlb::os::os_interrupt_enable(saved);
    }
    EXPECT_EQ(usr1_count, 0);
  }
  EXPECT_EQ(usr1_count, 1);
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(Interrupts, OneSectionAtATimeInTheProcess) {
  std::atomic<bool> entered{false};
  std::thread other;
  {
    interrupts_guard g;
    // Started while the section is held, so its guard has to block in the lock until the scope
    // ends.
    other = std::thread([&] {
      interrupts_guard mine;
      entered = true;
    });
    // Time for the thread to reach the lock. On a slow machine the check below may prove less, but
    // it cannot fail wrongly.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered);
  }
  other.join();
  EXPECT_TRUE(entered);

  // A plain long on purpose: only the section keeps the increments apart, and a lost one would
  // leave less than 4 * 5000 = 20000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5000; ++k) {
        interrupts_guard g;
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 20000);
}

TEST(Interrupts, AThreadThatHoldsTheSignalsKeepsThemAndStillExcludesOthers) {
  struct sigaction sa = {}, old;
  sa.sa_handler = on_usr1;
  sigaction(SIGUSR1, &sa, &old);
  usr1_count = 0;
  std::atomic<bool> holding{false}, release{false}, entered{false};
  std::atomic<bool> blocked_after{false}, pending_after{false};
  std::thread holder([&] {
    // The hold is kept per thread, so it covers this one alone; the main thread and the other one
    // still change their masks in each section.
    zlb::os::os_interrupt_hold_signals();
    {
      interrupts_guard g;
      holding = true;
      while (!release) std::this_thread::sleep_for(1ms);
    }
    // The section's end leaves the signals held: one sent now waits.
    pthread_kill(pthread_self(), SIGUSR1);
    sigset_t now = current_mask(), pending;
    sigpending(&pending);
    // Compared with 1 because sigismember returns -1 on an error, which would otherwise convert to
    // true.
    blocked_after = sigismember(&now, SIGUSR1) == 1;
    pending_after = sigismember(&pending, SIGUSR1) == 1;
    // Taken off again before the thread ends, so nothing is delivered.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    int sig = 0;
    // sigwait takes the pending signal without running the handler, which is why the count is
    // still 0 at the end.
    sigwait(&usr1, &sig);
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  // The holder's section makes no mask change at all, so what stops this thread is the lock alone.
  std::thread other([&] {
    interrupts_guard mine;
    entered = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered);
  release = true;
  holder.join();
  other.join();
  EXPECT_TRUE(entered);
  EXPECT_TRUE(blocked_after);
  EXPECT_TRUE(pending_after);
  EXPECT_EQ(usr1_count, 0);
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
