// Finding and stopping real child processes by command line and by pid file,
// with the waits on a simulated clock; a process of another unit's root is
// never one of them.
#include "monitor/utils.h"

#include "platform/clock.h"
#include "platform/testing/temp-root.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zq = zt::qnv;
namespace zp = zt::platform;
using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

std::string cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A sleeping child whose command line starts with a name of its own; a
// thread reaps it and keeps how it ended.
class child {
 public:
  // With an environment, the child runs with it in place of the test's.
  explicit child(const std::string& tag, bool ignore_term = false, std::vector<std::string> environment = {}) {
    static int count = 0;
    name = "zt-test-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    std::vector<char*> env;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      if (ignore_term) signal(SIGTERM, SIG_IGN);
      if (!environment.empty())
        execle("/bin/sleep", name.c_str(), "1000", static_cast<char*>(nullptr), env.data());
      else
        execl("/bin/sleep", name.c_str(), "1000", static_cast<char*>(nullptr));
      _exit(127);
    }
    reaper_ = std::thread([this] {
      int s = 0;
      waitpid(pid, &s, 0);
      status_ = s;
      ended_ = true;
    });
    // Until the exec the child still shows the test's own command line.
    for (int i = 0; i < 5000 && cmdline_of(pid).rfind(name, 0) != 0; ++i) std::this_thread::sleep_for(1ms);
  }
  ~child() {
    if (!ended_) kill(pid, SIGKILL);
    reaper_.join();
  }
  // The signal that ended the child, waiting for it (generously) if needed.
  int end_signal() {
    for (int i = 0; i < 10000 && !ended_; ++i) std::this_thread::sleep_for(1ms);
    return ended_ && WIFSIGNALED(status_.load()) ? WTERMSIG(status_.load()) : 0;
  }
  bool ended() const { return ended_; }

  std::string name;
  pid_t pid = -1;

 private:
  std::thread reaper_;
  std::atomic<bool> ended_{false};
  std::atomic<int> status_{0};
};

class ProcessTest : public ::testing::Test {
 protected:
  void use(zp::simulated_clock& c) { zp::use_clock(&c); }
  void TearDown() override { zp::use_clock(nullptr); }
};

TEST_F(ProcessTest, CommandLineBeginningWithTheWordsMatches) {
  child c("match");
  EXPECT_EQ(zq::check_process(c.name.c_str()), c.pid);
  EXPECT_EQ(zq::check_process((c.name + " 1000").c_str()), c.pid);  // arguments joined by blanks
  EXPECT_EQ(zq::check_process((c.name + " 1001").c_str()), 0);
  EXPECT_EQ(zq::check_process((c.name + " 1000 more").c_str()), 0);
  EXPECT_EQ(zq::check_process((c.name + "x").c_str()), 0);
  EXPECT_EQ(zq::check_process(c.name.substr(0, c.name.size() - 1).c_str()), 0);  // "ttyS1" of "ttyS10"
}

TEST_F(ProcessTest, ALongCommandLineIsComparedWordForWord) {
  child c(std::string(70, 'L'));
  ASSERT_GT(c.name.size(), 63u);
  EXPECT_EQ(zq::check_process(c.name.c_str()), c.pid);
  EXPECT_EQ(zq::check_process((c.name + " 1000").c_str()), c.pid);
  EXPECT_EQ(zq::check_process((c.name.substr(0, 63) + "different tail").c_str()), 0);
  EXPECT_EQ(zq::check_process(c.name.substr(0, 63).c_str()), 0);  // part of a word
}

TEST_F(ProcessTest, AProcessOfAnotherRootIsNeitherFoundNorStopped) {
  zp::testing::temp_root root;
  child own("own-root");
  std::string other_root = "ZT_ROOT=" + root.path() + "-other";
  child other("other-root", false, {other_root});
  EXPECT_EQ(zq::check_process(own.name.c_str()), own.pid);
  EXPECT_EQ(zq::check_process(other.name.c_str()), 0);
  zq::kill_process(other.name.c_str(), false, nullptr, false);
  zq::kill_process(own.name.c_str(), false, nullptr, false);
  EXPECT_EQ(own.end_signal(), SIGTERM);
  EXPECT_FALSE(other.ended());
}

