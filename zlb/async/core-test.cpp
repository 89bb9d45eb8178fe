// The event loop driven with real descriptors (pipes, socket pairs, a
// loopback TCP connection to socat); timers on the simulated clock.
#include "zlb/async/core.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

extern char** environ;

using namespace std::chrono_literals;
namespace za = zlb::async;

namespace {

// Waits up to 10 s for the condition.
bool eventually(std::function<bool()> const& condition) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct pipe_pair {
  int read = -1, write = -1;
  pipe_pair() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~pipe_pair() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  void put(char const* text = "x") const { EXPECT_GT(::write(write, text, strlen(text)), 0); }
};

// A client whose behaviour each test sets; every call is counted.
struct probe : za::client {
  std::atomic<int> fd{-1};
  std::atomic<int> wanted{za::readable_event};
  std::atomic<bool> watch{true};
  std::function<bool()> on_read, on_write, on_error, on_timeout;
  std::atomic<int> polls{0}, reads{0}, writes{0}, errors{0}, timeouts{0};

  bool get_event_set(int& f, int& e) override {
    ++polls;
    if (!watch || fd < 0) return false;
    f = fd;
    e = wanted;
    return true;
  }
  // Counted before a callback of the test's (which may delete the probe),
  // and after the default drain, so that data written once the count moved
  // are read in a later call.
  bool readable() override {
    if (on_read) {
      ++reads;
      return on_read();
    }
    drain();
    ++reads;
    return true;
  }
  bool writable() override {
    ++writes;
    return on_write ? on_write() : true;
  }
  bool errored() override {
    ++errors;
    return on_error ? on_error() : true;
  }
  bool timeout() override {
    ++timeouts;
    return on_timeout ? on_timeout() : true;
  }
  void drain() {
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
};

class Core : public ::testing::Test {
 protected:
  std::unique_ptr<za::core> loop = std::make_unique<za::core>(100);
};

// A clock the test moves by hand for the loop's timers. It is not marked
// simulated, so the locks' and conditions' own timed waits stay real.
class manual_clock : public zt::platform::clock {
 public:
  std::chrono::nanoseconds monotonic() override { return now_.load(); }
  timespec wall() override {
    timespec t = host_.wall();
    t.tv_sec += wall_offset_.load();
    return t;
  }
  void sleep(std::chrono::nanoseconds d) override { host_.sleep(d); }
  void advance(std::chrono::nanoseconds d) { now_.store(now_.load() + d); }
  void step_wall(long seconds) { wall_offset_ += seconds; }

 private:
  zt::platform::host_clock host_;
  std::atomic<std::chrono::nanoseconds> now_{std::chrono::hours(1)};
  std::atomic<long> wall_offset_{0};
};

// Timers on the manual clock. The clock is moved from inside a pass, by a
// stepper client served after the test's clients, so that the time is
// counted in the next pass whatever the loop is doing; moving it just before
// the loop parks would lose it, since parked time does not count.
class SimulatedCore : public ::testing::Test {
 protected:
  manual_clock clock;
  std::unique_ptr<za::core> loop;
  pipe_pair steps_pipe;
  probe stepper;
  std::atomic<long> step_ms{0};
  std::atomic<int> stepped{0};  // counted when a step is complete

