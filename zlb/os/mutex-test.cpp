// The recursive mutex: holding, the locked flag, the guard and the trace.
#include "zlb/os/mutex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

using zlb::os::mutex;
using zlb::os::mutex_guard;

namespace {
// Whether another thread could take the mutex right now.
bool free_for_others(mutex& m) {
  // Asked from a new thread because the mutex is recursive: the holder's own trylock would
  // succeed. The join makes the plain bool readable afterwards.
  bool got = false;
  std::thread t([&] {
    got = m.trylock();
    if (got) m.unlock();
  });
  t.join();
  return got;
}
}  // namespace

TEST(Mutex, RecursiveHoldOutlivesTheLockedFlag) {
  mutex m;
  ASSERT_TRUE(m.lock());
  ASSERT_TRUE(m.lock());
  EXPECT_TRUE(m.is_locked());
  // The first of two unlocks already clears the flag, while the native mutex still counts one
  // hold.
  m.unlock();
  // Still held once, though the flag says otherwise.
  EXPECT_FALSE(m.is_locked());
  EXPECT_FALSE(free_for_others(m));
  m.unlock();
  EXPECT_TRUE(free_for_others(m));
}

TEST(Mutex, TrylockTakesOnlyAFreeMutexAndLeavesTheFlag) {
  mutex m;
  ASSERT_TRUE(m.trylock());
  // Only lock sets the flag, so it reads false here although the mutex is held.
  EXPECT_FALSE(m.is_locked());
  EXPECT_FALSE(free_for_others(m));
  // The holder may take it again.
  ASSERT_TRUE(m.trylock());
  m.unlock();
  m.unlock();
  EXPECT_TRUE(free_for_others(m));
}

TEST(Mutex, GuardHoldsForTheScopeAndExcludesOtherThreads) {
  mutex m;
  {
    mutex_guard g(m);
    EXPECT_TRUE(m.is_locked());
    EXPECT_FALSE(free_for_others(m));
  }
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(free_for_others(m));

  // Guarded by the mutex alone; 4 threads of 20000 rounds must give exactly 80000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        mutex_guard g(m);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(Mutex, TraceWritesOneLinePerOperationOnlyWhenAsked) {
  testing::internal::CaptureStdout();
  {
    // Every call below has a trace line when tracing is on, so the empty output covers the
    // constructor, all three operations and the destructor.
    mutex quiet(false);
    quiet.lock();
    quiet.trylock();
    quiet.unlock();
    quiet.unlock();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  char prefix[64];
  testing::internal::CaptureStdout();
  {
    mutex traced(true);
    // Built with the format that trace_line uses, from this mutex's address and this thread's id.
    // The buffer is declared outside the scope because the lines are compared after the mutex is
    // gone.
    std::snprintf(prefix, sizeof prefix, "mutex[%8p] %8p: ", static_cast<void*>(&traced),
                  reinterpret_cast<void*>(pthread_self()));
    traced.lock();
    traced.trylock();
    traced.unlock();
    traced.unlock();
    // Joined at once, so its two lines come after the main thread's unlocks and before the destroy
    // line.
    std::thread([&] {
      if (traced.trylock()) traced.unlock();
    }).join();
  }
  std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::string p = prefix;
  // One line for create, two for lock, one for trylock and two for the unlocks make six; the other
  // thread adds two and the destructor one.
  ASSERT_EQ(lines.size(), 9u) << out;
  EXPECT_EQ(lines[0], p + "mutex::mutex: create");
  EXPECT_EQ(lines[1], p + "lock: locking");
  EXPECT_EQ(lines[2], p + "lock: locked");
  EXPECT_EQ(lines[3], p + "trylock: locked");
  EXPECT_EQ(lines[4], p + "unlock: unlocked");
  EXPECT_EQ(lines[5], p + "unlock: unlocked");
  // The other thread's trylock found it free: same mutex, another thread.
  EXPECT_THAT(lines[6], testing::StartsWith(p.substr(0, p.find(']') + 1)));
  EXPECT_THAT(lines[6], testing::EndsWith(": trylock: locked"));
  // Both threads are alive at the same time, so their ids cannot be equal.
  EXPECT_NE(lines[6], p + "trylock: locked");
  EXPECT_THAT(lines[7], testing::EndsWith(": unlock: unlocked"));
  EXPECT_EQ(lines[8], p + "mutex::mutex: destroy");
}

TEST(Mutex, TraceReportsAFailedTrylockWithTheSystemText) {
  mutex traced(true);
  // Locked before the capture starts and unlocked after it ends, so the output holds nothing but
  // the failed trylock's line. Its start carries the other thread's id, which is not known here;
  // hence the check of the end only.
  traced.lock();
  testing::internal::CaptureStdout();
  bool got = true;
  std::thread([&] { got = traced.trylock(); }).join();
  std::string out = testing::internal::GetCapturedStdout();
  traced.unlock();
  EXPECT_FALSE(got);
  EXPECT_THAT(out, testing::EndsWith(": trylock (error): Device or resource busy\n"));
}

#if !defined(__SANITIZE_THREAD__)
// ThreadSanitizer stops on a destroyed locked mutex by design.
TEST(Mutex, DestroyingAHeldMutexIsTraced) {
  testing::internal::CaptureStdout();
  {
    mutex traced(true);
    traced.lock();
  }
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::EndsWith(": mutex::mutex: destroy while still locked\n"));
}
#endif
