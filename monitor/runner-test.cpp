// The command runner against a launcher of the test's own on the unit's
// "/tmp/proc-skt", on a simulated clock: requests and replies byte for byte,
// the 3-s acknowledgement wait, time limits, lost connections, and the local
// run when the launcher is absent or silent.
#include "monitor/process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/root.h"
#include "platform/testing/temp-root.h"

namespace zt::qnv {
namespace {

using namespace std::chrono_literals;
using launcher::message;

constexpr auto GENEROUS = 30s;  // real time; only a broken runner gets near it

struct received {
  char type;
  std::uint32_t id;
  std::string command;
  std::chrono::nanoseconds at;  // on the simulated clock
};

// The clock, the root and the launcher's socket are the program's: the
// manager is made once and stays.
platform::simulated_clock* sim_clock;
platform::testing::temp_root* root;

// A launcher of the test's own: accepts the daemon on the socket, records
// what it is sent and answers as the running test says.
class fake_launcher {
 public:
  using handler = std::function<void(fake_launcher&, const received&)>;

  // What the launcher does with each message; answers through send().
  void on_message(handler h) {
    std::lock_guard<std::mutex> g(lock_);
    handler_ = std::move(h);
  }

  ~fake_launcher() { go_away(); }

  // Listens (if not yet) and lets the clock run until the daemon is connected.
  void ensure_connected() {
    if (listener_ < 0) listen_now();
    auto until = std::chrono::steady_clock::now() + GENEROUS;
    while (!connected()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the daemon never connected";
      sim_clock->advance(500ms);  // the client retries every 2 s
      std::this_thread::sleep_for(2ms);
    }
  }

  // Closes the connection and stops listening, so that the daemon has no
  // launcher; returns once the daemon has tried again and failed.
  void go_away() {
    std::uint32_t attempts = counter("Connects");
    bool was_connected = connected();
    {
      std::lock_guard<std::mutex> g(lock_);
      if (listener_ >= 0) {
        ::unlink(zt::platform::unit_path("/tmp/proc-skt").c_str());
        ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
      }
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    if (was_connected) wait_for([&] { return counter("Connects") > attempts; });
  }

  bool connected() {
    std::lock_guard<std::mutex> g(lock_);
    return conn_ >= 0;
  }

  void send(const message& m) { send_bytes(m.data(), m.size()); }

  void send_bytes(const unsigned char* data, std::size_t n) {
    std::lock_guard<std::mutex> g(lock_);
    ASSERT_EQ(static_cast<ssize_t>(n), ::send(conn_, data, n, MSG_NOSIGNAL));
  }

  // Ends the connection from the launcher's side.
  void hang_up() {
    std::lock_guard<std::mutex> g(lock_);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }

  static message reply(char type, std::uint32_t id, std::int32_t value, std::int32_t retval = 0) {
    message m{};
    m[0] = static_cast<unsigned char>(type);
    std::memcpy(&m[2], &id, 4);
    std::memcpy(&m[6], &value, 4);
    std::memcpy(&m[10], &retval, 4);
    return m;
  }

  std::vector<received> messages() {
    std::lock_guard<std::mutex> g(lock_);
    return got_;
  }

  // The messages once at least n have come.
  std::vector<received> messages(std::size_t n) {
    wait_for([&] { return messages().size() >= n; });
    return messages();
  }

  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    got_.clear();
  }

  // The daemon's counter after the label ("Acks     : ").
  static std::uint32_t counter(const std::string& label) {
    std::ostringstream out;
    process_stats(out);
    std::istringstream in(out.str());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(label, 0) == 0) return static_cast<std::uint32_t>(std::stoul(line.substr(11)));
    return 0;
  }