  void SetUp() override {
    zt::platform::use_clock(&clock);
    loop = std::make_unique<za::core>(100);
    stepper.fd = steps_pipe.read;
    stepper.on_read = [this] {
      stepper.drain();
      clock.advance(std::chrono::milliseconds(step_ms.load()));
      ++stepped;
      return true;
    };
    loop->insert_client(stepper);
    loop->start();
  }
  void TearDown() override {
    loop.reset();
    zt::platform::use_clock(nullptr);
  }
  // Inserts a client ahead of the stepper, and returns once the loop runs
  // again (time moved before it resumes would not count).
  void add(probe& p) {
    {
      za::core::guard g(*loop);
      loop->remove_client(stepper);
      loop->insert_client(p);
      loop->insert_client(stepper);
    }
    step();
  }
  void step() {
    int before = stepped;
    steps_pipe.put();
    ASSERT_TRUE(eventually([&] { return stepped > before; }));
  }
  // Moves the clock in one pass; when it returns, the clients ahead of the
  // stepper have been served in the pass that counted the time.
  void advance(std::chrono::milliseconds d) {
    step_ms = d.count();
    step();
    step_ms = 0;
    step();
  }
};

TEST_F(Core, ReadableAndWritableServedOnReadiness) {
  pipe_pair p;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  probe reader, writer;
  reader.fd = p.read;
  writer.fd = sv[0];
  writer.wanted = za::writable_event;
  writer.on_write = [&] {
    EXPECT_EQ(::send(sv[0], "hi", 2, 0), 2);
    writer.wanted = za::readable_event;  // written once; now wait for the answer
    return true;
  };
  std::string answer;
  writer.on_read = [&] {
    char buf[16];
    ssize_t n = ::recv(sv[0], buf, sizeof buf, 0);
    if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  loop->insert_client(reader);
  loop->insert_client(writer);
  loop->start();
  ASSERT_TRUE(eventually([&] { return writer.writes == 1; }));
  char buf[2];
  ASSERT_TRUE(eventually([&] { return ::recv(sv[1], buf, 2, MSG_DONTWAIT) == 2; }));
  EXPECT_EQ(reader.reads, 0);
  p.put();
  ASSERT_TRUE(eventually([&] { return reader.reads == 1; }));
  EXPECT_EQ(::send(sv[1], "ok", 2, 0), 2);
  ASSERT_TRUE(eventually([&] { return writer.reads == 1; }));
  loop->remove_client(reader);
  loop->remove_client(writer);
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(writer.writes, 1);
  close(sv[0]);
  close(sv[1]);
}

// A loopback TCP connection to socat, which echoes what it receives; the
// listening socket and the connection are both clients of the loop, and
// the connection is inserted from the listener's callback.
TEST_F(Core, LoopbackTcpEchoThroughSocat) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  probe accepting, connection;
  std::string echoed;
  accepting.fd = listener;
  accepting.on_read = [&] {
    int s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) return true;
    connection.fd = s;
    connection.wanted = za::writable_event;
    loop->insert_client(connection);
    accepting.watch = false;
    return false;  // the list changed
  };
  connection.on_write = [&] {
    EXPECT_EQ(::send(connection.fd, "ping\n", 5, MSG_NOSIGNAL), 5);
    connection.wanted = za::readable_event;
    return true;
  };
  connection.on_read = [&] {
    char buf[64];
    ssize_t n = ::recv(connection.fd, buf, sizeof buf, 0);
    if (n > 0) echoed.append(buf, static_cast<std::size_t>(n));
    if (n == 0) connection.watch = false;
    return true;
  };
  loop->insert_client(accepting);
  loop->start();

  std::string target = "TCP:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::vector<std::string> args{"socat", target, "EXEC:cat"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t socat;
  ASSERT_EQ(posix_spawnp(&socat, "socat", nullptr, nullptr, argv.data(), environ), 0);

