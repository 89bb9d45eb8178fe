// send_at_command from another thread while the driver runs on its own
// event loop: the loop and the caller's 1 s steps on a simulated clock that
// the test moves on, the module double answering on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "monitor/cellular/at-parser-test-support.h"
#include "monitor/cellular/at-parser.h"
#include "platform/clock.h"
#include "platform/testing/temp-root.h"
#include "zlb/async/core.h"

namespace {

using namespace std::chrono_literals;
using namespace zt::qnv::wls_3g;
using zt::qnv::wls_3g::testing::recording_manager;

// SetUp links this path, placed under the temporary root, to the slave end of the pseudo-terminal,
// while the driver is started with the plain path.
constexpr char const* port = "/dev/ttyUSB0";

// Three threads meet in this fixture: the driver's loop, the module double on the master end, and
// the test itself, which moves the clock on. A test that makes a blocking request adds a fourth
// for the caller, because the test thread must stay free to advance the time that the caller waits
// on.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the loop and the driver exist, so neither starts its timing on the real
    // clock.
    zt::platform::use_clock(&clock_);
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // Raw mode turns off echo and the translation of line ends, so the '\r' that ends a command
    // reaches module() unchanged and the only echo is the one module() writes.
    termios t;
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    std::filesystem::create_directories(root_("/dev"));
    std::filesystem::create_symlink(::ttyname(slave_), root_(port));
    saved_ = std::cout.rdbuf(log_.rdbuf());
    module_ = std::thread([this] { module(); });
    loop_ = std::make_unique<zlb::async::core>(100);
    driver_ = std::make_unique<at_parser>(manager_);
    driver_->initialise(*loop_);
    driver_->set_module_type(5, "WLS-3G");
    loop_->start();
    driver_->start(port, true);
    // The first cycle: every item once, ending with "AT+CPIN?".
    bool settled = until([&] { return count("AT+CPIN?") >= 2 && idle(); });
    if (!settled) {
      for (auto const& c : commands()) std::cerr << "module saw: " << c << "\n";
      std::cerr << log_.str();
    }
    ASSERT_TRUE(settled);
  }

  void TearDown() override {
    // The order matters: the driver goes before the loop it was initialised with, the module
    // thread is joined before the descriptor it polls is closed, and the simulated clock is
    // removed last.
    driver_->stop();
    driver_.reset();
    loop_.reset();
    done_ = true;
    module_.join();
    std::cout.rdbuf(saved_);
    ::close(master_);
    ::close(slave_);
    zt::platform::use_clock(nullptr);
  }

  // Moves the clock on in 50 ms steps until the condition holds (false
  // after 60 s of real time).
  template <class F>
  bool until(F f) {
    // The limit is on real time, since the simulated clock moves only by the steps taken below.
    auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (f()) return true;
      clock_.advance(50ms);
      // The short real sleep lets the other threads act on the step; 35 simulated seconds take 700
      // steps, so at least 0.7 s of real time.
      std::this_thread::sleep_for(1ms);
    }
    return f();
  }

  // The same, but only while a thread sleeps on the clock: a step never
  // comes while the sleeper is still on its way back to its next sleep, so
  // its time on the clock is its own, however slowly the host runs it.
  template <class F>
  bool until_asleep(F f) {
    auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (f()) return true;
      if (clock_.waiting() > 0) clock_.advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
    return f();
  }

  bool idle() {
    // The loop runs on a thread of its own, so the state is read under its guard.
    zlb::async::core::guard g(*loop_);
    return driver_->port_state() == 3;
  }

  int count(std::string const& line) {
    std::lock_guard<std::mutex> l(lock_);
    int n = 0;
    for (auto const& c : commands_) n += c == line;
    return n;
  }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> l(lock_);
    // The copy is made under the lock, so callers can index it while the module thread goes on
    // appending.
    return commands_;
  }

  void module() {
    std::string incoming;
    while (!done_) {
      pollfd p{master_, POLLIN, 0};
      // The 5 ms limit lets the thread notice done_ even when nothing arrives.
      if (::poll(&p, 1, 5) <= 0) continue;
      char b[512];
      ssize_t n = ::read(master_, b, sizeof b);
      if (n <= 0) continue;
      // A read may end in the middle of a command or hold several: "AT+CSQ\rAT+C" yields the line
      // "AT+CSQ" and keeps "AT+C" for the next read.
      incoming.append(b, static_cast<size_t>(n));
      size_t cr;
      while ((cr = incoming.find('\r')) != std::string::npos) {
        std::string line = incoming.substr(0, cr);
        incoming.erase(0, cr + 1);
        std::vector<std::string> reply;
        {
          std::lock_guard<std::mutex> l(lock_);
          // Recorded before the answer is written, so a command whose answer has come back is
          // already in the list.
          commands_.push_back(line);
          auto it = replies_.find(line);
          // A test's own entry wins over the defaults below; an empty one sends the echo alone,
          // which is how a silent module is played.
          if (it != replies_.end())
            reply = it->second;
          else if (line == "AT+CSQ")
            reply = {"+CSQ: 20,99", "OK"};
          else if (line == "AT+CPIN?")
            reply = {"+CPIN: READY", "OK"};
          else if (line == "AT+CGSN" || line == "AT+CIMI")
            reply = {"351234567890123", "OK"};
          else if (line == "AT+CGMR")
            reply = {"R1", "OK"};
          else if (line == "AT_OPBM?")
            reply = {"ANY:1", "OK"};
          else if (line == "AT+CCLK?")
            reply = {"+CCLK: \"21/03/03,10:20:30+08\"", "OK"};
          else if (line == "AT+COPS?")
            reply = {"+COPS: 0,0,\"Net\",2", "OK"};
          else
            reply = {"OK"};
        }
        // The echo comes first, then each line in its own frame: "AT+CSQ" gives
        // "AT+CSQ\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n". This is written outside the lock, so a slow
        // write doesn't hold up count() or commands().
        std::string out = line + "\r\n";
        for (auto const& r : reply) out += "\r\n" + r + "\r\n";
        if (::write(master_, out.data(), out.size()) < 0) {
        }
      }
    }
  }

  // Runs send_at_command on a thread of its own while the clock moves on.
  ATCommandResponse request(std::string const& command, std::string& response) {
    std::atomic<bool> finished{false};
    ATCommandResponse result = not_ready;
    std::thread caller([&] {
      result = driver_->send_at_command(command, response);
      // Set last, after result and response are filled in.
      finished = true;
    });
    bool ended = until([&] { return finished.load(); });
    caller.join();
    EXPECT_TRUE(ended);
    return result;
  }

  zt::platform::simulated_clock clock_{false};
  zt::platform::testing::temp_root root_;
  int master_ = -1, slave_ = -1;
  std::ostringstream log_;
  std::streambuf* saved_ = nullptr;
  recording_manager manager_;
  std::unique_ptr<zlb::async::core> loop_;
  std::unique_ptr<at_parser> driver_;
  std::atomic<bool> done_{false};
  std::thread module_;
  // Guards commands_ and replies_, which the module thread and the test both use.
  std::mutex lock_;
  std::vector<std::string> commands_;
  // Keyed by the whole line as received, with "AT" and without the '\r'.
  std::map<std::string, std::vector<std::string>> replies_;
};

