// Password guessing slowed down across connections: the waits a peer and a
// user name earn by failing, on the simulated clock, with guessers one at a
// time and several at once.
#include "zlb/acl/login-throttle.h"

#include "platform/clock.h"
#include "zlb/acl/acl-test-support.h"
#include "zlb/acl/check-password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace za = zlb::acl;
using namespace std::chrono_literals;

namespace {

class LoginThrottle : public ::testing::Test {
 protected:
  void SetUp() override {
    za::testing::builtin_accounts();
    za::logins().clear();
    zt::platform::use_clock(&clock_);
  }
  void TearDown() override {
    zt::platform::use_clock(nullptr);
    za::logins().clear();
  }
  // One attempt; the time on the clock when its answer came.
  za::auth_responses attempt(const std::string& remote, const std::string& user, const std::string& password,
                             bool wait = true, std::string service = "Telnet") {
    std::string r = remote, u = user, p = password;
    za::context ctx;
    return za::check_password(service, r, u, p, ctx, wait);
  }
  std::chrono::seconds now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.monotonic() - 1000s);
  }

  zt::platform::simulated_clock clock_{true, 1000s};
};

TEST_F(LoginThrottle, AfterThreeFailuresEachAttemptWaitsThreeSecondsLongerUpToAMinute) {
  std::vector<long> gaps;
  auto last = now();
  for (int i = 0; i < 26; ++i) {
    EXPECT_EQ(attempt("10.0.0.1", "admin", "guess" + std::to_string(i)), za::auth_refused);
    gaps.push_back((now() - last).count());
    last = now();
  }
  std::vector<long> expected = {0, 0, 0};
  for (long wait = 3; expected.size() < 26; wait += 3) expected.push_back(std::min(wait, 60L));
  EXPECT_EQ(gaps, expected);
}

TEST_F(LoginThrottle, TheWaitComesBeforeTheAnswerAndASuccessEndsIt) {
  for (int i = 0; i < 4; ++i) attempt("10.0.0.2", "admin", "wrong");
  // Slowed: the right password waits as long as a wrong one would, so
  // hanging up early tells nothing.
  auto before = now();
  EXPECT_EQ(attempt("10.0.0.2", "admin", za::testing::ADMIN_PASSWORD), za::auth_accepted);
  EXPECT_EQ(now() - before, 6s);
  // The success cleared the address and the name: three free tries again.
  before = now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt("10.0.0.2", "admin", "wrong"), za::auth_refused);
  EXPECT_EQ(now(), before);
  attempt("10.0.0.2", "admin", "wrong");
  EXPECT_EQ(now() - before, 3s);
}

TEST_F(LoginThrottle, OneLineIsLoggedWhenAPeerStartsToBeSlowed) {
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 6; ++i) attempt("10.0.0.3", "admin", "wrong");
  for (int i = 0; i < 4; ++i) attempt("", "nobody", "wrong", true, "console");
  attempt("10.0.0.3", "admin", za::testing::ADMIN_PASSWORD);
  for (int i = 0; i < 3; ++i) attempt("10.0.0.3", "guest", "wrong");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "AUTH: Logins from Telnet (10.0.0.3) are slowed after 3 failures.\n"
            "AUTH: Logins from console are slowed after 3 failures.\n"
            "AUTH: Logins from Telnet (10.0.0.3) are slowed after 3 failures.\n");
}

TEST_F(LoginThrottle, WithoutWaitingAnAttemptNotYetDueIsPending) {
  for (int i = 0; i < 3; ++i) attempt("192.168.2.7", "admin", "wrong", false, "web");
  auto before = now();
  EXPECT_EQ(attempt("192.168.2.7", "admin", za::testing::ADMIN_PASSWORD, false, "web"), za::auth_pending);
  EXPECT_EQ(now(), before);  // answered at once, nothing checked
  clock_.advance(2s);
  EXPECT_EQ(attempt("192.168.2.7", "admin", za::testing::ADMIN_PASSWORD, false, "web"), za::auth_pending);
  clock_.advance(1s);
  EXPECT_EQ(attempt("192.168.2.7", "admin", za::testing::ADMIN_PASSWORD, false, "web"), za::auth_accepted);
}

