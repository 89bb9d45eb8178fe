// The GPS manager and its module controller on a simulated clock: the
// controller's thread is stepped from one of its sleeps to the next, the
// module answering through a link of the test's own that records each
// command with the uptime it was sent at.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "monitor/cellular/wls-gps.h"
#include "monitor/utils.h"
#include "platform/clock.h"
#include "platform/testing/temp-root.h"
#include "zlb/configs/agent.h"

namespace {

using namespace std::chrono_literals;
using namespace zt::qnv::wls_3g;

// A simulated clock that tells when a thread has gone to sleep and until when.
class stepping_clock : public zt::platform::simulated_clock {
 public:
  stepping_clock() : simulated_clock(false) {}
  // Notes the sleep and its end before really going to sleep. The lock is dropped first, as next()
  // needs it to see the note.
  void sleep(std::chrono::nanoseconds d) override {
    {
      std::lock_guard<std::mutex> l(lock_);
      ++entered_;
      wake_ = monotonic() + d;
    }
    simulated_clock::sleep(d);
  }
  // Waits (real time, generously) for the next sleep to begin and moves the
  // clock to its end. False when nobody went to sleep.
  bool next(std::chrono::milliseconds patience = 10s) {
    // Entered and counted by the clock: only then is its deadline fixed.
    auto give_up = std::chrono::steady_clock::now() + patience;
    std::chrono::nanoseconds to{};
    // Polls in real time, because simulated time stands still until this function moves it.
    for (;;) {
      {
        std::lock_guard<std::mutex> l(lock_);
        // The count shows a sleep not yet handled, and sleepers() shows that the base clock has
        // taken it in. Advancing between the two would shift the deadline: a sleep of 1 s begun at
        // 100 would be counted from 101 and end at 102 instead of 101.
        if (entered_ > seen_ && sleepers() > 0) {
          seen_ = entered_;
          to = wake_;
          break;
        }
      }
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(200us);
    }
    auto now = monotonic();
    // A deadline already passed needs no advance, and the step still counts as made.
    if (to > now) advance(to - now);
    return true;
  }

 private:
  std::mutex lock_;
  // entered_ counts sleeps begun and seen_ is the count at the last step, so one sleep is not
  // stepped twice. wake_ keeps the latest deadline alone, which suits a single sleeping thread.
  long entered_ = 0, seen_ = 0;
  std::chrono::nanoseconds wake_{};
};

// Standard output as the reader's loop and the controller's thread write it.
class locked_log : public std::streambuf {
 public:
  std::string str() {
    std::lock_guard<std::mutex> l(lock_);
    return text_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(lock_);
    text_.clear();
  }

 protected:
  // No buffer area is set up, so characters arrive here or in xsputn() directly, and both take the
  // lock.
  int overflow(int c) override {
    std::lock_guard<std::mutex> l(lock_);
    if (c != traits_type::eof()) text_ += static_cast<char>(c);
    return c;
  }
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    std::lock_guard<std::mutex> l(lock_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex lock_;
  std::string text_;
};

// One command, or a restart, with the uptime in seconds at which it came.
struct sent {
  unsigned at;
  std::string command;
};

// Plays the module for the controller's thread. Restarts go into the same log as commands, so a
// test can check the order of both.
class module_link : public gps_module_link {
 public:
  bool ready_to_send_at_command() override { return ready.load(); }
  ATCommandResponse send_at_command(std::string const& command, std::string& reply) override {
    std::lock_guard<std::mutex> l(lock);
    log.push_back({static_cast<unsigned>(zt::qnv::UptimeSeconds()), command});
    auto it = answers.find(command);
    // A command without a prepared answer succeeds with an empty reply, so tests list only the
    // answers that matter to them.
    if (it == answers.end()) {
      reply.clear();
      return ok;
    }
    reply = it->second.second;
    return it->second.first;
  }
  void restart_module(bool count) override {
    std::lock_guard<std::mutex> l(lock);
    log.push_back({static_cast<unsigned>(zt::qnv::UptimeSeconds()), count ? "restart(true)" : "restart(false)"});
  }
  std::vector<sent> sent_log() {
    std::lock_guard<std::mutex> l(lock);
    return log;
  }
  std::vector<unsigned> times_of(std::string const& command) {
    std::vector<unsigned> t;
    for (auto const& s : sent_log())
      if (s.command == command) t.push_back(s.at);
    return t;
  }
  void answer(std::string const& command, ATCommandResponse r, std::string const& reply) {
    std::lock_guard<std::mutex> l(lock);
    answers[command] = {r, reply};
  }