  bool done = eventually([&] {
    za::core::guard g(*loop);
    return echoed == "ping\n";
  });
  loop->remove_client(accepting);
  loop->remove_client(connection);
  EXPECT_TRUE(done) << "echoed: " << echoed;
  EXPECT_EQ(connection.writes, 1);
  if (connection.fd >= 0) close(connection.fd);
  close(listener);
  kill(socat, SIGTERM);
  waitpid(socat, nullptr, 0);
}

TEST_F(Core, FalseFromReadableEndsThePass) {
  pipe_pair a, b;
  probe first, second;
  first.fd = a.read;
  second.fd = b.read;
  std::mutex m;
  std::string order;
  bool refused = false;
  first.on_read = [&] {
    std::lock_guard<std::mutex> g(m);
    order += "A";
    if (!refused) {
      refused = true;
      return false;  // leaves its data for the next pass
    }
    first.drain();
    return true;
  };
  second.on_read = [&] {
    std::lock_guard<std::mutex> g(m);
    order += "B";
    second.drain();
    return true;
  };
  loop->insert_client(first);
  loop->insert_client(second);
  {
    // Both become ready while the loop is parked, so one pass sees both.
    za::core::guard g(*loop);
    a.put();
    b.put();
    loop->start();
  }
  ASSERT_TRUE(eventually([&] { return second.reads == 1; }));
  loop->remove_client(first);
  loop->remove_client(second);
  EXPECT_EQ(order, "AAB");
}

TEST_F(Core, UnwatchedClientsTimerLimitsTheWait) {
  probe p;
  p.watch = false;
  p.set_timeout(30);
  loop->insert_client(p);
  loop->start();
  // Without the timer the loop would wait 30 s.
  EXPECT_TRUE(eventually([&] { return p.timeouts >= 3; }));
  loop->remove_client(p);
}

TEST_F(Core, InsertFromAnotherThreadWakesTheWaitingLoop) {
  probe idle;
  loop->insert_client(idle);
  loop->start();
  ASSERT_TRUE(eventually([&] { return idle.polls > 0; }));  // now in its 30 s wait
  pipe_pair p;
  p.put();
  probe ready;
  ready.fd = p.read;
  auto before = std::chrono::steady_clock::now();
  loop->insert_client(ready);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(eventually([&] { return ready.reads > 0; }));
  loop->remove_client(ready);
  loop->remove_client(idle);
}

TEST_F(Core, MaxTimeoutLimitsTheWait) {
  probe idle;
  loop->insert_client(idle);
  loop->set_max_timeout_ms(200);
  loop->start();
  EXPECT_TRUE(eventually([&] { return idle.polls >= 3; }));
  // Out of range gives 30 s, not a busy loop.
  for (int ms : {0, -1, 40000}) {
    loop->set_max_timeout_ms(ms);
    { za::core::guard g(*loop); }
    int before = idle.polls;
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(idle.polls - before, 2) << ms;
  }
  loop->remove_client(idle);
}

TEST_F(Core, StopParksAndStartResumes) {
  pipe_pair p;
  probe r;
  r.fd = p.read;
  loop->insert_client(r);
  loop->start();
  loop->stop();
  p.put();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.reads, 0);
  loop->start();
  EXPECT_TRUE(eventually([&] { return r.reads == 1; }));
  loop->remove_client(r);
}

TEST_F(Core, ClientRemovesAndDeletesItselfInItsCallback) {
  pipe_pair p, q;
  auto* self = new probe;
  probe other;
  self->fd = p.read;
  other.fd = q.read;
  self->on_read = [&] {
    loop->remove_client(*self);
    delete self;
    return false;
  };
  loop->insert_client(*self);
  loop->insert_client(other);
  loop->start();
  p.put();
  q.put();
  ASSERT_TRUE(eventually([&] { return other.reads >= 1; }));
  int before = other.reads;
  q.put();
  EXPECT_TRUE(eventually([&] { return other.reads > before; }));
  loop->remove_client(other);
}

// Clients busy with data are removed and destroyed by another thread over
// and over; none is touched after its removal returned.
TEST_F(Core, ClientsRemovedFromAnotherThreadWhileServed) {
  pipe_pair p;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    while (writing) {
      if (::write(p.write, "data", 4) < 0) std::this_thread::yield();
    }
  });
  probe steady;
  steady.watch = false;
  steady.set_timeout(5);
  loop->insert_client(steady);
  loop->start();
  for (int round = 0; round < 100; ++round) {
    auto c = std::make_unique<probe>();
    c->fd = p.read;
    c->set_timeout(1);
    c->reset_timeout_on_read(round % 2 == 0);
    loop->insert_client(*c);
    ASSERT_TRUE(eventually([&] { return c->reads > 0; }));
    c->set_timeout(2);  // from this thread, under a guard
    loop->remove_client(*c);
    c.reset();
  }
  writing = false;
  writer.join();
  loop->remove_client(steady);
}