TEST_F(Requests, CommandWhileIdleIsWrittenAfterOneRegistrationQuery) {
  // The driver is idle after SetUp, so this is the index of the next line the module will see.
  size_t before = commands().size();
  std::string response;
  EXPECT_EQ(request("+CSQ", response), ok);
  EXPECT_EQ(response, "\r\n+CSQ: 20,99");
  auto c = commands();
  ASSERT_GE(c.size(), before + 2);
  EXPECT_EQ(c[before], "AT+CREG?;+CGREG?");
  EXPECT_EQ(c[before + 1], "AT+CSQ");
  // The cycle then goes on with its own "AT+CSQ".
  ASSERT_TRUE(until([&] { return commands().size() >= before + 3; }));
  // The text equals that of the request, so only the position tells the two apart.
  EXPECT_EQ(commands()[before + 2], "AT+CSQ");
}

TEST_F(Requests, ErrorAndSilenceAndUnsolicitedLines) {
  struct {
    char const* command;
    std::vector<std::string> reply;
    ATCommandResponse result;
    char const* response;
  } const cases[] = {
      {"+CFUN?", {"+CME ERROR: 10"}, error, ""},
      {"+CGSN", {"351234567890123", "OK"}, ok, "\r\n351234567890123"},
      // A registration report inside the reply is not part of the response.
      {"+CREG?", {"+CREG: 2,1", "OK"}, ok, ""},
      {"+CPAS", {}, ATCommandResponse::timeout, ""},
  };
  for (auto const& c : cases) {
    {
      // The lock must be released before until() runs, as the module thread needs it to answer.
      std::lock_guard<std::mutex> l(lock_);
      replies_[std::string("AT") + c.command] = c.reply;
    }
    ASSERT_TRUE(until([&] { return idle(); }));
    // Filled beforehand to show that failed requests clear it too.
    std::string response = "left over";
    EXPECT_EQ(request(c.command, response), c.result) << c.command;
    EXPECT_EQ(response, c.response) << c.command;
  }
}