  static void wait_for(const std::function<bool()>& what) {
    auto until = std::chrono::steady_clock::now() + GENEROUS;
    while (!what()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  void listen_now() {
    std::string path = zt::platform::unit_path("/tmp/proc-skt");
    zt::platform::make_parent_dirs("/tmp/proc-skt");
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(fd, 4));
    listener_ = fd;
    server_ = std::thread([this, fd] { serve(fd); });
  }

  void serve(int listener) {
    for (;;) {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;  // stopped listening
      {
        std::lock_guard<std::mutex> g(lock_);
        conn_ = c;
      }
      message m;
      for (;;) {
        std::size_t have = 0;
        while (have < m.size()) {
          ssize_t n = ::read(c, m.data() + have, m.size() - have);
          if (n <= 0) break;
          have += static_cast<std::size_t>(n);
        }
        if (have < m.size()) break;
        received r{static_cast<char>(m[0]), 0, {}, sim_clock->monotonic()};
        std::memcpy(&r.id, &m[2], 4);
        if (r.type == launcher::START) r.command = reinterpret_cast<const char*>(&m[6]);
        EXPECT_EQ(0, m[1]);
        EXPECT_EQ(0, m[6 + 255]) << "command not terminated inside its field";
        handler h;
        {
          std::lock_guard<std::mutex> g(lock_);
          got_.push_back(r);
          h = handler_;
        }
        if (h) h(*this, r);
      }
      std::lock_guard<std::mutex> g(lock_);
      ::close(c);
      conn_ = -1;
    }
  }

  std::mutex lock_;
  int listener_ = -1;
  int conn_ = -1;
  std::thread server_;
  std::vector<received> got_;
  handler handler_;
};

fake_launcher* the_launcher;

class environment : public ::testing::Environment {
 public:
  void SetUp() override {
    root = new platform::testing::temp_root;
    sim_clock = new platform::simulated_clock(false);
    platform::use_clock(sim_clock);
    the_launcher = new fake_launcher;
  }
  void TearDown() override {
    delete the_launcher;
    // The manager's thread lives on with the program: the clock and the root
    // stay too.
  }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new environment);

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    the_launcher->on_message(nullptr);
    the_launcher->clear();
  }
  void TearDown() override { the_launcher->on_message(nullptr); }

  // A command that leaves a mark under the root when it runs here.
  std::string marking(const std::string& name, int code = 0) {
    ::unlink((*root)("/" + name).c_str());
    return "echo ran > " + (*root)("/" + name) + "; exit " + std::to_string(code);
  }
  bool marked(const std::string& name) { return !root->read("/" + name).empty(); }

  // Starts in a thread; the test drives the clock meanwhile.
  std::future<bool> start_async(process& p, const std::string& command, unsigned long limit) {
    return std::async(std::launch::async, [&p, command, limit] { return p.start(command.c_str(), limit, false); });
  }

  // Advances the simulated clock in small steps until the start returns;
  // the simulated time that passed.
  std::chrono::nanoseconds run_clock_until(std::future<bool>& f) {
    auto from = sim_clock->monotonic();
    auto until = std::chrono::steady_clock::now() + GENEROUS;
    while (f.wait_for(2ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "start never returned";
        return {};
      }
      sim_clock->advance(10ms);
    }
    return sim_clock->monotonic() - from;
  }

  process runner;
};

TEST_F(Runner, WithoutTheLauncherEveryStartRunsHere) {
  the_launcher->go_away();
  auto starts = fake_launcher::counter("Starts"), directs = fake_launcher::counter("Directs");
  ASSERT_TRUE(runner.start(marking("local-1", 3).c_str(), 0, false));
  // The status of a line run here is the return value, as the launcher's is.
  EXPECT_EQ(3, runner.get_retval());
  ASSERT_TRUE(runner.start(marking("local-2").c_str(), 5, true));
  EXPECT_EQ(0, runner.get_retval());
  EXPECT_TRUE(marked("local-1"));
  EXPECT_TRUE(marked("local-2"));
  EXPECT_EQ(starts + 2, fake_launcher::counter("Starts"));
  EXPECT_EQ(directs + 2, fake_launcher::counter("Directs"));
  EXPECT_EQ(0, runner.get_pid());  // a local run changes neither
}

