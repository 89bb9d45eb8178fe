// Threads and the registry: starting, each state, ending by return, by an
// escaping exception and by erase (cancellation), handles, the trace and
// the parameters a thread is given.
#include "zlb/os/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/clock.h"
#include "zlb/os/condition.h"
#include "zlb/os/time.h"

using namespace std::chrono_literals;
namespace os = zlb::os;

namespace {

// Generous polls on the host clock: every 1 ms, for up to 10 s.
constexpr unsigned long poll_us = 1000;
constexpr unsigned int polls = 10000;
// Room for the sanitizers' larger frames.
constexpr int test_stack = 65536;

// Gives up after about 10 s (10000 sleeps of 1 ms) and returns the flag as it then stands, so a
// thread that hangs fails its test instead of blocking it.
bool eventually(const std::atomic<bool>& flag) {
  for (int i = 0; i < 10000 && !flag; ++i) std::this_thread::sleep_for(1ms);
  return flag;
}

// Sets a flag when destroyed, also while a cancelled thread unwinds.
struct unwind_marker {
  std::atomic<bool>& flag;
  ~unwind_marker() { flag = true; }
};

// Shared between the test and the thread it starts, hence the atomics. A test waits for runs to
// change because an active state only shows that the thread has begun, not that it has entered the
// function.
struct worker {
  std::atomic<bool> release{false};
  std::atomic<bool> unwound{false};
  std::atomic<int> runs{0};
  os::event::condition idle;
  // What the thread saw of itself.
  os::thread_os_iface* record = nullptr;
  // -1 is no thread state, so a value that was never recorded cannot pass for one.
  std::atomic<int> state_inside{-1};
  std::atomic<unsigned long> id_inside{0};
  std::atomic<bool> self_handle_connected{false};

  // Runs until released.
  void gated() {
    if (record) state_inside = record->state();
    id_inside = os::thread_self();
    // Looks the calling thread up in the registry by its identity. It connects because insert()
    // lists the record before creating the thread and stores the identity before letting go of the
    // guard.
    os::thread_handle self;
    self_handle_connected = self.is_connected();
    // Counted last, so a test that sees runs change finds the state, identity and handle result
    // already stored.
    ++runs;
    while (!release) os::delay(1000);
  }
  void at_once() {
    id_inside = os::thread_self();
    ++runs;
  }
  void throws_int() { throw 42; }
  void throws_os_error() { throw os::error("here", "there"); }
  void throws_runtime_error() { throw std::runtime_error("bad"); }
  // Ends only by cancellation, in a sleep.
  void sleeps_for_ever() {
    // Stands before the count: once a test sees runs change, the marker is on the stack and a
    // cancellation is sure to set the flag.
    unwind_marker m{unwound};
    ++runs;
    for (;;) os::delay(1000);
  }
  // Ends only by cancellation, in a condition wait.
  void waits_for_ever() {
    unwind_marker m{unwound};
    ++runs;
    for (;;) idle.wait(0, nullptr);
  }
};

// A thread<worker> that holds its new system thread before dispatch, so
// the ready state can be seen.
struct held_thread : os::thread<worker> {
  std::atomic<bool> go{false};
  std::atomic<int> state_at_start{-1};
  // Set when dispatch is left by any way: returning, ending the thread or
  // being cancelled; the thread touches the record no more after.
  std::atomic<bool> left{false};
  std::atomic<bool> holding{false};
  void dispatch() override {
    // First in the function, so its destructor runs after everything else in dispatch() on each
    // way out.
    unwind_marker m{left};
    state_at_start = state();
    holding = true;
    // No cancellation point here: an erase meanwhile is seen by dispatch.
    while (!go) std::this_thread::yield();
    os::thread<worker>::dispatch();
  }
};

// Compares both texts exactly, so the wording of the errors is fixed by these tests. An exception
// of another type is not caught here and fails the test by escaping.
void expect_os_error(const std::function<void()>& f, const std::string& where, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << where << ": " << what;
  } catch (const os::error& e) {
    EXPECT_EQ(e.where(), where);
    EXPECT_EQ(e.what(), what);
  }
}