TEST_F(Requests, UnsafeOrPrefixedCommandsNeverReachTheModule) {
  // The explicit length of 5 keeps the embedded zero; without it the string would end at "+C".
  for (std::string bad : std::vector<std::string>{"AT+CSQ", "at+csq", "+CSQ\r+CFUN=0", "+CMGS=\"1\"\n", std::string("+C\0SQ", 5),
                          "+" + std::string(600, 'A')}) {
    size_t before = commands().size();
    std::string response = "x";
    // Called directly on the test thread: the clock stands still here, so the refusal has to come
    // without any waiting on it.
    EXPECT_EQ(driver_->send_at_command(bad, response), bad_parameter);
    EXPECT_EQ(response, "");
    EXPECT_EQ(commands().size(), before);
  }
}

TEST_F(Requests, NotReadyWhileThePortIsReleased) {
  manager_.blocked = true;
  EXPECT_TRUE(driver_->polling_block());
  std::string response;
  EXPECT_EQ(driver_->send_at_command("+CSQ", response), not_ready);
  manager_.blocked = false;
}

TEST_F(Requests, PortClosingUnderARequestEndsItWithATimeout) {
  {
    std::lock_guard<std::mutex> l(lock_);
    replies_["AT+CPAS"] = {};
  }
  std::atomic<bool> finished{false};
  // Starts as a value the test doesn't expect, so the timeout can only come from the call.
  ATCommandResponse result = ok;
  std::string response;
  std::thread caller([&] {
    result = driver_->send_at_command("+CPAS", response);
    finished = true;
  });
  ASSERT_TRUE(until([&] { return count("AT+CPAS") == 1; }));
  // A requested command in flight keeps the port.
  EXPECT_FALSE(driver_->polling_block());
  // TearDown stops the driver a second time, so stop() has to tolerate being repeated.
  driver_->stop();
  EXPECT_TRUE(until([&] { return finished.load(); }));
  caller.join();
  EXPECT_EQ(result, ATCommandResponse::timeout);
}

TEST_F(Requests, CallerGivesUpWhenTheLoopNeverAnswers) {
  loop_->stop();  // parked: nothing records a result
  std::atomic<bool> finished{false};
  ATCommandResponse result = ok;
  std::string response;
  // Nothing moves the clock until the caller sleeps on it, so this is also the time at which the
  // call begins.
  auto t0 = clock_.monotonic();
  std::chrono::nanoseconds waited{};
  std::thread caller([&] {
    result = driver_->send_at_command("+CSQ", response);
    waited = clock_.monotonic() - t0;
    finished = true;
  });
  // With plain until(), steps taken while the caller was slow to wake would count as waiting and
  // could push the result past the upper bound.
  EXPECT_TRUE(until_asleep([&] { return finished.load(); }));
  caller.join();
  EXPECT_EQ(result, ATCommandResponse::timeout);
  EXPECT_GE(waited, 35s);
  EXPECT_LT(waited, 40s);
  loop_->start();
}

}  // namespace
