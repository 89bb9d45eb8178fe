// The unit's processes: whole leading words of a command line, and which
// processes of the host are the unit's, with real processes started under
// this test's root, under another root, and in PID namespaces of their own.
#include "platform/processes.h"
#include "platform/root.h"
#include "platform/testing/temp-root.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zp = zt::platform;
using namespace std::chrono_literals;

namespace {

struct words_case {
  const char* line;
  const char* command;
  bool match;
};

TEST(LeadingWords, OnlyWholeWordsOfTheCommandLineMatch) {
  const words_case cases[] = {
      {"/bin/pppd", "/bin/pppd", true},
      {"/bin/pppd file /tmp/config/options.3g", "/bin/pppd", true},
      {"/bin/pppd file /tmp/config/options.3g", "/bin/pppd file /tmp/config/options.3g", true},
      {"/bin/pppdx", "/bin/pppd", false},
      // One port's daemon is not another's whose name runs on.
      {"/r/bin/diald -f /tmp/diald.ttyS10", "/r/bin/diald -f /tmp/diald.ttyS1", false},
      {"/r/bin/diald -f /tmp/diald.ttyS1 -debug", "/r/bin/diald -f /tmp/diald.ttyS1", true},
      {"/bin/pppd", "/bin/pppd file", false},
      {"/bin/pppd file", "/bin/pppd ", true},
      {"/bin/pppd", "", false},
      {"", "/bin/pppd", false},
  };
  for (const words_case& c : cases)
    EXPECT_EQ(zp::leading_words_match(c.line, c.command), c.match) << '"' << c.line << "\" / \"" << c.command << '"';
}

std::string cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A sleeping child under a command line of its own ("NAME 1000") whose
// environment is `environment`, or this process's when empty.
class sleeper {
 public:
  sleeper(std::string command, std::vector<std::string> environment = {}, bool inherit = true)
      : name(std::move(command)) {
    std::vector<char*> env;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      if (inherit)
        ::execl("/bin/sleep", name.c_str(), "1000", static_cast<char*>(nullptr));
      else
        ::execle("/bin/sleep", name.c_str(), "1000", static_cast<char*>(nullptr), env.data());
      ::_exit(127);
    }
    // Until the exec the child still shows the test's own command line.
    for (int i = 0; i < 5000 && cmdline_of(pid).rfind(name, 0) != 0; ++i) std::this_thread::sleep_for(1ms);
  }
  ~sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  sleeper(const sleeper&) = delete;
  sleeper& operator=(const sleeper&) = delete;

  std::string name;
  pid_t pid = -1;
};

std::string unique_name(const std::string& tag) {
  static int count = 0;
  return "/zt-test/bin/" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

bool listed(int pid) {
  std::vector<zp::unit_process> all;
  EXPECT_TRUE(zp::list_unit_processes(all));
  return std::any_of(all.begin(), all.end(), [pid](const zp::unit_process& p) { return p.pid == pid; });
}

TEST(UnitProcesses, UnderARootOnlyProcessesStartedWithItAreTheUnits) {
  zp::testing::temp_root root;
  const std::string name = unique_name("daemon");
  // The same program of another unit on this host, started first.
  sleeper other(name, {"ZT_ROOT=" + root.path() + "-other"}, false);
  sleeper stranger(name, {}, false);
  sleeper own(name);
  EXPECT_EQ(zp::find_unit_process(name), own.pid);
  EXPECT_EQ(zp::find_unit_process(name + " 1000"), own.pid);
  EXPECT_TRUE(listed(own.pid));
  EXPECT_FALSE(listed(other.pid));
  EXPECT_FALSE(listed(stranger.pid));
  EXPECT_FALSE(listed(1));  // the host's first process
}

TEST(UnitProcesses, OnTheUnitItselfEveryProcessIsTheUnits) {
  const std::string name = unique_name("unit");
  sleeper stranger(name, {}, false);
  std::string saved = zp::root();
  unsetenv("ZT_ROOT");
  EXPECT_EQ(zp::find_unit_process(name), stranger.pid);
  EXPECT_TRUE(listed(stranger.pid));
  if (saved != "/") setenv("ZT_ROOT", saved.c_str(), 1);
}

TEST(UnitProcesses, ALongCommandLineIsComparedWhole) {
  zp::testing::temp_root root;
  const std::string name = unique_name(std::string(200, 'L'));
  sleeper own(name);
  EXPECT_EQ(zp::find_unit_process(name + " 1000"), own.pid);
  EXPECT_EQ(zp::find_unit_process(name.substr(0, 150)), 0);
  EXPECT_EQ(zp::find_unit_process(name.substr(0, name.size() - 1) + "X"), 0);
}

// Runs check in a process of new PID and mount namespaces (not their first
// process, whose environment is first_environment); its result, false when
// it could not run.
bool in_pid_namespace(const std::vector<std::string>& first_environment, const std::function<bool()>& check) {
  int init_pipe[2], result_pipe[2];
  if (::pipe(init_pipe) != 0) return false;
  if (::pipe(result_pipe) != 0) return false;
  pid_t outer = ::fork();
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(2);
    pid_t init = ::fork();
    if (init == 0) {
      // The namespace's first process: its own /proc, then a worker, then a
      // program that runs until the test kills it.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        ::_exit(3);
      if (::fork() == 0) {
        for (int i = 0; i < 5000 && cmdline_of(1).rfind("zt-first", 0) != 0; ++i) std::this_thread::sleep_for(1ms);
        char verdict = check() ? 'y' : 'n';
        if (::write(result_pipe[1], &verdict, 1) != 1) ::_exit(4);
        ::_exit(0);
      }
      std::vector<std::string> env = first_environment;
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execle("/bin/sleep", "zt-first", "1000", static_cast<char*>(nullptr), envp.data());
      ::_exit(127);
    }
    if (::write(init_pipe[1], &init, sizeof init) != sizeof init) ::_exit(5);
    ::waitpid(init, nullptr, 0);
    ::_exit(0);
  }
  ::close(init_pipe[1]);
  ::close(result_pipe[1]);
  pid_t init = 0;
  bool ran = ::read(init_pipe[0], &init, sizeof init) == sizeof init;
  char verdict = 0;
  pollfd p{result_pipe[0], POLLIN, 0};
  if (ran && ::poll(&p, 1, 60000) == 1 && ::read(result_pipe[0], &verdict, 1) != 1) verdict = 0;
  if (init > 0) ::kill(init, SIGKILL);  // ends every process of the namespace
  ::waitpid(outer, nullptr, 0);
  ::close(init_pipe[0]);
  ::close(result_pipe[0]);
  EXPECT_NE(verdict, 0) << "the check did not run in the namespace";
  return verdict == 'y';
}