  // Atomic because the test changes it while the controller's thread may be asking.
  std::atomic<bool> ready{true};
  std::mutex lock;
  std::vector<sent> log;
  // By default the GPS interface is already on, so the controller goes on to _OGPS=1 without
  // switching and restarting.
  std::map<std::string, std::pair<ATCommandResponse, std::string>> answers{
      {"_OIFACE?", {ok, "_OIFACE: 1\r\nGPS: 1"}}};
};

// Each test builds a manager on the simulated clock and moves time on with run_for(). The
// controller's thread runs for real, but advances from one sleep to the next as the test steps it.
class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before a manager exists, so that no controller thread can start on the real clock.
    zt::platform::use_clock(&clock_);
    saved_ = std::cout.rdbuf(&log_);
    start_ = static_cast<unsigned>(zt::qnv::UptimeSeconds());
  }
  void TearDown() override {
    // The order matters: the thread can end only while its sleeps are still stepped, so the clock
    // is taken away last, after live() has shown that no controller is left using it.
    gps_.reset();
    drain();
    EXPECT_EQ(GPSModuleController::live(), 0);
    std::cout.rdbuf(saved_);
    zt::platform::use_clock(nullptr);
  }

  // A handed-off controller ends once its thread has seen it deleted.
  void drain() {
    // The limit is real time. Each short next() wakes the thread if it sleeps and comes back soon
    // if it has ended.
    auto give_up = std::chrono::steady_clock::now() + 30s;
    while (GPSModuleController::live() > 0 && std::chrono::steady_clock::now() < give_up) clock_.next(5ms);
  }
  // Runs the controller's thread until the uptime has moved on by s seconds.
  void run_for(unsigned s) {
    // Time moves in whole sleeps, so it can pass the target a little. If nobody goes to sleep
    // within the patience of next(), the loop gives up early.
    const unsigned until = static_cast<unsigned>(zt::qnv::UptimeSeconds()) + s;
    while (static_cast<unsigned>(zt::qnv::UptimeSeconds()) < until)
      if (!clock_.next()) break;
  }
  unsigned rel(unsigned t) const { return t - start_; }
  bool logged(std::string const& text) { return log_.str().find(text) != std::string::npos; }

  stepping_clock clock_;
  zt::platform::testing::temp_root root_;
  zlb::configs::agent store_{"/etc/config/qnv", 1, 50, true, false, false};
  module_link link_;
  std::unique_ptr<GPSManager> gps_;
  locked_log log_;
  std::streambuf* saved_ = nullptr;
  unsigned start_ = 0;
};

TEST_F(Controller, SettingsAreReadAndWrittenInTheRecordForm) {
  gps_ = std::make_unique<GPSManager>(store_, link_, zt::qnv::FactoryConfig::ModuleType(5));
  gps_->Finalise();
  zlb::configs::element* e = store_.get("wls-gps");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->peek(), "d=0;e=0;l=1;p=0");
  // The keys may come in another order and with an unknown one among them; the record is written
  // back in its fixed order without x=5.
  ASSERT_TRUE(e->set("e=1;p=60;l=0;d=1;x=5"));
  gps_->Update();
  EXPECT_TRUE(gps_->enabled());
  EXPECT_EQ(gps_->period(), 60u);
  EXPECT_FALSE(gps_->log_location());
  EXPECT_TRUE(gps_->debug());
  gps_->Finalise();
  EXPECT_STREQ(e->peek(), "d=1;e=1;l=0;p=60");
}

TEST_F(Controller, TheRecordsOddValuesReadAsUnsignedNumbers) {
  struct row {
    char const* record;
    char const* written;
  };
  // Numbers are cut to 32 bits: 4294967296 is 2^32 and gives 0, 4294967297 gives 1. Values too
  // long for 64 bits become all ones, so p is written as -1 and e, being nonzero, as 1. A switch
  // is on for anything but 0, hence d=-1 reads as 1. In the last row the later p wins, and D is
  // not d.
  const row rows[] = {
      {"", "d=0;e=0;l=1;p=0"},
      {"d=-1;e=4294967296;l= 0;p=-1", "d=1;e=0;l=0;p=-1"},
      {"p=4294967297;d=;e=x;l=2x", "d=0;e=0;l=1;p=1"},
      {"p=99999999999999999999;e=-99999999999999999999", "d=0;e=1;l=1;p=-1"},
      {"p= 3600;p=60;q=1;D=1", "d=0;e=0;l=1;p=60"},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.record);
    // The old manager goes before the new one is built, so the two do not share the record at the
    // same time.
    gps_.reset();
    gps_ = std::make_unique<GPSManager>(store_, link_, zt::qnv::FactoryConfig::ModuleType(5));
    zlb::configs::element* e = store_.get("wls-gps");
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->set(r.record));
    gps_->Update();
    gps_->Finalise();
    EXPECT_STREQ(e->peek(), r.written);
  }
}

