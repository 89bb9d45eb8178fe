// The name cache: dotted text at once, look-ups in the resolver thread with
// the waiter woken, answers kept 60 s and failures 10 s on a test clock, and
// a look-up that hangs holding up nobody but the names queued behind it.
#include "zlb/tcpip/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "zlb/tcpip/testing/peers.h"

using namespace std::chrono_literals;
namespace zt_ = zlb::tcpip;

namespace {

// Polls in real time, since the test clock stands still until a test advances it. It returns as
// soon as the condition holds and gives up after 10 s.
bool eventually(std::function<bool()> const& condition) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Only monotonic time is under the test's control; wall time and sleeps go to the host clock. The
// value is atomic because the resolver thread reads it while the test thread moves it.
class test_clock : public zt::platform::clock {
 public:
  std::chrono::nanoseconds monotonic() override { return now_.load(); }
  timespec wall() override { return host_.wall(); }
  void sleep(std::chrono::nanoseconds d) override { host_.sleep(d); }
  // A separate load and store, so two threads advancing at once could lose a step; here only the
  // test thread advances.
  void advance(std::chrono::nanoseconds d) { now_.store(now_.load() + d); }

 private:
  zt::platform::host_clock host_;
  std::atomic<std::chrono::nanoseconds> now_{std::chrono::hours(1)};
};

struct counting_waiter : zt_::resolver::waiter {
  // Counted in the resolver thread and read in the test thread, hence atomic.
  std::atomic<int> calls{0};
  void resolved() override { ++calls; }
};

// Names the test answers: "held" names wait until released or until their
// deadline passes on the test clock.
class fake_names {
 public:
  explicit fake_names(test_clock& clock) : clock_(clock) {}
  bool look(std::string const& host, unsigned long& address, std::chrono::nanoseconds deadline) {
    std::unique_lock<std::mutex> g(lock_);
    asked_.push_back(host);
    // Kept as the time left, not as a point in time. The wait below goes in 1 ms slices because
    // advancing the test clock signals nothing, and it releases the lock, so asked() works during
    // a held look-up.
    last_deadline_ = deadline - clock_.monotonic();
    while (held_.count(host) && clock_.monotonic() < deadline) changed_.wait_for(g, 1ms);
    // The prefix alone decides failure. A held name without it still gets an address once its
    // deadline has passed.
    if (host.rfind("bad", 0) == 0) return false;
    address = 0x0A000001 + static_cast<unsigned long>(asked_.size());
    return true;
  }
  void hold(std::string const& host) {
    std::lock_guard<std::mutex> g(lock_);
    held_.insert(host);
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> g(lock_);
    return asked_;
  }
  std::chrono::nanoseconds last_deadline() {
    std::lock_guard<std::mutex> g(lock_);
    return last_deadline_;
  }

 private:
  test_clock& clock_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  std::vector<std::string> asked_;
  std::chrono::nanoseconds last_deadline_{0};
};

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::platform::use_clock(&clock_);
    r_.clear();
    // The resolver outlives the fixture while this function holds its pointer, so TearDown has to
    // replace it.
    r_.set_lookup([this](std::string const& h, unsigned long& a, std::chrono::nanoseconds d) {
      return names_.look(h, a, d);
    });
  }
  void TearDown() override {
    // No look-up of this test's is left running with its objects.
    clock_.advance(1h);
    unsigned long a;
    // One thread serves the queue in order, so this name's turn comes only after the look-ups
    // queued before it.
    r_.lookup("last.example", a, nullptr);
    EXPECT_TRUE(eventually([&] { return !names_.asked().empty() && names_.asked().back() == "last.example"; }));
    // Being asked is not enough: the state leaves pending only when the answer is stored, after
    // the fake look-up has returned.
    EXPECT_TRUE(eventually([&] { return r_.lookup("last.example", a, nullptr) != zt_::resolver::state::pending; }));
    r_.set_lookup(nullptr);
    r_.clear();
    zt::platform::use_clock(nullptr);
  }

  zt_::resolver& r_ = zt_::resolver::instance();
  // Declared before names_, which keeps a reference to it.
  test_clock clock_;
  fake_names names_{clock_};
};

}  // namespace

TEST_F(Resolver, DottedTextAndEmptyNamesNeedNoLookUp) {
  unsigned long a = 0;
  EXPECT_EQ(r_.lookup("192.168.1.20", a, nullptr), zt_::resolver::state::known);
  EXPECT_EQ(a, 0xC0A80114u);
  EXPECT_EQ(r_.lookup("", a, nullptr), zt_::resolver::state::failed);
  // Starts with another address and port, so the check below shows that both are replaced.
  zt_::address out("10.0.0.1:80");
  EXPECT_TRUE(r_.resolve(zt_::FQDNAddress("127.0.0.1", 4000), out, nullptr));
  EXPECT_EQ(out.get_addr_port_str(), "127.0.0.1:4000");
  EXPECT_FALSE(r_.resolve(zt_::FQDNAddress("", 4000), out, nullptr));
  EXPECT_FALSE(out.is_valid_and_nonzero());
  EXPECT_TRUE(names_.asked().empty());
}