TEST_F(Core, DescriptorClosedUnderTheLoopRecoversThroughErrored) {
  pipe_pair p, q;
  probe lost, fine;
  lost.fd = p.read;
  fine.fd = q.read;
  lost.on_error = [&] {
    lost.watch = false;  // its descriptor is gone
    return true;
  };
  loop->insert_client(lost);
  loop->insert_client(fine);
  loop->start();
  ASSERT_TRUE(eventually([&] { return lost.polls > 0; }));
  ::testing::internal::CaptureStdout();
  close(p.read);
  p.read = -1;
  q.put();  // ends the wait; the next select finds the closed descriptor
  bool recovered = eventually([&] { return lost.errors == 1 && fine.errors == 1; });
  int before = fine.reads;
  q.put();
  bool served = eventually([&] { return fine.reads > before; });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(recovered);
  EXPECT_TRUE(served);
  std::string line = std::string("zlb::async::core: select error: ") + strerror(EBADF) + "\n";
  std::string four;
  for (int i = 0; i < 4; ++i) four += line;
  EXPECT_EQ(out, four);
  EXPECT_EQ(lost.errors, 1);
  loop->remove_client(lost);
  loop->remove_client(fine);
}

TEST_F(Core, DescriptorBeyondTheSelectLimitIsNotWatched) {
  struct rlimit old;
  getrlimit(RLIMIT_NOFILE, &old);
  if (old.rlim_max < 1501) GTEST_SKIP() << "cannot open descriptor 1500";
  struct rlimit more = old;
  more.rlim_cur = 1501;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
  pipe_pair p, q;
  int high = dup2(p.read, 1500);
  ASSERT_EQ(high, 1500);
  probe far, near;
  far.fd = high;
  near.fd = q.read;
  ::testing::internal::CaptureStdout();
  loop->insert_client(far);
  loop->insert_client(near);
  loop->start();
  p.put();
  q.put();
  bool served = eventually([&] { return near.reads > 0; });
  loop->remove_client(far);
  loop->remove_client(near);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(served);
  EXPECT_EQ(far.reads, 0);
  EXPECT_NE(out.find("zlb::async::core: descriptor 1500 beyond the select limit\n"), std::string::npos);
  close(high);
  setrlimit(RLIMIT_NOFILE, &old);
}

TEST_F(Core, ExceptionInACallbackEndsTheLoop) {
  pipe_pair p;
  probe thrower;
  thrower.fd = p.read;
  thrower.on_read = []() -> bool { throw std::runtime_error("boom"); };
  ::testing::internal::CaptureStdout();
  loop->insert_client(thrower);
  loop->start();
  p.put();
  ASSERT_TRUE(eventually([&] { return thrower.reads == 1; }));
  // With the loop gone a guard returns at once and the core goes quickly.
  auto before = std::chrono::steady_clock::now();
  bool ended = eventually([&] {
    za::core::guard g(*loop);
    return true;
  });
  loop->remove_client(thrower);
  loop.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ended);
  EXPECT_EQ(out, "zlb::async::core: UHE\nzlb::async::core: thread finished\n");
}

TEST(CoreLifetime, StoppedOrPausedCoreEndsItsThreadPromptly) {
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    ::testing::internal::CaptureStdout();
    auto before = std::chrono::steady_clock::now();
    {
      za::core c(100);
      if (how > 0) c.start();
      if (how == 2) c.stop();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "zlb::async::core: thread finished\n");
  }
}

TEST(CoreLifetime, WithoutThreadTheLoopRunsInTheCallerUntilStopped) {
  za::core c(-1);
  probe p;
  p.watch = false;
  p.set_timeout(5);
  p.on_timeout = [&] {
    if (p.timeouts == 3) c.stop();
    return true;
  };
  c.insert_client(p);
  EXPECT_TRUE(c.pause(true));  // no pause protocol without a thread
  EXPECT_TRUE(c.pause(false));
  ::testing::internal::CaptureStdout();
  c.start();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "zlb::async::core: thread finished\n");
  EXPECT_EQ(p.timeouts, 3);
  c.remove_client(p);
}