TEST_F(LoginThrottle, GuessersOnManyAddressesAreSlowedYetTheNameIsNeverLockedOut) {
  // Each address fails once only; the name's failures slow them all.
  auto before = now();
  for (int i = 0; i < 40; ++i) attempt("10.1.0." + std::to_string(i), "admin", "wrong");
  EXPECT_GE(now() - before, 500s);
  // The administrator from an address of its own waits a minute at most.
  before = now();
  EXPECT_EQ(attempt("10.2.0.1", "admin", za::testing::ADMIN_PASSWORD), za::auth_accepted);
  EXPECT_LE(now() - before, 60s);
  // Other names are not slowed by it.
  before = now();
  attempt("10.2.0.2", "guest", "wrong");
  EXPECT_EQ(now(), before);
}

// A clock the test moves by hand that knows when each sleeper is due, so
// that the test can wait until every due sleeper has run and slept again.
// Sleepers watch the clock rather than wait to be woken, so none can miss
// the step that makes it due.
class stepped_clock : public zt::platform::simulated_clock {
 public:
  stepped_clock() : simulated_clock(false, 1000s) {}
  void sleep(std::chrono::nanoseconds d) override {
    std::unique_lock<std::mutex> g(lock_);
    auto wake = wakes_.insert(monotonic() + d);
    g.unlock();
    while (monotonic() < *wake) std::this_thread::sleep_for(20us);
    g.lock();
    wakes_.erase(wake);
  }
  // Every one of n threads asleep and none of them due.
  bool settled(int n) {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(wakes_.size()) == n && *wakes_.begin() > monotonic();
  }

 private:
  std::mutex lock_;
  std::multiset<std::chrono::nanoseconds> wakes_;
};

// Guessers that each try wrong passwords from one address as fast as they
// are let, while the clock moves a second at a time: the times at which
// their answers came, in order.
std::vector<std::chrono::seconds> guess(int guessers, std::chrono::seconds span) {
  stepped_clock clock;
  zt::platform::use_clock(&clock);
  std::mutex lock;
  std::vector<std::chrono::seconds> answers;
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int g = 0; g < guessers; ++g)
    threads.emplace_back([&, g] {
      for (int i = 0; !stop; ++i) {
        std::string service = "Telnet", remote = "10.9.9.9", user = "admin", password = std::to_string(g * 1000 + i);
        za::context ctx;
        za::check_password(service, remote, user, password, ctx, true);
        std::lock_guard<std::mutex> g(lock);
        answers.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - 1000s));
      }
      ++finished;
    });
  for (auto t = 0s; t < span; t += 1s) {
    while (!clock.settled(guessers)) std::this_thread::yield();
    clock.advance(1s);
  }
  stop = true;
  while (finished < guessers) {
    clock.advance(60s);
    std::this_thread::sleep_for(1ms);
  }
  for (auto& t : threads) t.join();
  zt::platform::use_clock(nullptr);
  std::vector<std::chrono::seconds> within;
  for (auto a : answers)
    if (a <= span) within.push_back(a);
  std::sort(within.begin(), within.end());
  return within;
}

TEST(LoginGuessers, SeveralAtOnceGoNoFasterThanOne) {
  za::testing::builtin_accounts();
  const auto span = 600s;
  za::logins().clear();
  auto one = guess(1, span);
  za::logins().clear();
  auto eight = guess(8, span);
  za::logins().clear();
  ASSERT_GE(one.size(), 10u);
  // By any moment, eight guessers together have had no more answers than one.
  for (auto t = 0s; t <= span; t += 1s) {
    auto upto = [t](const std::vector<std::chrono::seconds>& v) {
      return std::upper_bound(v.begin(), v.end(), t) - v.begin();
    };
    ASSERT_LE(upto(eight), upto(one)) << "at " << t.count() << " s";
  }
}

}  // namespace