TEST(Thread, ReportsEachStateFromDormantToDetachedAndStartsAgain) {
  worker w;
  held_thread t;
  // A plain pointer, so it has to be set before insert(): creating the thread is what makes the
  // write visible to it.
  w.record = &t;
  EXPECT_EQ(t.state(), os::dormant);
  EXPECT_EQ(t.id(), os::no_thread);
  EXPECT_FALSE(os::thread_registered(t));
  // The counter covers the whole process and other tests raise it too, so only the difference is
  // compared.
  unsigned int created = os::thread_created;

  t.insert("first", w, &worker::gated, 100, test_stack, 0);
  EXPECT_EQ(os::thread_created, created + 1);
  EXPECT_TRUE(os::thread_registered(t));
  EXPECT_NE(t.id(), os::no_thread);
  // Reliable only because held_thread spins until go is set; an ordinary thread could already be
  // active here, or even ended.
  EXPECT_EQ(t.state(), os::ready);
  EXPECT_FALSE(os::thread_started(t, 0, 0));
  // Refused, and the starting thread keeps its name and function.
  expect_os_error([&] { t.insert("again", w, &worker::at_once, 100, test_stack, 0); },
                  "thread::insert: restart: again", "already running");

  t.go = true;
  ASSERT_TRUE(os::thread_started(t, poll_us, polls));
  while (w.runs == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(t.state_at_start, os::ready);
  EXPECT_EQ(w.state_inside, os::active);
  EXPECT_EQ(w.id_inside, t.id());
  EXPECT_TRUE(w.self_handle_connected);
  EXPECT_EQ(t.name(), "first");
  EXPECT_EQ(t.priority(), 100);
  EXPECT_EQ(t.stack(), test_stack);
  // insert() with parameters tests for active before ready, so a running record gets this text and
  // a starting one the "already running" text above. The form without parameters uses one text for
  // both, and the name in it shows that the refused "again" was not stored.
  expect_os_error([&] { t.insert("again", w, &worker::gated, 100, test_stack, 0); }, "thread::insert:",
                  "Cannot restart an inserted thread with new parameters");
  expect_os_error([&] { t.insert(); }, "thread::insert: restart: first", "already running");
  EXPECT_FALSE(os::thread_erased(t, 0, 0));

  w.release = true;
  // A thread that ends itself clears its identity and leaves the registry before it stores the end
  // state, so the next checks need no polling of their own.
  ASSERT_TRUE(os::thread_erased(t, poll_us, polls));
  EXPECT_EQ(t.state(), os::detached);
  EXPECT_EQ(t.id(), os::no_thread);
  EXPECT_FALSE(os::thread_registered(t));

  // The same record starts again, under a new name.
  ASSERT_TRUE(eventually(t.left));
  // The record reads detached before pthread_exit() has unwound dispatch(), and the marker writes
  // to left during that unwinding. Clearing the flag without waiting first would let the old
  // thread set it again and be taken for the new one.
  t.left = false;
  t.go = true;
  w.release = false;
  w.runs = 0;
  t.insert("second", w, &worker::gated, 120, test_stack, 0);
  ASSERT_TRUE(os::thread_started(t, poll_us, polls));
  while (w.runs == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(t.name(), "second");
  EXPECT_EQ(t.priority(), 120);
  w.release = true;
  ASSERT_TRUE(os::thread_erased(t, poll_us, polls));
  EXPECT_EQ(t.state(), os::detached);
  // The flag is a member of t, so the thread must be past its marker before t is destroyed.
  EXPECT_TRUE(eventually(t.left));
}

TEST(Thread, EscapingExceptionEndsItInUhexcept) {
  // A bare int, the library's own error and a standard exception: the end state must not depend on
  // the type thrown.
  const struct {
    const char* what;
    void (worker::*function)();
  } cases[] = {
      {"int", &worker::throws_int},
      {"zlb::os::error", &worker::throws_os_error},
      {"std::runtime_error", &worker::throws_runtime_error},
  };
  for (const auto& c : cases) {
    worker w;
    os::thread<worker> t;
    t.insert("thrower", w, c.function, 100, test_stack, 0);
    ASSERT_TRUE(os::thread_erased(t, poll_us, polls)) << c.what;
    EXPECT_EQ(t.state(), os::uhexcept) << c.what;
    EXPECT_EQ(t.id(), os::no_thread);
    EXPECT_FALSE(os::thread_registered(t));

    // Already ended: thread_erased answers without a single poll.
    zt::platform::simulated_clock sim;
    zt::platform::use_clock(&sim);
    auto before = sim.monotonic();
    // Polling would ask for up to 50 delays of 100 ms, 5 s in all. An end state leaves the loop
    // before the first delay, so the simulated time stands still.
    EXPECT_TRUE(os::thread_erased(t, 100000, 50));
    EXPECT_TRUE(os::thread_started(t, 100000, 50));
    EXPECT_EQ(sim.monotonic(), before);
    // sim is a local of this pass and must be out of use before it goes; the polls below also wait
    // for a real thread.
    zt::platform::use_clock(nullptr);

    // An ended record starts again.
    t.insert("again", w, &worker::at_once, 100, test_stack, 0);
    ASSERT_TRUE(os::thread_erased(t, poll_us, polls));
    EXPECT_EQ(t.state(), os::detached);
    // The throwing functions do not count themselves, so the 1 comes from the second start alone.
    EXPECT_EQ(w.runs, 1);
  }
}

// Cancellation unwinds the thread's stack with an exception that nothing
// may swallow: the marker's destructor runs and the process goes on.
TEST(Thread, EraseCancelsARunningThreadWhichUnwinds) {
  for (auto function : {&worker::sleeps_for_ever, &worker::waits_for_ever}) {
    worker w;
    os::thread<worker> t;
    t.insert("victim", w, function, 100, test_stack, 0);
    while (w.runs == 0) std::this_thread::sleep_for(1ms);
    // Called from another thread, erase() stores the state, requests the cancellation and clears
    // the identity before it returns. The unwinding happens later on the victim's own thread,
    // which is why only the marker has to be waited for.
    t.erase();
    EXPECT_EQ(t.state(), os::detached);
    EXPECT_EQ(t.id(), os::no_thread);
    EXPECT_FALSE(os::thread_registered(t));
    EXPECT_TRUE(eventually(w.unwound));
  }
  // The condition's locks were given back by the unwinding waiter.
  worker w;
  os::thread<worker> t;
  t.insert("victim", w, &worker::waits_for_ever, 100, test_stack, 0);
  while (w.runs == 0) std::this_thread::sleep_for(1ms);
  t.erase();
  ASSERT_TRUE(eventually(w.unwound));
  // Nobody signals idle, so false after 1 ms is the expected time-out. A lock still held for the
  // cancelled waiter would make this call hang.
  EXPECT_FALSE(w.idle.wait(1000, nullptr));
}

TEST(Thread, DestroyingTheRecordEndsItsThread) {
  worker w;
  auto t = std::make_unique<os::thread<worker>>();
  t->insert("short-lived", w, &worker::sleeps_for_ever, 100, test_stack, 0);
  while (w.runs == 0) std::this_thread::sleep_for(1ms);
  // The destructor calls erase() from this thread, which cancels the sleeper. Only w may be looked
  // at afterwards; it is declared before the record and so outlives it.
  t.reset();
  EXPECT_TRUE(eventually(w.unwound));
}

TEST(Thread, EraseBeforeItBeginsMeansItsFunctionNeverRuns) {
  worker w;
  held_thread t;
  t.insert("never", w, &worker::at_once, 100, test_stack, 0);
  EXPECT_EQ(t.state(), os::ready);
  // Makes sure the marker exists before the cancellation is requested; otherwise the thread might
  // end without ever setting left.
  ASSERT_TRUE(eventually(t.holding));
  // Moves the record from ready straight to detached. begin_dispatch() accepts only ready, so it
  // refuses the thread once go lets it continue.
  t.erase();
  EXPECT_EQ(t.state(), os::detached);
  t.go = true;
  EXPECT_TRUE(eventually(t.left));
  EXPECT_EQ(w.runs, 0);
}

TEST(Thread, EraseChangesNothingUnlessRunningAndToAnEndState) {
  os::thread<worker> t;
  t.erase();
  t.erase(os::uhexcept);
  EXPECT_EQ(t.state(), os::dormant);
  EXPECT_FALSE(os::thread_registered(t));

  worker w;
  t.insert("runner", w, &worker::gated, 100, test_stack, 0);
  ASSERT_TRUE(os::thread_started(t, poll_us, polls));
  // Only detached and uhexcept are accepted as targets. Any other state makes erase() return
  // before it touches the handles, the identity or the thread.
  t.erase(os::active);
  t.erase(os::dormant);
  EXPECT_EQ(t.state(), os::active);
  w.release = true;
  ASSERT_TRUE(os::thread_erased(t, poll_us, polls));
  t.erase();
  EXPECT_EQ(t.state(), os::detached);
}

TEST(Thread, MissingParametersAreRefusedAndLeaveTheRecordDormant) {
  // Each row lacks one parameter. The test for them comes before the record is registered or
  // counted, so a refusal has nothing to undo.
  const struct {
    const char* name;
    int priority;
    int stack;
  } cases[] = {{"", 100, 4096}, {"x", 0, 4096}, {"x", 100, 0}};
  for (const auto& c : cases) {
    worker w;
    os::thread<worker> t;
    unsigned int created = os::thread_created;
    expect_os_error([&] { t.insert(c.name, w, &worker::at_once, c.priority, c.stack, 0); }, "thread::insert:",
                    "No thread parameters have been specified");
    EXPECT_EQ(t.state(), os::dormant);
    EXPECT_FALSE(os::thread_registered(t));
    EXPECT_EQ(os::thread_created, created);
  }
  os::thread<worker> bare;
  expect_os_error([&] { bare.insert(); }, "thread::insert:", "No thread parameters have been specified");
}

TEST(Thread, ConstructorParametersAreRecordedButFlagsOnlyThere) {
  struct plain : os::thread_os_iface {
    using thread_os_iface::thread_os_iface;
    void dispatch() override {}
  };
  plain p("pmon", 100, 4096, 7);
  EXPECT_EQ(p.name(), "pmon");
  EXPECT_EQ(p.priority(), 100);
  EXPECT_EQ(p.requested_priority(), 100);
  EXPECT_EQ(p.stack(), 4096);
  EXPECT_EQ(p.flags(), 7u);
  EXPECT_EQ(p.state(), os::dormant);
  EXPECT_EQ(p.id(), os::no_thread);
  plain q;
  EXPECT_EQ(q.name(), "");
  EXPECT_EQ(q.flags(), 0u);
}

TEST(ThreadStack, GrantedSizeIsTheRequestPlusAMarginAndAtLeastTheMinimum) {
  const unsigned long min = os::thread_stack_minimum;
  ASSERT_GE(min, 65536u);
  // The largest request that still gets the minimum. With a minimum of 65536 it is 63488: adding
  // the margin of 2048 gives exactly 65536, and one byte more gives 65537. A request of -5 comes
  // to 2043 and is raised to the minimum.
  const int edge = static_cast<int>(min) - 2048;
  const struct {
    int requested;
    unsigned long granted;
  } cases[] = {{4096, min}, {8192, min}, {edge, min}, {edge + 1, min + 1},
               {static_cast<int>(min), min + 2048}, {1048576, 1050624}, {-5, min}};
  for (const auto& c : cases) EXPECT_EQ(os::thread_stack_granted(c.requested), c.granted) << c.requested;

  // A started thread really has that much stack, and the total counts it.
  struct measurer {
    std::atomic<size_t> size{0};
    void measure() {
      pthread_attr_t attr;
      // Asks the system about the running thread, so the size is what was really allotted and not
      // what the record claims.
      pthread_getattr_np(pthread_self(), &attr);
      size_t s = 0;
      pthread_attr_getstacksize(&attr, &s);
      pthread_attr_destroy(&attr);
      size = s;
    }
  } m;
  for (int requested : {4096, 65536}) {
    m.size = 0;
    os::thread<measurer> t;
    unsigned long total = os::thread_stack_total();
    t.insert("stack", m, &measurer::measure, 100, requested, 0);
    // The total is never reduced when a thread ends, so the difference is exact even if this one
    // has already finished. Where the minimum is 65536, the request for 65536 adds 67584.
    EXPECT_EQ(os::thread_stack_total(), total + os::thread_stack_granted(requested));
    ASSERT_TRUE(os::thread_erased(t, poll_us, polls));
    EXPECT_GE(m.size, os::thread_stack_granted(requested)) << requested;
  }
}

TEST(ThreadPriority, MapsBetweenTheLibraryAndTheRealTimeScale) {
  // Integer division by 7 after clamping: 300 becomes 255 and gives 36, while -5 becomes 1 and
  // gives 0.
  const struct {
    int from, to;
  } to_posix[] = {{100, 14}, {255, 36}, {300, 36}, {-5, 0}, {0, 0}, {6, 0}, {7, 1}};
  for (const auto& c : to_posix) EXPECT_EQ(os::standard_to_posix(c.from), c.to) << c.from;
  // Multiplies by 7 and clamps: 40 gives 280, cut to 255. The round trip loses the remainder, as
  // 100 maps to 14 and 14 back to 98.
  const struct {
    int from, to;
  } to_standard[] = {{40, 255}, {14, 98}, {36, 252}, {37, 255}, {-1, 1}, {0, 0}};
  for (const auto& c : to_standard) EXPECT_EQ(os::posix_to_standard(c.from), c.to) << c.from;
}

TEST(ThreadPriority, SetPriorityRecordsOrAppliesIt) {
  os::thread<worker> t;
  // Nothing to schedule yet: only recorded, as the next start's request.
  EXPECT_EQ(t.set_priority(50), 0);
  EXPECT_EQ(t.priority(), 50);
  EXPECT_EQ(t.requested_priority(), 50);

  worker w;
  t.insert("prio", w, &worker::gated, 100, test_stack, 0);
  ASSERT_TRUE(os::thread_started(t, poll_us, polls));
  // Applying a real-time priority needs the right to; either way the where
  // text names the operation.
  try {
    EXPECT_EQ(t.set_priority(80), 100);
    EXPECT_EQ(t.priority(), 80);
    // Once the thread is active only the current priority changes. The request stays at 100, so a
    // later insert() without parameters would go back to it.
    EXPECT_EQ(t.requested_priority(), 100);
  } catch (const os::error& e) {
    EXPECT_EQ(e.where(), "thread::set_priority");
    // The error is thrown before the new value is stored, so a refused change leaves the record as
    // it was.
    EXPECT_EQ(t.priority(), 100);
  }
  w.release = true;
  ASSERT_TRUE(os::thread_erased(t, poll_us, polls));
}

TEST(ThreadIdentity, TextIsEightOrMoreLowerCaseHexDigits) {
  EXPECT_EQ(os::thread_id_text(0x1234), "00001234");
  // Eight is a minimum width: longer identities are printed whole, here with twelve digits.
  EXPECT_EQ(os::thread_id_text(0x7f00abcdef01UL), "7f00abcdef01");
  EXPECT_EQ(os::thread_self(), static_cast<unsigned long>(pthread_self()));
}

TEST(ThreadStateName, PaddedToEightCharacters) {
  EXPECT_STREQ(os::thread_state_name(os::dormant), " dormant");
  EXPECT_STREQ(os::thread_state_name(os::ready), "   ready");
  EXPECT_STREQ(os::thread_state_name(os::active), "  active");
  EXPECT_STREQ(os::thread_state_name(os::detached), "detached");
  EXPECT_STREQ(os::thread_state_name(os::uhexcept), "uhexcept");
  EXPECT_STREQ(os::thread_state_name(5), "bad state");
  EXPECT_STREQ(os::thread_state_name(-1), "bad state");
}

struct counting_handle : os::thread_handle {
  using thread_handle::thread_handle;
  // Atomic because erasing() runs on whichever thread ends the record, often the watched thread
  // itself.
  std::atomic<int> restarts{0}, erasures{0};
  void restarting() override { ++restarts; }
  void erasing() override { ++erasures; }
};

TEST(ThreadHandle, UnknownIdentityStaysUnconnected) {
  counting_handle h(0x1234UL);
  EXPECT_FALSE(h.is_connected());
  try {
    h->name();
    ADD_FAILURE() << "no error";
  } catch (const os::thread_handle_error& e) {
    EXPECT_EQ(e.where(), "thread_handle::connected");
    EXPECT_EQ(e.what(), "NOT CONNECTED");
    // The error carries the identity of the calling thread, not the 0x1234 that was looked for.
    EXPECT_EQ(e.id(), os::thread_self());
  }
  EXPECT_THROW(os::thread_handle copy(h), os::thread_handle_error);
  // Nor does a dormant record's identity name anything.
  os::thread<worker> t;
  os::thread_handle d(t);
  EXPECT_FALSE(d.is_connected());
}

TEST(ThreadHandle, IsToldWhenItsThreadEndsAndThenForgetsIt) {
  worker w;
  os::thread<worker> t;
  t.insert("watched", w, &worker::gated, 100, test_stack, 0);
  ASSERT_TRUE(os::thread_started(t, poll_us, polls));
  counting_handle by_record(t);
  counting_handle by_id(t.id());
  os::thread_handle copy(by_record);
  ASSERT_TRUE(by_record.is_connected());
  ASSERT_TRUE(by_id.is_connected());
  ASSERT_TRUE(copy.is_connected());
  EXPECT_EQ(by_record->name(), "watched");
  EXPECT_EQ(copy->id(), t.id());

  t.signal_restarting();
  EXPECT_EQ(by_record.restarts, 1);
  EXPECT_EQ(by_id.restarts, 1);

  // Takes this handle off the record's list before the end, so its erasure count must stay 0 while
  // the other handle's reaches 1.
  by_id.disconnect();
  w.release = true;
  ASSERT_TRUE(os::thread_erased(t, poll_us, polls));
  // No wait is needed: the handles are told and unlinked before the end state is stored.
  EXPECT_EQ(by_record.erasures, 1);
  EXPECT_EQ(by_id.erasures, 0);
  EXPECT_FALSE(by_record.is_connected());
  EXPECT_FALSE(copy.is_connected());
}

TEST(ThreadHandle, DestroyedRecordTellsItsHandles) {
  worker w;
  auto t = std::make_unique<os::thread<worker>>();
  t->insert("doomed", w, &worker::sleeps_for_ever, 100, test_stack, 0);
  while (w.runs == 0) std::this_thread::sleep_for(1ms);
  // Outlives the record. The record clears the link as it goes, so the handle's own destructor
  // later finds null and leaves the freed record alone.
  counting_handle h(*t);
  ASSERT_TRUE(h.is_connected());
  t.reset();
  // Told by the destructor; erase then finds no handles left.
  EXPECT_EQ(h.erasures, 1);
  EXPECT_FALSE(h.is_connected());
  EXPECT_TRUE(eventually(w.unwound));
}

class ThreadTrace : public ::testing::TestWithParam<std::optional<const char*>> {
 protected:
  void SetUp() override {
    // Copied into a string, because the setenv() in the test may invalidate the pointer that
    // getenv() returned.
    if (const char* v = std::getenv("ZT_THREAD_TRACE")) saved_ = v;
  }
  void TearDown() override {
    if (saved_)
      setenv("ZT_THREAD_TRACE", saved_->c_str(), 1);
    else
      unsetenv("ZT_THREAD_TRACE");
  }
  std::optional<std::string> saved_;
};

TEST_P(ThreadTrace, PrintsInsertingAndErasingOnlyForANonZeroNumber) {
  const auto& value = GetParam();
  // The same reading as tracing(): base 0 takes "0x1" as 1 and "010" as octal 8, while "abc" has
  // no digits and gives 0.
  bool on = value && std::strtol(*value, nullptr, 0) != 0;
  if (value)
    setenv("ZT_THREAD_TRACE", *value, 1);
  else
    unsetenv("ZT_THREAD_TRACE");

  worker w;
  os::thread<worker> t;
  // Read before the start because the trace prints the counter as it was before this thread was
  // added.
  unsigned int n = os::thread_created;
  testing::internal::CaptureStdout();
  t.insert("traced ", w, &worker::at_once, 100, 4096, 0);
  unsigned long total = os::thread_stack_total();
  bool ended = os::thread_erased(t, poll_us, polls);
  t.erase();  // on an ended record: only the trace line
  std::string out = testing::internal::GetCapturedStdout();
  // Checked only after the capture has ended, so a failure does not leave standard output
  // redirected.
  ASSERT_TRUE(ended);
  if (!on) {
    EXPECT_EQ(out, "");
    return;
  }
  // Formats through a stream, as the trace does, so both sides write pointers alike.
  auto text = [](const void* p) {
    std::ostringstream o;
    o << p;
    return o.str();
  };
  std::string record = text(&t);
  std::string thread = text(reinterpret_cast<const void*>(w.id_inside.load()));
  std::string self = text(reinterpret_cast<const void*>(os::thread_self()));
  // The double spaces come from the pieces of the trace line and the padded state names. The last
  // line appears because erase() traces before it tests the state, and its all-ones identity is
  // no_thread on a 64-bit system.
  std::string expected =
      "INSERTING: [" + record + "] traced :" + std::to_string(n) + " priority:100, stack:4096, stack-total:" +
      std::to_string(total) + ", r:0, id" + thread + " by " + self + "\n" +
      // The thread ends itself, when its function returns.
      "ERASING: [" + record + "]  s:detached[3] (  active[2])  'traced ' (" + thread + ")  by " + thread + "\n" +
      // Erasing it again from here finds it ended, its identity gone.
      "ERASING: [" + record + "]  s:detached[3] (detached[3])  'traced ' (0xffffffffffffffff)  by " + self + "\n";
  EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Values, ThreadTrace,
                         testing::Values(std::nullopt, "0", "abc", "", "1", "0x1", "010", "7"));

TEST(ThreadEntry, AnExceptionEscapingDispatchIsReportedAndEndsTheThread) {
  struct bare : os::thread_os_iface {
    bare() : thread_os_iface("bare", 100, test_stack, 0) {}
    void dispatch() override {
      // Waits for the guard that insert() holds, so the throw comes after the identity is stored,
      // and moves the record to active.
      begin_dispatch();
      throw 1;
    }
  };
  bare b;
  testing::internal::CaptureStdout();
  b.insert();
  // The message is written before the record reaches uhexcept, so the captured text is complete
  // once this returns true.
  bool ended = os::thread_erased(b, poll_us, polls);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  EXPECT_EQ(b.state(), os::uhexcept);
  // The pattern must match the whole output, so tracing has to be off here: its lines would be
  // captured too.
  EXPECT_THAT(out, testing::MatchesRegex("ERROR: Unexpected exception caught at .*thread-posix\\.cpp:[0-9]+ "
                                         "thread_entry\n"));
}

}  // namespace