TEST_F(SimulatedCore, TimerFiresOncePerPeriod) {
  probe p;
  p.watch = false;
  p.set_timeout(1000);
  add(p);
  struct {
    int advance_ms, timeouts;
  } steps[] = {{999, 0}, {1, 1}, {1000, 2}, {500, 2}, {5000, 3}, {1000, 4}};
  for (auto const& s : steps) {
    advance(std::chrono::milliseconds(s.advance_ms));
    EXPECT_EQ(p.timeouts, s.timeouts) << "after " << s.advance_ms;
  }
  loop->remove_client(p);
}

TEST_F(SimulatedCore, DataKeepTheTimerFromFiringWithResetOnRead) {
  pipe_pair pipe;
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset);
    probe p;
    p.fd = pipe.read;
    p.set_timeout(1000);
    p.reset_timeout_on_read(reset);
    add(p);
    for (int i = 0; i < 5; ++i) {
      clock.advance(600ms);
      int before = p.reads;
      pipe.put();
      ASSERT_TRUE(eventually([&] { return p.reads > before; }));
    }
    advance(0ms);
    EXPECT_EQ(p.timeouts, reset ? 0 : 2);
    advance(1000ms);
    EXPECT_EQ(p.timeouts, reset ? 1 : 3);
    loop->remove_client(p);
  }
}

TEST_F(SimulatedCore, SetTimeoutInACallbackIsNotCountedDownInThatPass) {
  pipe_pair pipe;
  for (bool restart : {true, false}) {
    SCOPED_TRACE(restart);
    probe p;
    p.fd = pipe.read;
    p.on_read = [&] {
      p.drain();
      if (restart) p.set_timeout(20000);
      return true;
    };
    // Long enough that no real select wait ends between the advance and
    // the data: the time is counted in the pass that reads.
    p.set_timeout(20000);
    add(p);
    clock.advance(20000ms);
    pipe.put();
    ASSERT_TRUE(eventually([&] { return p.reads == 1; }));
    advance(0ms);
    EXPECT_EQ(p.timeouts, restart ? 0 : 1);
    loop->remove_client(p);
  }
}

TEST_F(SimulatedCore, WallClockStepsDoNotMoveTimers) {
  for (long step : {-3600L, 3600L}) {
    probe p;
    p.watch = false;
    p.set_timeout(1000);
    add(p);
    clock.step_wall(step);
    advance(500ms);
    EXPECT_EQ(p.timeouts, 0) << step;
    advance(500ms);
    EXPECT_EQ(p.timeouts, 1) << step;
    loop->remove_client(p);
  }
}

// A callback that does not return holds the loop: pause(true) gives up after
// its 50 waits, but a guard goes on waiting until the loop parks. The waits
// run on the simulated clock here, so that they pass without real time.
TEST(CorePause, GuardWaitsForALoopThatDoesNotPark) {
  zt::platform::simulated_clock clock(false);
  zt::platform::use_clock(&clock);
  auto loop = std::make_unique<za::core>(100);
  pipe_pair pipe;
  probe stuck;
  stuck.fd = pipe.read;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> inside{false};
  stuck.on_read = [&] {
    inside = true;
    released.wait();
    stuck.drain();
    return true;
  };
  loop->insert_client(stuck);
  loop->start();
  pipe.put();
  ASSERT_TRUE(eventually([&] { return inside.load(); }));

  std::atomic<int> paused{-1};
  std::thread pauser([&] {
    paused = loop->pause(true) ? 1 : 0;
    loop->pause(false);
  });
  // Fifty waits of 100 ms.
  bool gave_up = eventually([&] {
    clock.advance(100ms);
    return paused != -1;
  });
  pauser.join();
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(paused, 0);

  std::atomic<bool> guarded{false};
  std::thread guarding([&] {
    za::core::guard g(*loop);
    guarded = true;
  });
  for (int i = 0; i < 60; ++i) {
    clock.advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(guarded);
  release.set_value();
  // Time keeps moving so that a wait which missed the loop's signal (the
  // simulated waits end only on a signal or on the clock) looks again.
  EXPECT_TRUE(eventually([&] {
    clock.advance(100ms);
    return guarded.load();
  }));
  guarding.join();
  loop->remove_client(stuck);
  loop.reset();
  zt::platform::use_clock(nullptr);
}

}  // namespace
