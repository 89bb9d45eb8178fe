// The listening server with real clients (socat and plain sockets), in a
// network namespace of the test's own so that fixed ports are free.
#include "zlb/tcpip/tcp-server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "zlb/tcpip/testing/peers.h"

namespace zt = zlb::tcpip;
using zt::testing::child;
using namespace std::chrono_literals;

namespace {

constexpr unsigned short PORT = 2323;

int thread_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Greets each client with its own address and hangs up; while `refuse` is
// above 0, accept throws instead (and counts it down).
class greeter : public zt::tcp_server {
 public:
  greeter() : zt::tcp_server("greeter", 4) {}
  ~greeter() override { stop_listener(); }

  void accept(int fd, zt::address& peer) override {
    ++entered;
    while (hold) std::this_thread::sleep_for(1ms);
    if (refuse > 0) {
      --refuse;
      throw std::runtime_error("refused");
    }
    peer_valid = peer.is_valid_and_nonzero();
    zt::socket s("client", fd, zt::stream);
    s.output << "hello " << peer << "\n" << std::flush;
    ++served;
  }
  void accept_again() override { ++idle_waits; }
  void close_all() override { ++close_alls; }

  std::atomic<int> refuse{0};
  std::atomic<bool> hold{false};  // accept waits while set
  std::atomic<int> entered{0};
  std::atomic<int> served{0};
  std::atomic<int> idle_waits{0};
  std::atomic<int> close_alls{0};
  std::atomic<bool> peer_valid{false};
};

// What a socat client receives before the server hangs up.
std::string fetch(unsigned short port = PORT) {
  child socat({"socat", "-u", "TCP:127.0.0.1:" + std::to_string(port), "STDOUT"});
  std::string got = zt::testing::read_all(socat.output());
  socat.wait();
  return got;
}

class TcpServer : public testing::Test {
 protected:
  void SetUp() override {
    if (!zt::testing::private_loopback()) GTEST_SKIP() << "no network namespace of our own";
  }
  zt::address at{0x7F000001ul, PORT};
};

bool is_greeting(const std::string& text) {
  return text.rfind("hello 127.0.0.1:", 0) == 0 && text.size() > 18 && text.substr(text.size() - 2) == "\r\n";
}

TEST_F(TcpServer, KeepsServingAfterOneClientsAcceptThrew) {
  greeter g;
  g.refuse = 1;
  g.open(100, 8192, at, true, false);
  EXPECT_EQ(fetch(), "");  // that connection was closed
  std::string second = fetch();
  EXPECT_TRUE(is_greeting(second)) << second;
  EXPECT_EQ(g.served, 1);
  EXPECT_TRUE(g.peer_valid);  // the client's address, as filled in by accept
}

TEST_F(TcpServer, OneListenerThreadAcrossCloseAndOpenCycles) {
  int serving = 0;
  {
    greeter g;
    g.close();  // never opened: nothing happens
    EXPECT_EQ(g.close_alls, 0);

    // Counted from the first open on: a sanitizer may start a helper thread
    // of its own with the first thread of the process.
    g.open(100, 8192, at, true, false);
    serving = thread_count();
    g.open(100, 8192, at, true, false);  // already open: nothing more
    EXPECT_TRUE(is_greeting(fetch()));
    for (int cycle = 1; cycle <= 5; ++cycle) {
      g.close();
      EXPECT_EQ(g.close_alls, cycle);
      g.open(100, 8192, at, true, false);
      EXPECT_TRUE(is_greeting(fetch())) << cycle;
      EXPECT_EQ(thread_count(), serving) << cycle;
    }
    EXPECT_EQ(g.served, 6);
  }
  // Destroying the server ends its thread.
  EXPECT_TRUE(eventually([&] { return thread_count() == serving - 1; }));
}

TEST_F(TcpServer, AcceptAgainRunsBetweenAcceptWaits) {
  greeter g;
  EXPECT_THROW(g.set_timeout(100000), zt::error);  // not open
  g.open(100, 8192, at, true, false);
  EXPECT_TRUE(eventually([&] { return g.idle_waits >= 2; }));
  g.set_timeout(50000);
  int seen = g.idle_waits;
  EXPECT_TRUE(eventually([&] { return g.idle_waits >= seen + 10; }));
  g.close();
  try {
    g.set_timeout(100000);
    ADD_FAILURE() << "set_timeout on a closed server";
  } catch (const zt::error& e) {
    EXPECT_EQ(e.where(), "socket::set_recv_timeout");
    EXPECT_EQ(e.what(), "instance closed");
  }
}

TEST_F(TcpServer, FailedBindReachesTheCallerAndALaterOpenSucceeds) {
  greeter g;
  int number = 0;
  {
    zt::socket blocker("blocker");
    blocker.open(zt::ipv4, zt::stream);
    blocker.set_option(zt::reuse_address, true);  // past earlier tests' TIME_WAIT
    blocker.bind(at);
    blocker.listen(1);
    try {
      g.open(100, 8192, at, true, false);
    } catch (const zt::error& e) {
      EXPECT_EQ(e.where(), "socket::bind");
      number = e.number();
    }
  }
  EXPECT_EQ(number, EADDRINUSE);
  // The port is free now; the server opens without a close in between.
  g.open(100, 8192, at, true, false);
  EXPECT_TRUE(is_greeting(fetch()));
}

TEST_F(TcpServer, AcceptFailureIsLoggedAndAcceptingResumes) {
  greeter g;
  g.open(100, 8192, at, true, false);
  // UndefinedBehaviorSanitizer's first look at an object's type needs a
  // descriptor of its own: one client served and one line formatted now
  // let those looks happen before descriptors run out.
  EXPECT_TRUE(is_greeting(fetch()));
  {
    std::ostringstream warm;
    warm << "" << 0 << std::string();
    std::cout << warm.str() << std::flush;
  }
  // The listener is kept busy with a client while another one connects and
  // waits in the backlog.
  g.hold = true;
  int first = zt::testing::plain_connect(PORT);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(eventually([&] { return g.entered == 2; }));
  // Whenever its handshake completes, the listener's next accept finds it
  // and fails until the limit is lifted again, after the log line.
  int second = zt::testing::plain_connect(PORT);
  ASSERT_GE(second, 0);
  std::string log;
  {
    zt::testing::stdout_pipe out;
    // Only descriptor 0, which is open, would be allowed: even one that the
    // first client frees cannot be had. (Not 0, which would make poll refuse
    // a single descriptor.)
    if (fcntl(0, F_GETFD) == -1) {
      ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
    }
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    g.hold = false;  // the listener's next accept fails
    log = out.wait_for("accepting again\n");
    setrlimit(RLIMIT_NOFILE, &saved);
  }
  // Both clients are served once descriptors are to be had again.
  std::string greeting = zt::testing::read_all(first);
  EXPECT_TRUE(is_greeting(greeting)) << greeting;
  greeting = zt::testing::read_all(second);
  EXPECT_TRUE(is_greeting(greeting)) << greeting;
  ::close(first);
  ::close(second);
  std::string expected = std::string("zlb::tcpip::tcp_server: greeter: accept failed: ") + std::strerror(EMFILE) +
                         " (" + std::to_string(EMFILE) + "), accepting again\n";
  EXPECT_EQ(log, expected);  // once, not once per retry
  EXPECT_EQ(g.served, 3);
}

}  // namespace
