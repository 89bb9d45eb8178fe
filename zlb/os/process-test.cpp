// Unmanaged child processes: exit codes, what the child starts with, and the
// signal dispositions around a run, also with several runs at once.
#include "zlb/os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp-root.h"

namespace zlb::os {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status as saved in a file.
std::string status_field(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "";
}

void* handler_of(int sig) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return reinterpret_cast<void*>(sa.sa_handler);
}

// Puts a signal's disposition back at the end of a test.
class keep_disposition {
 public:
  explicit keep_disposition(int sig) : sig_(sig) { sigaction(sig_, nullptr, &saved_); }
  ~keep_disposition() { sigaction(sig_, &saved_, nullptr); }

 private:
  int sig_;
  struct sigaction saved_ {};
};

void set_disposition(int sig, void (*h)(int)) {
  struct sigaction sa {};
  sa.sa_handler = h;
  sigaction(sig, &sa, nullptr);
}

struct exit_case {
  const char* command;
  int retval;
};

TEST(Process, UnmanagedRunWaitsAndGivesTheExitCode) {
  const exit_case cases[] = {
      {"exit 3", 3},
      {"true", 0},
      {"exit 255", 255},
      {"kill -9 $$", -1},        // ended by a signal
      {"kill -TERM $$", -1},
      {"no-such-program-here", 127},  // the shell's own "not found"
  };
  process p(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_TRUE(p.start(c.command, false));  // the same object runs again
    EXPECT_EQ(c.retval, p.get_retval());
    EXPECT_EQ(0, p.get_state());
    EXPECT_EQ(0, p.get_pid());
  }
}

// The entries of a /proc directory, sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

bool signal_in_mask(const std::string& hex, int sig) { return (std::stoull(hex, nullptr, 16) >> (sig - 1)) & 1; }

TEST(Process, ChildStartsWithNullStreamsOnlyAndDefaultSignals) {
  keep_disposition quit(SIGQUIT), intr(SIGINT), chld(SIGCHLD);
  // What a daemon has: interrupts ignored, children reaped automatically,
  // a signal blocked, and a descriptor left open without close-on-exec.
  set_disposition(SIGINT, SIG_IGN);
  set_disposition(SIGCHLD, SIG_IGN);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int stray = open("/dev/zero", O_RDONLY);
  ASSERT_GE(stray, 3);

  // The shell becomes the program, which the test looks at from outside.
  process p(false);
  std::thread run([&p] { p.start("exec sleep 30", true); });
  int pid = 0;
  for (int i = 0; i < 30000 && (pid = p.get_pid()) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(pid, 0);
  std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 30000 && read_file(proc + "/comm") != "sleep\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ("sleep\n", read_file(proc + "/comm"));

  // The program opens files of its own as it starts: look once it sleeps
  // (in nanosleep or clock_nanosleep).
  auto asleep = [&] {
    std::string call = read_file(proc + "/syscall");
    return call.rfind("35 ", 0) == 0 || call.rfind("230 ", 0) == 0;
  };
  for (int i = 0; i < 30000 && !asleep(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(asleep());
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), entries(proc + "/fd"));
  for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"})
    EXPECT_EQ("/dev/null", std::filesystem::read_symlink(proc + fd).string()) << fd;
  std::string status = read_file(proc + "/status");
  for (int sig : {SIGINT, SIGQUIT, SIGCHLD}) EXPECT_FALSE(signal_in_mask(status_field(status, "SigIgn"), sig)) << sig;
  EXPECT_EQ("0000000000000000", status_field(status, "SigBlk"));
  // Its own process group: pgid == pid (fields after the command name).
  std::istringstream stat(read_file(proc + "/stat").substr(read_file(proc + "/stat").rfind(')') + 2));
  std::string state;
  int ppid = 0, pgid = -1;
  stat >> state >> ppid >> pgid;
  EXPECT_EQ(pid, pgid);

  kill(pid, SIGKILL);
  run.join();
  EXPECT_EQ(-1, p.get_retval());
  // The daemon's dispositions are as they were.
  EXPECT_EQ(reinterpret_cast<void*>(SIG_IGN), handler_of(SIGINT));
  EXPECT_EQ(reinterpret_cast<void*>(SIG_IGN), handler_of(SIGCHLD));
  EXPECT_EQ(reinterpret_cast<void*>(SIG_DFL), handler_of(SIGQUIT));
  close(stray);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Process, WithoutNewGroupTheChildStaysInTheCallersGroup) {
  zt::platform::testing::temp_root root;
  process p(false);
  std::string command = "cut -d' ' -f5 /proc/$$/stat > " + root("/pgid");
  ASSERT_TRUE(p.start(command.c_str(), false));
  EXPECT_EQ(std::to_string(getpgrp()) + "\n", read_file(root("/pgid")));
}

TEST(Process, StopOnAProcessThatIsNotRunningDoesNothing) {
  process p(false);
  p.stop(true);
  p.stop(false);
  EXPECT_EQ(0, p.get_state());
  EXPECT_TRUE(p.start("exit 9", false));
  p.stop(true);
  EXPECT_EQ(9, p.get_retval());
}

// Runs that overlap in several threads, while the program lets its children
// be reaped automatically: each run still learns its own exit code, and the
// automatic reaping is back once the last run has ended.
TEST(Process, OverlappingRunsInThreadsEachGetTheirExitCode) {
  keep_disposition chld(SIGCHLD);
  set_disposition(SIGCHLD, SIG_IGN);
  constexpr int threads = 8, runs = 10;
  std::vector<int> wrong(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, &wrong] {
      process p(false);
      for (int r = 0; r < runs; ++r) {
        int code = (t * runs + r) % 200 + 1;
        std::string command = "sleep 0.0$((" + std::to_string(r) + " % 3)); exit " + std::to_string(code);
        if (!p.start(command.c_str(), false) || p.get_retval() != code) ++wrong[t];
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(0, wrong[t]) << "thread " << t;
  EXPECT_EQ(reinterpret_cast<void*>(SIG_IGN), handler_of(SIGCHLD));
}

}  // namespace
}  // namespace zlb::os
