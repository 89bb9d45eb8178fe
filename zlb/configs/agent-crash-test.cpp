// A writer killed at any point of a save: every read afterwards loads the
// previous or the new configuration, whole, never anything less.
#include "zlb/configs/agent.h"

#include "zlb/configs/store-test-support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>

namespace {

using namespace zlb::configs;
using namespace zlb::configs::testing;

// Kills its own process at the n-th file operation once armed.
class dying_store : public agent {
 public:
  using agent::agent;
  // Zero means not armed. Operations are counted only while armed, so kill_at is relative to the
  // moment it is set.
  long kill_at = 0;
  long ops = 0;

 protected:
  void step() {
    // The signal comes before the operation it stands for: with kill_at 3, two operations have
    // been done and the third has not. SIGKILL cannot be caught, so no destructor or clean-up code
    // softens the crash.
    if (kill_at > 0 && ++ops == kill_at) ::raise(SIGKILL);
  }
  // The comma expression runs step() first and then returns the result of the real operation; the
  // overrides below follow the same pattern.
  int do_open(const char* p, int f, unsigned m) override { return step(), agent::do_open(p, f, m); }
  int do_close(int fd) override { return step(), agent::do_close(fd); }
  int do_read(int fd, char* b, int n) override { return step(), agent::do_read(fd, b, n); }
  int do_write(int fd, char* b, int n) override { return step(), agent::do_write(fd, b, n); }
  int do_fsync(int fd) override { return step(), agent::do_fsync(fd); }
  long do_lseek(int fd, long o, int w) override { return step(), agent::do_lseek(fd, o, w); }
  int do_rename(const char* a, const char* b) override { return step(), agent::do_rename(a, b); }
  int do_unlink(const char* p) override { return step(), agent::do_unlink(p); }
};

struct crash_case {
  const char* name;
  bool compressed;
  int elements;
  friend void PrintTo(const crash_case& c, std::ostream* os) { *os << c.name; }
};

class crash_test : public ::testing::TestWithParam<crash_case> {
 protected:
  zt::platform::testing::temp_root root;
  // Generation and version describe the configuration last seen loaded. check() moves them
  // forward, so each round is judged against the outcome of the one before.
  int generation = 1;
  unsigned long version = 0;

  void SetUp() override {
    agent s(base, 3, 5000, true, false, GetParam().compressed);
    element_set e(s, GetParam().elements);
    e.set_generation(generation);
    std::ostringstream log;
    // A first complete save gives the first killed writer something to fall back on.
    ASSERT_TRUE(s.write(log, false, false));
    version = s.version();
  }

  // In a child: reads the store as the daemon would, moves every value to the
  // next generation and saves; tells the parent through `ready` just before.
  [[noreturn]] void child_save(long kill_at, int ready) {
    // Runs in the forked child, which leaves through ::_exit so that the fixture's destructors and
    // exit handlers, copied from the parent, do not run there. The exit codes 2, 3 and 4 are
    // neither success nor a kill, so check() reports them as failures.
    dying_store s(base, 3, 5000, true, false, GetParam().compressed);
    element_set e(s, GetParam().elements);
    std::ostringstream log;
    if (!s.read(log, false)) ::_exit(3);
    e.set_generation(e.generation() + 1);
    // A negative ready means that nobody waits for the signal.
    if (ready >= 0) {
      char c = 'r';
      if (::write(ready, &c, 1) != 1) ::_exit(4);
      ::close(ready);
    }
    // Armed after the read, so operation 1 is the first one of the save itself.
    s.kill_at = kill_at;
    ::_exit(s.write(log, false, false) ? 0 : 2);
  }

  // After the child ended: the configuration a fresh store loads must be the
  // one before or the one after, complete; returns whether the child finished.
  bool check(int status) {
    bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(killed || finished) << "child status " << status;
    agent s(base, 3, 5000, true, false, GetParam().compressed);
    element_set e(s, GetParam().elements);
    std::ostringstream log;
    EXPECT_TRUE(s.read(log, false)) << log.str();
    int loaded = e.generation();
    if (finished) {
      EXPECT_EQ(generation + 1, loaded);
    } else {
      // A killed writer may already have put the new copy in place, so both generations are right.
      // With generation 4 as the baseline, 4 or 5 may load, but not 3 and not a mixture.
      EXPECT_TRUE(loaded == generation || loaded == generation + 1) << "loaded generation " << loaded;
    }
    // A new configuration becomes the baseline even when its writer was killed; otherwise the next
    // child, which starts from what it loads, would seem to skip a generation.
    if (loaded == generation + 1) {
      EXPECT_GT(s.version(), version);
      ++generation;
      version = s.version();
    } else {
      // The old configuration must come with its old version number.
      EXPECT_EQ(version, s.version());
    }
    return finished;
  }
};

INSTANTIATE_TEST_SUITE_P(stores, crash_test,
                         ::testing::Values(crash_case{"compressed", true, 400}, crash_case{"plain", false, 30}),
                         [](const auto& info) { return info.param.name; });

TEST_P(crash_test, KilledAtEveryFileOperationOfASave) {
  // The kill point moves on by one operation until it lies beyond the end of the save. If a save
  // needs 20 operations, the child with kill_at 21 finishes and ends the loop.
  for (long kill_at = 1;; ++kill_at) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child_save(kill_at, -1);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    bool finished = check(status);
    // The expectations inside check() do not stop this loop, so it is stopped here, naming the
    // kill point.
    if (::testing::Test::HasFailure()) FAIL() << "killed at file operation " << kill_at;
    if (finished) break;
    ASSERT_LT(kill_at, 100000) << "the save never finished";
  }
}

TEST_P(crash_test, KilledAtRandomMoments) {
  // How long one save takes here, to spread the kills over it.
  auto start = std::chrono::steady_clock::now();
  {
    agent s(base, 3, 5000, true, false, GetParam().compressed);
    element_set e(s, GetParam().elements);
    std::ostringstream log;
    ASSERT_TRUE(s.read(log, false));
    e.set_generation(generation + 1);
    ASSERT_TRUE(s.write(log, false, false));
    // The timed save is a real one, so the baseline has to follow it.
    ++generation;
    version = s.version();
  }
  long span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  std::mt19937 random(12345);
  // The delays reach past the measured time: a span of 2000 microseconds gives 0 to 3100, so kills
  // can fall within the save and after it.
  std::uniform_int_distribution<long> moment(0, span * 3 / 2 + 100);
  int killed = 0;
  for (int round = 0; round < 100; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(0, ::pipe(pipe_fds));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // With kill_at 0 the child never kills itself; the parent's signal does it.
      child_save(0, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    char c;
    // Blocks until the child has loaded the store and is about to save. Because the parent closed
    // its own writing end, a child that dies earlier gives end of file and a result of 0 instead
    // of a hang.
    ASSERT_EQ(1, ::read(pipe_fds[0], &c, 1));
    ::close(pipe_fds[0]);
    ::usleep(static_cast<useconds_t>(moment(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Until this wait the child's pid stays reserved, even if it had finished before the signal.
    // The status then shows a normal exit, and check() expects the new generation.
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    if (!check(status)) ++killed;
    if (::testing::Test::HasFailure()) FAIL() << "round " << round;
  }
  // The count is recorded but not asserted, since it depends on the timing of the machine.
  RecordProperty("killed", killed);
}

}  // namespace