TEST_F(ProcessTest, EmptyCommandLinesAndEmptyCommandsNeverMatch) {
  // A zombie has an empty command line, as a kernel thread has.
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  for (int i = 0; i < 5000 && !cmdline_of(zombie).empty(); ++i) std::this_thread::sleep_for(1ms);
  std::string stat;
  for (int i = 0; i < 5000; ++i) {
    std::ifstream in("/proc/" + std::to_string(zombie) + "/stat");
    std::getline(in, stat);
    if (stat.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(stat.find(") Z"), std::string::npos) << stat;
  EXPECT_EQ(zq::check_process(("/no/such/program-" + std::to_string(getpid())).c_str()), 0);
  EXPECT_EQ(zq::check_process(""), 0);
  CaptureStdout();
  zq::kill_process("", false, "Test", true);
  EXPECT_EQ(GetCapturedStdout(), "");
  waitpid(zombie, nullptr, 0);
}

TEST_F(ProcessTest, KillWithoutWaitSendsOneSigterm) {
  child c("nowait");
  CaptureStdout();
  zq::kill_process(c.name.c_str(), false, nullptr, true);
  EXPECT_EQ(GetCapturedStdout(), "Util: sending SIGTERM to " + c.name + "\n");
  EXPECT_EQ(c.end_signal(), SIGTERM);
  CaptureStdout();
  zq::kill_process(c.name.c_str(), false, nullptr, true);  // gone: nothing to do
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(ProcessTest, KillWaitsForAChildThatObeysSigterm) {
  zp::simulated_clock clock(false);
  use(clock);
  child c("obeys");
  auto start = clock.monotonic();
  std::atomic<bool> done{false};
  CaptureStdout();
  std::thread killer([&] {
    zq::kill_process(c.name.c_str(), true, "Test", true);
    done = true;
  });
  EXPECT_EQ(c.end_signal(), SIGTERM);
  // Let the killer's one-second pauses pass until it sees the child gone.
  for (int i = 0; i < 10000 && !done; ++i) {
    if (clock.sleepers() > 0) clock.advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  killer.join();
  EXPECT_EQ(GetCapturedStdout(), "Test: sending SIGTERM to " + c.name + "\n");
  EXPECT_LT(clock.monotonic() - start, 11s);
}

TEST_F(ProcessTest, KillEndsWithSigkillAfterElevenSeconds) {
  zp::simulated_clock clock(true);
  use(clock);
  child c("stubborn", true);
  auto start = clock.monotonic();
  CaptureStdout();
  zq::kill_process(c.name.c_str(), true, "Test", true);
  EXPECT_EQ(GetCapturedStdout(), "Test: sending SIGTERM to " + c.name + "\nTest: sending SIGKILL to " + c.name + "\n");
  EXPECT_EQ(clock.monotonic() - start, 11s);
  EXPECT_EQ(c.end_signal(), SIGKILL);
}

TEST_F(ProcessTest, PidFilesNameOnlyLiveProcessesWithAPositivePid) {
  zp::testing::temp_root root;
  child c("pidfile");
  root.write("/var/run/c.pid", std::to_string(c.pid) + "\n");
  EXPECT_EQ(zq::check_process_by_pid_file("/var/run/c.pid"), c.pid);
  const char* const refused[] = {"-1\n", "0\n", "junk\n", "", "-12345"};
  for (const char* text : refused) {
    root.write("/var/run/bad.pid", text);
    EXPECT_EQ(zq::check_process_by_pid_file("/var/run/bad.pid"), 0) << text;
    EXPECT_FALSE(zq::kill_process_by_pid_file("/var/run/bad.pid", false)) << text;
  }
  EXPECT_EQ(zq::check_process_by_pid_file("/var/run/missing.pid"), 0);
  EXPECT_FALSE(zq::kill_process_by_pid_file("/var/run/missing.pid", true));
  EXPECT_FALSE(c.ended());  // none of the refused files signalled anything

  EXPECT_TRUE(zq::kill_process_by_pid_file("/var/run/c.pid", false));
  EXPECT_EQ(c.end_signal(), SIGTERM);
  EXPECT_EQ(zq::check_process_by_pid_file("/var/run/c.pid"), 0);
  EXPECT_FALSE(zq::kill_process_by_pid_file("/var/run/c.pid", false));
}

TEST_F(ProcessTest, PidFileKillWithWaitEndsWithSigkill) {
  zp::simulated_clock clock(true);
  use(clock);
  zp::testing::temp_root root;
  child c("pidstubborn", true);
  root.write("/var/run/c.pid", std::to_string(c.pid));
  auto start = clock.monotonic();
  EXPECT_TRUE(zq::kill_process_by_pid_file("/var/run/c.pid", true));
  EXPECT_EQ(clock.monotonic() - start, 11s);
  EXPECT_EQ(c.end_signal(), SIGKILL);
}

// A process that has ended but is not reaped yet (an orphan waiting for the
// host's first process) runs no more: its pid file names nothing, and a
// stop with wait returns at once instead of waiting out the checks.
TEST_F(ProcessTest, AnEndedProcessNotYetReapedIsNotRunning) {
  zp::simulated_clock clock(true);
  use(clock);
  zp::testing::temp_root root;
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  // The zombie, not reaped until the end of the test.
  auto state = [pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
  };
  for (int i = 0; i < 10000 && state() != 'Z'; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(state(), 'Z');
  root.write("/var/run/z.pid", std::to_string(pid) + "\n");
  EXPECT_EQ(zq::check_process_by_pid_file("/var/run/z.pid"), 0);
  const auto start = clock.monotonic();
  EXPECT_FALSE(zq::kill_process_by_pid_file("/var/run/z.pid", true));
  EXPECT_EQ(clock.monotonic() - start, 0s);
  waitpid(pid, nullptr, 0);
}

}  // namespace