TEST(UnitProcesses, InTheUnitsOwnPidNamespaceEveryProcessIsTheUnits) {
  if (::geteuid() != 0) GTEST_SKIP() << "PID namespaces need root here";
  zp::testing::temp_root root;
  const std::string name = unique_name("in-namespace");
  // A program of the namespace that runs without the unit's root in its
  // environment, as a daemon that clears it does.
  auto stranger_found = [&name] {
    sleeper stranger(name, {}, false);
    return zp::find_unit_process(name) == stranger.pid && listed(stranger.pid);
  };
  struct {
    std::vector<std::string> first_environment;
    bool found;
  } const cases[] = {
      {{"ZT_ROOT=" + root.path()}, true},            // the namespace was made for this unit
      {{"ZT_ROOT=" + root.path() + "-other"}, false},  // another unit's
      {{}, false},                                   // nobody's
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_pid_namespace(c.first_environment, stranger_found), c.found)
        << (c.first_environment.empty() ? "" : c.first_environment[0]);
}

// Running (a zombie, which the host's first process may never reap, is not).
bool running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The pid a shell prints for a program it leaves running as it ends.
int detached(const std::string& command) {
  int pid = 0;
  if (FILE* p = ::popen((command + " </dev/null >/dev/null 2>&1 & echo $!").c_str(), "r")) {
    if (std::fscanf(p, "%d", &pid) != 1) pid = 0;
    ::pclose(p);
  }
  return pid;
}

// What a test leaves running under its root ends with the root, however it
// got away (a shell that ended, an environment cleared): a program with the
// root in its environment and one naming a file under the root; another
// root's program stays.
TEST(TempRoot, ItsEndEndsWhatStillRunsUnderIt) {
  const std::string name = unique_name("left");
  std::unique_ptr<sleeper> other;
  int inherited = 0, named = 0;
  {
    zp::testing::temp_root root;
    other = std::make_unique<sleeper>(name, std::vector<std::string>{"ZT_ROOT=" + root.path() + "-other"}, false);
    root.write("/var/log/x", "");
    inherited = detached("sleep 1000");
    named = detached("env -u ZT_ROOT tail -f " + root("/var/log/x"));
    ASSERT_GT(inherited, 0);
    ASSERT_GT(named, 0);
    for (int i = 0; i < 5000 && cmdline_of(named).find(root.path()) == std::string::npos; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(running(inherited));
    EXPECT_TRUE(running(named));
  }
  EXPECT_FALSE(running(inherited));
  EXPECT_FALSE(running(named));
  EXPECT_TRUE(running(other->pid));
}

// The wait for a process to end: a child still running at the limit, the
// same child once killed (unreaped, as an orphan waits for the first
// process), and a pid that no longer names anything.
TEST(ProcessEnd, ComesWhenTheKernelHasEndedTheProcess) {
  auto s = std::make_unique<sleeper>(unique_name("end"));
  const pid_t pid = s->pid;
  EXPECT_FALSE(zp::wait_for_process_end(pid, 50ms));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(zp::wait_for_process_end(pid, 10s));
  s.reset();
  EXPECT_TRUE(zp::wait_for_process_end(pid, 50ms));
}

}  // namespace
