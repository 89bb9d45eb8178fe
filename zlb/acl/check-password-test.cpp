// The password check with an outside source and the notification callback,
// the source's waits on a simulated clock.
#include "zlb/acl/acl-test-support.h"
#include "zlb/acl/check-password.h"
#include "zlb/acl/login-throttle.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace za = zlb::acl;
using za::testing::builtin_accounts;
using za::testing::context_of;
using namespace std::chrono_literals;

namespace {

// An outside source that answers from a script, then its last answer.
class scripted_source : public za::external_database {
 public:
  // The script needs at least one answer, since the index below is limited to size() - 1.
  explicit scripted_source(std::vector<za::auth_responses> answers) : answers_(std::move(answers)) {}
  za::auth_responses check_password(std::string& user, std::string& password, za::context& ctx) override {
    // Logins on several threads may call the source at once, and the call count and last values
    // are shared.
    std::lock_guard<std::mutex> g(lock_);
    last_user = user;
    last_password = password;
    // With the script pending, accepted the calls give pending, accepted, accepted and so on: the
    // index stops at the last answer.
    za::auth_responses a = answers_[std::min(calls, answers_.size() - 1)];
    ++calls;
    if (a == za::auth_accepted) {
      // A uid that no built-in account has, so a test can tell that the identity came from the
      // source.
      ctx.uid = 300;
      ctx.groups = {201};
      ctx.name = user;
    } else {
      ctx.uid = 999;  // a source may leave anything behind on other answers
      ctx.groups = {0};
    }
    return a;
  }
  std::size_t calls = 0;
  std::string last_user, last_password;

 private:
  std::mutex lock_;
  std::vector<za::auth_responses> answers_;
};

// Holds copies, because the strings passed to the callback need not outlive the call.
struct notice {
  za::auth_responses outcome;
  std::string service, remote, user;
};

class recorder {
 public:
  void note(za::auth_responses outcome, std::string& service, std::string& remote, std::string& user) {
    std::lock_guard<std::mutex> g(lock);
    notices.push_back({outcome, service, remote, user});
  }
  std::mutex lock;
  std::vector<notice> notices;
};

class CheckPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    builtin_accounts();
    za::logins().clear();  // the failed logins of earlier tests
    // The callback is bound to this fixture's recorder before its address is handed to the module.
    callback_ = zlb::callbacks::make(&callback_, recorder_, &recorder::note);
    za::attach_notification_callback(&callback_);
    zt::platform::use_clock(&clock_);
  }
  void TearDown() override {
    // The callback, recorder and clock are members of the fixture, so the module has to let go of
    // them before they are destroyed.
    za::attach_external_database(nullptr);
    za::attach_notification_callback(nullptr);
    zt::platform::use_clock(nullptr);
  }
  za::auth_responses check(const std::string& user, const std::string& password, za::context& ctx, bool wait,
                           std::string service = "Telnet", std::string remote = "10.10.10.2") {
    std::string u = user, p = password;
    return za::check_password(service, remote, u, p, ctx, wait);
  }

  // Waiting on this clock takes no real time, and any wait shows as a difference from 1000
  // seconds.
  zt::platform::simulated_clock clock_{true, 1000s};
  recorder recorder_;
  za::notification_callback callback_;
};

TEST_F(CheckPasswordTest, LocalUsersDecideWithoutAskingTheSource) {
  // This source would accept anyone, so a refusal below shows that the local account decided and
  // that a wrong password was not passed on.
  scripted_source source({za::auth_accepted});
  za::attach_external_database(&source);
  za::context ctx;
  EXPECT_EQ(check("admin", "wrong", ctx, true), za::auth_refused);
  EXPECT_EQ(check("guest", "", ctx, false), za::auth_refused);
  EXPECT_EQ(check("admin", za::testing::ADMIN_PASSWORD, ctx, false, "web", "192.168.2.7"), za::auth_accepted);
  EXPECT_EQ(ctx.uid, 201u);
  EXPECT_EQ(source.calls, 0u);
  // One notice for each check, refused or accepted, in the order of the calls.
  ASSERT_EQ(recorder_.notices.size(), 3u);
  EXPECT_EQ(recorder_.notices[0].outcome, za::auth_refused);
  EXPECT_EQ(recorder_.notices[0].service, "Telnet");
  EXPECT_EQ(recorder_.notices[0].remote, "10.10.10.2");
  EXPECT_EQ(recorder_.notices[0].user, "admin");
  EXPECT_EQ(recorder_.notices[2].outcome, za::auth_accepted);
  EXPECT_EQ(recorder_.notices[2].service, "web");
  EXPECT_EQ(recorder_.notices[2].remote, "192.168.2.7");
}

TEST_F(CheckPasswordTest, UnknownNameWithoutSourceIsRefused) {
  // Filled with a uid and a group beforehand, so that the checks below show the context being
  // emptied on refusal.
  za::context ctx = context_of(5, {201});
  EXPECT_EQ(check("radius-user", "pw", ctx, true, "console", ""), za::auth_refused);
  EXPECT_EQ(ctx.uid, za::NO_ID);
  EXPECT_TRUE(ctx.groups.empty());
  ASSERT_EQ(recorder_.notices.size(), 1u);
  EXPECT_EQ(recorder_.notices[0].outcome, za::auth_refused);
  EXPECT_EQ(recorder_.notices[0].service, "console");
  EXPECT_EQ(recorder_.notices[0].remote, "");
  EXPECT_EQ(clock_.monotonic(), 1000s);  // no waiting at all
}