// With period 0 the controller sends nothing until somebody asks. A request is then taken up by
// its thread, which clears locate_request(), while outstanding_locate() stays set until a location
// arrives.
TEST_F(Controller, WithPeriodZeroOneRequestAsksOnceAndCancelsFourMinutesLater) {
  gps_ = std::make_unique<GPSManager>(store_, link_, zt::qnv::FactoryConfig::ModuleType(5));
  gps_->Configure(true, 0, true);
  gps_->Start("/dev/ttyGPS");
  ASSERT_TRUE(gps_->has_controller());
  run_for(20);
  EXPECT_TRUE(link_.times_of("_OGPS=1").empty());
  const unsigned asked = static_cast<unsigned>(zt::qnv::UptimeSeconds());
  gps_->LocateRequest();
  EXPECT_TRUE(gps_->outstanding_locate());
  run_for(5);
  auto on = link_.times_of("_OGPS=1");
  ASSERT_EQ(on.size(), 1u);
  // The thread notices the request when its current sleep ends, so up to two seconds may pass.
  EXPECT_LE(on[0] - asked, 2u);
  EXPECT_FALSE(gps_->locate_request());
  // A fix arriving ends the outstanding request.
  gps_->SetLocation(gps_fix_gps, "12:35:19 UTC", 8, 4807.038f, true, 1131.0f, true);
  EXPECT_FALSE(gps_->outstanding_locate());
  run_for(300);
  EXPECT_EQ(link_.times_of("_OGPS=1").size(), 1u);
  auto off = link_.times_of("_OGPS=0");
  ASSERT_EQ(off.size(), 1u);
  // The fix that arrived in between does not cut this short: the cancel comes 240 s after the
  // asking, with two seconds allowed for the steps.
  EXPECT_GE(off[0] - on[0], 240u);
  EXPECT_LE(off[0] - on[0], 242u);
  EXPECT_EQ(link_.times_of("_OIFACE?").size(), 1u);
}

TEST_F(Controller, WithPeriodSixtyTheFixIsRequestedEveryMinuteAndNeverCancelled) {
  gps_ = std::make_unique<GPSManager>(store_, link_, zt::qnv::FactoryConfig::ModuleType(5));
  gps_->Configure(true, 60, true);
  gps_->Start("/dev/ttyGPS");
  run_for(400);
  auto on = link_.times_of("_OGPS=1");
  // At no more than 62 s apart, six requests fit within 310 s of the first, which leaves the rest
  // of the 400 s for starting up.
  ASSERT_GE(on.size(), 6u);
  for (size_t i = 1; i < on.size(); ++i) {
    EXPECT_GE(on[i] - on[i - 1], 60u);
    EXPECT_LE(on[i] - on[i - 1], 62u);
  }
  EXPECT_TRUE(link_.times_of("_OGPS=0").empty());
  auto all = link_.sent_log();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].command, "_OIFACE?");
}

// The last digit of the reply is the state of the interface. On 0 the controller switches it on,
// restarts the module and asks for a fix without putting the question again.
TEST_F(Controller, AModuleWithItsGpsInterfaceOffIsSwitchedAndRestarted) {
  link_.answer("_OIFACE?", ok, "_OIFACE: 1\r\nGPS: 0");
  gps_ = std::make_unique<GPSManager>(store_, link_, zt::qnv::FactoryConfig::ModuleType(5));
  gps_->Configure(true, 60, true);
  gps_->Start("/dev/ttyGPS");
  run_for(30);
  auto log = link_.sent_log();
  std::vector<std::string> seen;
  for (auto const& s : log) seen.push_back(s.command);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "_OIFACE?");
  EXPECT_EQ(seen[1], "_OIFACE=\"GPS\",1");
  EXPECT_EQ(seen[2], "restart(false)");
  EXPECT_EQ(seen[3], "_OGPS=1");
  EXPECT_TRUE(logged("Location: Wireless interface is being restated in GPS mode\n"));
}