TEST_F(Resolver, AnswersWakeTheWaiterAndAreKeptAMinute) {
  counting_waiter w;
  unsigned long a = 0;
  EXPECT_EQ(r_.lookup("peer.example", a, &w), zt_::resolver::state::pending);
  // The answer is cached before waiters are told, so a count of 1 means the next look-up finds it.
  ASSERT_TRUE(eventually([&] { return w.calls == 1; }));
  EXPECT_EQ(names_.last_deadline(), zt_::resolver::lookup_limit);
  EXPECT_EQ(r_.lookup("peer.example", a, &w), zt_::resolver::state::known);
  EXPECT_EQ(a, 0x0A000002u);
  // 59 s is inside the 60 s lifetime; the 2 s added later make 61 s, past it.
  clock_.advance(59s);
  EXPECT_EQ(r_.lookup("peer.example", a, &w), zt_::resolver::state::known);
  EXPECT_EQ(names_.asked().size(), 1u);
  // Expired: looked up again.
  clock_.advance(2s);
  // The waiter is passed again because its registration was dropped when it was told the first
  // time.
  EXPECT_EQ(r_.lookup("peer.example", a, &w), zt_::resolver::state::pending);
  ASSERT_TRUE(eventually([&] { return w.calls == 2; }));
  EXPECT_EQ(names_.asked().size(), 2u);
}

TEST_F(Resolver, FailuresAreKeptTenSeconds) {
  counting_waiter w;
  unsigned long a = 0;
  zt_::address out;
  // False here means pending; resolve() returns the same for a failure, so the checks below use
  // lookup() to tell them apart.
  EXPECT_FALSE(r_.resolve(zt_::FQDNAddress("bad.example", 5001), out, &w));
  ASSERT_TRUE(eventually([&] { return w.calls == 1; }));
  EXPECT_EQ(r_.lookup("bad.example", a, &w), zt_::resolver::state::failed);
  // 9 s is within the 10 s a failure is kept; 2 s more make 11 s, and the name is queued again.
  clock_.advance(9s);
  EXPECT_EQ(r_.lookup("bad.example", a, &w), zt_::resolver::state::failed);
  clock_.advance(2s);
  EXPECT_EQ(r_.lookup("bad.example", a, &w), zt_::resolver::state::pending);
  ASSERT_TRUE(eventually([&] { return w.calls == 2; }));
  EXPECT_EQ(names_.asked().size(), 2u);
}

TEST_F(Resolver, AHangingLookUpHoldsNobodyAndEndsAtItsDeadline) {
  names_.hold("slow.example");
  counting_waiter slow, quick;
  unsigned long a = 0;
  EXPECT_EQ(r_.lookup("slow.example", a, &slow), zt_::resolver::state::pending);
  // Makes sure the thread is inside the slow look-up, so the quick name has to queue behind it.
  ASSERT_TRUE(eventually([&] { return names_.asked().size() == 1; }));
  // Asking never waits, even while the thread is stuck; names queue.
  auto before = std::chrono::steady_clock::now();
  // A repeated request adds neither a second queue entry nor a second registration, so 100 calls
  // end in one look-up and one wake-up.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(r_.lookup("quick.example", a, &quick), zt_::resolver::state::pending);
  EXPECT_EQ(r_.lookup("slow.example", a, &slow), zt_::resolver::state::pending);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(slow.calls, 0);
  // The deadline passes: the slow one is given up, then the queue moves.
  clock_.advance(zt_::resolver::lookup_limit);
  ASSERT_TRUE(eventually([&] { return quick.calls == 1; }));
  // Needs no wait of its own: the thread tells the slow name's waiters before it starts the quick
  // look-up.
  EXPECT_EQ(slow.calls, 1);
  EXPECT_EQ(names_.asked(), (std::vector<std::string>{"slow.example", "quick.example"}));
  EXPECT_EQ(r_.lookup("quick.example", a, nullptr), zt_::resolver::state::known);
}

TEST_F(Resolver, AForgottenWaiterIsNotWoken) {
  names_.hold("late.example");
  counting_waiter w, other;
  unsigned long a = 0;
  r_.lookup("late.example", a, &w);
  r_.lookup("late.example", a, &other);
  r_.forget(&w);
  // The deadline is set when the look-up starts. Advancing the clock before that would move the
  // deadline along with it, and the name would stay held.
  ASSERT_TRUE(eventually([&] { return names_.asked().size() == 1; }));
  clock_.advance(zt_::resolver::lookup_limit);
  // Waiters are told in the order they registered, and w came first, so once other is called a
  // wake-up of w would already have been counted.
  ASSERT_TRUE(eventually([&] { return other.calls == 1; }));
  EXPECT_EQ(w.calls, 0);
}

// The system's own look-up, bounded by its deadline, with the names of the
// test's own hosts file only.
TEST(SystemLookup, LocalNamesAndDottedAddresses) {
  ASSERT_TRUE(zlb::tcpip::testing::private_loopback());
  unsigned long a = 0;
  // Taken from the platform clock, the one system_lookup compares its deadline with.
  auto deadline = zt::platform::current_clock().monotonic() + 5s;
  ASSERT_TRUE(zt_::system_lookup("localhost", a, deadline));
  EXPECT_EQ(a, 0x7F000001u);
  EXPECT_TRUE(zt_::system_lookup("10.1.2.3", a, deadline));
  EXPECT_EQ(a, 0x0A010203u);
  // A deadline already passed gives up at once.
  EXPECT_FALSE(zt_::system_lookup("localhost", a, zt::platform::current_clock().monotonic() - 1s));
}