TEST_F(Runner, HandsTheCommandToTheLauncherAndTakesItsResult) {
  the_launcher->ensure_connected();
  the_launcher->on_message([](fake_launcher& l, const received& r) {
    if (r.type != launcher::START) return;
    l.send(fake_launcher::reply('a', r.id, 4242));
    // Status 0: the command's return value counts; otherwise the status does.
    l.send(r.command.find("fails") == std::string::npos ? fake_launcher::reply('r', r.id, 0, 7)
                                                        : fake_launcher::reply('r', r.id, 5, 99));
  });
  auto stops = fake_launcher::counter("Stops"), errors = fake_launcher::counter("Errors");
  ASSERT_TRUE(runner.start(marking("remote").c_str(), 0, false));
  EXPECT_EQ(4242, runner.get_pid());
  EXPECT_EQ(7, runner.get_retval());
  EXPECT_FALSE(marked("remote"));  // run by the launcher, not here

  ASSERT_TRUE(runner.start("it fails", 10, false));
  EXPECT_EQ(5, runner.get_retval());
  EXPECT_EQ(stops + 1, fake_launcher::counter("Stops"));
  EXPECT_EQ(errors + 1, fake_launcher::counter("Errors"));

  auto got = the_launcher->messages(2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(launcher::START, got[0].type);
  EXPECT_EQ(marking("remote"), got[0].command);
  EXPECT_EQ("it fails", got[1].command);
  EXPECT_NE(0u, got[0].id);
  EXPECT_EQ(got[0].id + 1, got[1].id);  // ids count up by one
}

TEST_F(Runner, WithoutAcknowledgementWithin3sTheRequestIsCancelledAndRunHere) {
  the_launcher->ensure_connected();  // it says nothing back
  auto nacks = fake_launcher::counter("Nacks");
  auto f = start_async(runner, marking("silent", 4), 0);
  auto t0 = sim_clock->monotonic();
  run_clock_until(f);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(marked("silent"));
  auto got = the_launcher->messages(2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(launcher::CANCEL, got[1].type);
  EXPECT_EQ(got[0].id, got[1].id);
  EXPECT_GE(got[1].at - t0, 3s);
  EXPECT_LT(got[1].at - t0, 4s);
  EXPECT_EQ(nacks + 1, fake_launcher::counter("Nacks"));
}

TEST_F(Runner, AResultLaterThanTheTimeLimitGivesMinusOne) {
  the_launcher->ensure_connected();
  the_launcher->on_message([](fake_launcher& l, const received& r) {
    if (r.type == launcher::START) l.send(fake_launcher::reply('a', r.id, 99));  // and never a result
  });
  auto acks = fake_launcher::counter("Acks");
  auto f = start_async(runner, marking("late"), 5);
  auto t0 = sim_clock->monotonic();
  // The clock moves only once the acknowledgement is in.
  fake_launcher::wait_for([&] { return fake_launcher::counter("Acks") > acks; });
  run_clock_until(f);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(-1, runner.get_retval());
  EXPECT_EQ(99, runner.get_pid());
  EXPECT_FALSE(marked("late"));  // not run here as well
  auto got = the_launcher->messages(2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(launcher::CANCEL, got[1].type);
  // The 3-s acknowledgement wait, then five 1-s steps.
  EXPECT_GE(got[1].at - t0, 8s);
  EXPECT_LT(got[1].at - t0, 9s);
}

TEST_F(Runner, WithoutTimeLimitTheResultIsAwaitedHoweverLongItTakes) {
  the_launcher->ensure_connected();
  std::promise<std::uint32_t> request;
  the_launcher->on_message([&request](fake_launcher& l, const received& r) {
    if (r.type != launcher::START) return;
    l.send(fake_launcher::reply('a', r.id, 1234));
    request.set_value(r.id);
  });
  auto acks = fake_launcher::counter("Acks");
  auto f = start_async(runner, "long job", 0);
  std::uint32_t id = request.get_future().get();
  fake_launcher::wait_for([&] { return fake_launcher::counter("Acks") > acks; });
  for (int i = 0; i < 300; ++i) {  // ten simulated minutes
    sim_clock->advance(2s);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(std::future_status::timeout, f.wait_for(0s));
  // A reply for some other request changes nothing.
  the_launcher->send(fake_launcher::reply('r', id + 1000, 0, 1));
  the_launcher->send(fake_launcher::reply('r', id, 0, 42));
  EXPECT_TRUE(f.get());
  EXPECT_EQ(42, runner.get_retval());
  EXPECT_EQ(1u, the_launcher->messages().size());  // no cancel
}

TEST_F(Runner, ARepliesInPiecesIsPutTogetherFirst) {
  the_launcher->ensure_connected();
  the_launcher->on_message([](fake_launcher& l, const received& r) {
    if (r.type != launcher::START) return;
    message a = fake_launcher::reply('a', r.id, 77), res = fake_launcher::reply('r', r.id, 0, 12);
    // The acknowledgement in three pieces, the result in two.
    l.send_bytes(a.data(), 1);
    std::this_thread::sleep_for(5ms);
    l.send_bytes(a.data() + 1, 100);
    std::this_thread::sleep_for(5ms);
    l.send_bytes(a.data() + 101, a.size() - 101);
    l.send_bytes(res.data(), 13);
    std::this_thread::sleep_for(5ms);
    l.send_bytes(res.data() + 13, res.size() - 13);
  });
  ASSERT_TRUE(runner.start("pieces", 0, false));
  EXPECT_EQ(77, runner.get_pid());
  EXPECT_EQ(12, runner.get_retval());
}

TEST_F(Runner, AConnectionLostInTheMiddleOfAReplyDropsItAndTheWaitEnds) {
  the_launcher->ensure_connected();
  the_launcher->on_message([](fake_launcher& l, const received& r) {
    if (r.type != launcher::START) return;
    l.send(fake_launcher::reply('a', r.id, 55));
    message res = fake_launcher::reply('r', r.id, 0, 0);
    l.send_bytes(res.data(), 100);  // half a result, then the launcher is gone
    l.hang_up();
  });
  auto acks = fake_launcher::counter("Acks");
  auto f = start_async(runner, marking("lost"), 0);
  fake_launcher::wait_for([&] { return fake_launcher::counter("Acks") > acks; });
  run_clock_until(f);
  EXPECT_TRUE(f.get());
  // The partial result was not taken for a success: no result came.
  EXPECT_EQ(-1, runner.get_retval());
  EXPECT_FALSE(marked("lost"));
  // The client connects again.
  the_launcher->on_message(nullptr);
  the_launcher->ensure_connected();
}

TEST_F(Runner, RunnersInSeveralThreadsShareTheConnection) {
  the_launcher->ensure_connected();
  the_launcher->on_message([](fake_launcher& l, const received& r) {
    if (r.type != launcher::START) return;
    int code = std::stoi(r.command.substr(5));
    l.send(fake_launcher::reply('a', r.id, 1000 + code));
    l.send(fake_launcher::reply('r', r.id, 0, code));
  });
  constexpr int threads = 6, runs = 20;
  std::vector<int> wrong(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, &wrong] {
      process mine;
      for (int i = 0; i < runs; ++i) {
        int code = t * runs + i;
        mine.start(("exit " + std::to_string(code)).c_str(), 0, false);
        if (mine.get_retval() != code || mine.get_pid() != 1000 + code) ++wrong[t];
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(0, wrong[t]) << "thread " << t;
  EXPECT_EQ(static_cast<std::size_t>(threads * runs), the_launcher->messages().size());
}

TEST_F(Runner, ALineTooLongForARequestRunsHere) {
  the_launcher->ensure_connected();
  std::string command = marking("long") + "; : " + std::string(300, 'x');
  ASSERT_TRUE(runner.start(command.c_str(), 0, false));
  EXPECT_TRUE(marked("long"));
  EXPECT_TRUE(the_launcher->messages().empty());
}

TEST_F(Runner, ACommandLineWithAControlCharacterIsRefused) {
  the_launcher->ensure_connected();
  auto starts = fake_launcher::counter("Starts");
  std::string command = marking("newline") + "\n" + marking("newline-2");
  EXPECT_FALSE(runner.start(command.c_str(), 0, false));
  EXPECT_FALSE(runner.start("echo a\tb", 0, false));
  EXPECT_FALSE(marked("newline"));
  EXPECT_FALSE(marked("newline-2"));
  EXPECT_TRUE(the_launcher->messages().empty());
  EXPECT_EQ(starts, fake_launcher::counter("Starts"));
}

TEST_F(Runner, StatsAreSevenLabelledCounters) {
  std::ostringstream out;
  process_stats(out);
  std::istringstream in(out.str());
  std::vector<std::string> labels;
  std::string line;
  while (std::getline(in, line)) {
    labels.push_back(line.substr(0, 11));
    EXPECT_NE(std::string::npos, line.find_first_of("0123456789", 11)) << line;
  }
  EXPECT_EQ((std::vector<std::string>{"Connects : ", "Starts   : ", "Stops    : ", "Acks     : ",
                                      "Nacks    : ", "Errors   : ", "Directs  : "}),
            labels);
}

}  // namespace
}  // namespace zt::qnv