// In the 200 s a working controller would have asked several times at its period of 60. Here the
// interface is queried once, not again, and no fix is requested.
TEST_F(Controller, RefusalsAndUnreadableAnswersMeanNoGps) {
  struct {
    ATCommandResponse result;
    char const* reply;
    char const* line;
  } const cases[] = {
      {ok, "_OIFACE: 1\r\nGPS: ", "Location: Unable to parse wireless mode answer\n"},
      {ok, "_OIFACE: 1", "Location: Unable to parse wireless mode answer\n"},
      {error, "", "Location: Unable to determine wireless mode\n"},
  };
  for (auto const& c : cases) {
    {
      // Held for the clearing alone: answer() below takes the same mutex, which cannot be locked
      // twice by one thread.
      std::lock_guard<std::mutex> l(link_.lock);
      link_.log.clear();
    }
    log_.clear();
    link_.answer("_OIFACE?", c.result, c.reply);
    gps_ = std::make_unique<GPSManager>(store_, link_, zt::qnv::FactoryConfig::ModuleType(5));
    gps_->Configure(true, 60, true);
    gps_->Start("/dev/ttyGPS");
    run_for(200);
    EXPECT_EQ(link_.times_of("_OIFACE?").size(), 1u) << c.reply;
    EXPECT_TRUE(link_.times_of("_OGPS=1").empty()) << c.reply;
    EXPECT_TRUE(logged(c.line)) << log_.str();
    gps_.reset();
    // Lets the old thread end before the next case, whose cleared log it could otherwise still
    // write to.
    drain();
  }
}

// Nothing is sent while the driver is not ready, not even the first query. Once it is, the
// start-up sequence runs by itself within ten seconds.
TEST_F(Controller, ANotReadyDriverIsWaitedFor) {
  link_.ready = false;
  gps_ = std::make_unique<GPSManager>(store_, link_, zt::qnv::FactoryConfig::ModuleType(5));
  gps_->Configure(true, 60, true);
  gps_->Start("/dev/ttyGPS");
  run_for(30);
  EXPECT_TRUE(link_.sent_log().empty());
  link_.ready = true;
  run_for(10);
  EXPECT_EQ(link_.times_of("_OGPS=1").size(), 1u);
}

TEST_F(Controller, DisablingWhileAFixIsActiveCancelsItAndClosesTheReader) {
  gps_ = std::make_unique<GPSManager>(store_, link_, zt::qnv::FactoryConfig::ModuleType(5));
  gps_->Configure(true, 60, true);
  gps_->Start("/dev/ttyGPS");
  run_for(10);
  ASSERT_EQ(link_.times_of("_OGPS=1").size(), 1u);
  ASSERT_NE(gps_->monitor(), nullptr);
  // The reader and the manager's hold on the controller go at once. The controller's thread sees
  // this at its next wake-up and cancels the active fix before it ends, which is why _OGPS=0 is
  // looked for after drain().
  gps_->SetDisableFeature();
  EXPECT_EQ(gps_->monitor(), nullptr);
  EXPECT_FALSE(gps_->has_controller());
  drain();
  EXPECT_EQ(GPSModuleController::live(), 0);
  EXPECT_EQ(link_.times_of("_OGPS=0").size(), 1u);
  // Locating while disabled does nothing.
  gps_->LocateRequest();
  EXPECT_FALSE(gps_->outstanding_locate());
}

TEST_F(Controller, TwoStartsKeepTheReaderAndTheController) {
  gps_ = std::make_unique<GPSManager>(store_, link_, zt::qnv::FactoryConfig::ModuleType(5));
  gps_->Start("/dev/ttyGPS");
  EXPECT_EQ(gps_->monitor(), nullptr);  // not enabled: nothing starts
  // The device given to the earlier Start() is remembered, so enabling the feature opens the
  // reader without another call.
  gps_->Configure(true, 60, true);
  GPSMonitor* reader = gps_->monitor();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(GPSModuleController::live(), 1);
  gps_->Start("/dev/ttyGPS");
  // The same pointer and a live count of 1 show that the second Start() neither reopened the
  // reader nor added a thread.
  EXPECT_EQ(gps_->monitor(), reader);
  EXPECT_EQ(GPSModuleController::live(), 1);
  // The same values again change nothing.
  gps_->Configure(true, 60, true);
  EXPECT_EQ(gps_->monitor(), reader);
  gps_->Stop();
  EXPECT_EQ(gps_->monitor(), nullptr);
  EXPECT_FALSE(gps_->has_controller());
}

}  // namespace
