// The detached job thread: the four ways the owner's letting go and the end
// of the work can meet, each destroying the object and its job exactly once.
#include "monitor/job-thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

using zt::qnv::utils::Thread;

// What every job reports, kept outside the job so that it outlives it. Each
// test's journal is static: a job's thread may still be leaving its last
// notification when the test ends.
struct journal {
  std::mutex m;
  std::condition_variable cv;
  int runs = 0;
  int destroyed = 0;
  bool work_done = false;
  bool saw_exit_request = false;
  bool release = false;  // lets a waiting work return

  template <class P>
  bool wait(P predicate) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(10), predicate);
  }
  // A field read under the lock.
  template <class F>
  F read(F journal::*field) {
    std::lock_guard l(m);
    return this->*field;
  }
  void reset() {
    std::lock_guard l(m);
    runs = destroyed = 0;
    work_done = saw_exit_request = release = false;
  }
  void note(auto change) {
    std::lock_guard l(m);
    change();
    cv.notify_all();
  }
};

struct job {
  explicit job(journal& j, bool wait_for_release = false) : j(j), wait_for_release(wait_for_release) {}
  ~job() {
    j.note([&] { ++j.destroyed; });
  }

  void work(Thread<job>& t) {
    j.note([&] { ++j.runs; });
    if (wait_for_release) {
      j.wait([&] { return j.release; });
      bool exit = t.ThreadMustExit();
      j.note([&] { j.saw_exit_request = exit; });
    }
    j.note([&] { j.work_done = true; });
  }

  journal& j;
  const bool wait_for_release;
};

TEST(JobThread, GivenUpBeforeItRunsTheWorkIsSkippedAndAllGoesOnce) {
  static journal j;
  j.reset();
  auto* t = new Thread<job>(new job(j), &job::work, true);
  {
    // The new thread cannot read the exit request before the owner has let
    // go: it needs this lock first.
    zlb::os::mutex_guard hold(t->Lock());
    ASSERT_TRUE(t->StartNewThread());
    t->AsyncDelete();
    EXPECT_EQ(0, j.read(&journal::destroyed));
  }
  ASSERT_TRUE(j.wait([&] { return j.destroyed == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(0, j.read(&journal::runs));
  EXPECT_EQ(1, j.read(&journal::destroyed));
}

TEST(JobThread, GivenUpWhileRunningTheWorkSeesTheRequestAndTheObjectGoesWhenItReturns) {
  static journal j;
  j.reset();
  auto* t = new Thread<job>(new job(j, true), &job::work, true);
  ASSERT_TRUE(t->StartNewThread());
  ASSERT_TRUE(j.wait([&] { return j.runs == 1; }));
  t->AsyncDelete();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(0, j.read(&journal::destroyed)) << "destroyed under the running work";
  j.note([&] { j.release = true; });
  ASSERT_TRUE(j.wait([&] { return j.destroyed == 1; }));
  EXPECT_TRUE(j.read(&journal::saw_exit_request));
  EXPECT_TRUE(j.read(&journal::work_done));
}

TEST(JobThread, WorkDoneFirstTheObjectStaysUntilTheOwnerLetsGo) {
  static journal j;
  j.reset();
  auto* t = new Thread<job>(new job(j), &job::work, true);
  ASSERT_TRUE(t->StartNewThread());
  ASSERT_TRUE(j.wait([&] { return j.work_done; }));
  for (int i = 0; i < 1000 && t->Running() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(0, t->Running());
  EXPECT_EQ(0, j.read(&journal::destroyed));
  t->AsyncDelete();
  EXPECT_EQ(1, j.read(&journal::destroyed)) << "not destroyed at once";
}

TEST(JobThread, LettingGoTwiceIsReportedAndChangesNothing) {
  static journal j;
  j.reset();
  auto* t = new Thread<job>(new job(j, true), &job::work, true);
  ASSERT_TRUE(t->StartNewThread());
  ASSERT_TRUE(j.wait([&] { return j.runs == 1; }));
  t->AsyncDelete();
  testing::internal::CaptureStdout();
  t->AsyncDelete();  // still valid: the thread runs
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("ASSERT FAILED")) << out;
  EXPECT_EQ(0, j.read(&journal::destroyed));
  j.note([&] { j.release = true; });
  ASSERT_TRUE(j.wait([&] { return j.destroyed == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, j.read(&journal::destroyed));
}

TEST(JobThread, WithoutWorkNothingStartsAndLettingGoDestroysAtOnce) {
  static journal j;
  j.reset();
  job* kept = new job(j);
  auto* t = new Thread<job>(kept, nullptr, false);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(t->StartNewThread());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("ASSERT FAILED"));
  t->AsyncDelete();
  // The job was not the thread object's to destroy.
  EXPECT_EQ(0, j.read(&journal::destroyed));
  delete kept;
  EXPECT_EQ(1, j.read(&journal::destroyed));
}

}  // namespace
