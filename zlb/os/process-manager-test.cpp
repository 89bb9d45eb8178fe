// Managed child processes and their manager "pmon". A program of its own:
// the manager, once made, stays for the life of the process.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "zlb/os/process.h"

namespace zlb::os {
namespace {

// Waits (real time, generous) until the process is no longer running.
bool ends(const process& p) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (p.get_state() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ProcessManager, ManagedRunReturnsAtOnceAndIsReapedLater) {
  process p(true);
  ASSERT_NE(nullptr, zlb::os::p.load());
  ASSERT_TRUE(p.start("sleep 30", false));
  EXPECT_EQ(1, p.get_state());
  EXPECT_GT(p.get_pid(), 0);
  EXPECT_FALSE(p.start("true", false));  // already running

  p.stop(false);  // SIGKILL
  ASSERT_TRUE(ends(p));
  EXPECT_EQ(-1, p.get_retval());
  EXPECT_EQ(0, p.get_pid());

  ASSERT_TRUE(p.start("exit 6", false));
  ASSERT_TRUE(ends(p));
  EXPECT_EQ(6, p.get_retval());
}

TEST(ProcessManager, InstallsItsChildHandler) {
  process p(true);
  struct sigaction sa {};
  sigaction(SIGCHLD, nullptr, &sa);
  EXPECT_EQ(reinterpret_cast<void*>(child_handler), reinterpret_cast<void*>(sa.sa_handler));
}

// While the manager reaps managed children, unmanaged runs in other threads
// still learn their own exit codes: the manager never takes their children.
TEST(ProcessManager, UnmanagedRunsKeepTheirExitCodesBesideTheManager) {
  constexpr int rounds = 20;
  int wrong_unmanaged = 0, wrong_managed = 0;
  std::thread managed([&] {
    process m(true);
    for (int r = 0; r < rounds; ++r) {
      if (!m.start(("exit " + std::to_string(r + 1)).c_str(), false) || !ends(m) || m.get_retval() != r + 1)
        ++wrong_managed;
    }
  });
  process u(false);
  for (int r = 0; r < rounds; ++r) {
    int code = 100 + r;
    if (!u.start(("exit " + std::to_string(code)).c_str(), false) || u.get_retval() != code) ++wrong_unmanaged;
  }
  managed.join();
  EXPECT_EQ(0, wrong_unmanaged);
  EXPECT_EQ(0, wrong_managed);
}

TEST(ProcessManager, ADestroyedProcessIsForgottenAndItsChildReapedAnyway) {
  int pid = 0;
  {
    process gone(true);
    ASSERT_TRUE(gone.start("sleep 0.05", false));
    pid = gone.get_pid();
  }
  // Nothing refers to the child when it ends: the manager reaps it (no
  // zombie is left) and goes on serving the others.
  std::string proc = "/proc/" + std::to_string(pid);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (access(proc.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(0, access(proc.c_str(), F_OK)) << "child " << pid << " not reaped";
  process p(true);
  ASSERT_TRUE(p.start("exit 2", false));
  ASSERT_TRUE(ends(p));
  EXPECT_EQ(2, p.get_retval());
}

}  // namespace
}  // namespace zlb::os