TEST_F(CheckPasswordTest, SourceAnswersAreReportedOnce) {
  struct Case {
    std::vector<za::auth_responses> script;
    bool wait;
    za::auth_responses answer;
    std::size_t calls;
    std::chrono::seconds waited;
  };
  // When waiting, each pending answer costs one second: three of them and then an acceptance make
  // 4 calls and 3 seconds. The last row also waits after its thirtieth try, hence 30 seconds.
  // Without waiting, pending is handed straight back to the caller.
  const Case cases[] = {
      {{za::auth_pending}, false, za::auth_pending, 1, 0s},
      {{za::auth_accepted}, false, za::auth_accepted, 1, 0s},
      {{za::auth_refused}, false, za::auth_refused, 1, 0s},
      {{za::auth_pending, za::auth_pending, za::auth_pending, za::auth_accepted}, true, za::auth_accepted, 4, 3s},
      {{za::auth_pending, za::auth_refused}, true, za::auth_refused, 2, 1s},
      {{za::auth_pending}, true, za::auth_refused, 30, 30s},  // never answers: refused after 30 tries
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "script of " << c.script.size() << ", wait " << c.wait);
    scripted_source source(c.script);
    // Each row attaches its own source, replacing the pointer to the one that ended with the row
    // before.
    za::attach_external_database(&source);
    recorder_.notices.clear();
    auto start = clock_.monotonic();
    za::context ctx;
    EXPECT_EQ(check("radius-user", "s3cret", ctx, c.wait), c.answer);
    EXPECT_EQ(source.calls, c.calls);
    EXPECT_EQ(clock_.monotonic() - start, c.waited);
    EXPECT_EQ(source.last_user, "radius-user");
    EXPECT_EQ(source.last_password, "s3cret");
    // However often the source was asked, only the final answer is reported, even when that answer
    // is pending.
    ASSERT_EQ(recorder_.notices.size(), 1u);
    EXPECT_EQ(recorder_.notices[0].outcome, c.answer);
    if (c.answer == za::auth_accepted) {
      EXPECT_EQ(ctx.uid, 300u);
      EXPECT_EQ(ctx.groups, std::list<unsigned>{201});
    } else {
      // Whatever the source left behind, the context names nobody.
      EXPECT_EQ(ctx.uid, za::NO_ID);
      EXPECT_TRUE(ctx.groups.empty());
    }
  }
}

TEST_F(CheckPasswordTest, DetachedCallbackAndSourceAreNotUsed) {
  scripted_source source({za::auth_accepted});
  za::attach_external_database(&source);
  za::attach_external_database(nullptr);
  za::attach_notification_callback(nullptr);
  za::context ctx;
  // With the source detached the name is unknown again, and the refusal goes unreported because
  // the callback is gone too.
  EXPECT_EQ(check("radius-user", "pw", ctx, false), za::auth_refused);
  EXPECT_EQ(source.calls, 0u);
  EXPECT_TRUE(recorder_.notices.empty());
}

TEST_F(CheckPasswordTest, ConcurrentLoginsAndPasswordChanges) {
  scripted_source source({za::auth_accepted});
  za::attach_external_database(&source);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        za::context ctx;
        // Good and wrong logins alternate, and neighbouring threads start on opposite ones, so
        // both kinds run side by side.
        bool good = (i + t) % 2 == 0;
        // The wrong ones from an address and for a name of their own, which
        // the login throttle soon slows (answered pending without waiting).
        // Each thread from an address of its own: attempts from one address
        // that overlap count as failures until they are answered.
        const std::string own = "10.10.10." + std::to_string(10 + t);
        za::auth_responses a = good ? check("admin", za::testing::ADMIN_PASSWORD, ctx, false, "Telnet", own)
                                    : check("guest", "nope", ctx, false, "Telnet", "10.10.10.3");
        // A good login must be accepted. A wrong one may be refused or, once throttled, pending;
        // only an acceptance counts as an error.
        if (good ? a != za::auth_accepted : a == za::auth_accepted) ++wrong;
        za::context radius;
        // No local user has this name, so each attempt goes to the source, which accepts it.
        if (check("outside", "pw", radius, false, "Telnet", own) != za::auth_accepted) ++wrong;
        // After a good login the context is the administrator's, whose group 201 may read under
        // the default list.
        if (!builtin_accounts().default_acl.access_allowed(ctx, za::perm_read) && good) ++wrong;
      }
    });
  threads.emplace_back([] {
    za::context admin = context_of(201, {201});
    // Changes the guest's password while others log in as guest. The values run from "g0" to
    // "g199" and never equal "nope", so those logins stay wrong throughout.
    for (int i = 0; i < 200; ++i) za::set_password(200, "g" + std::to_string(i), admin);
  });
  // The counts below are final only when every thread has ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  std::lock_guard<std::mutex> g(recorder_.lock);
  // Four threads, 200 rounds and two logins a round give 1600 notices. Throttled attempts are
  // reported as well, and password changes add none.
  EXPECT_EQ(recorder_.notices.size(), 4u * 200 * 2);
  // The accounts outlive this test, so the guest is left without a password again.
  za::invalidate_password(200, nullptr);
}

}  // namespace
