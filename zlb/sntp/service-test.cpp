// The network time client against a server of the test's own on port 123 of
// a private loopback, on a simulated clock: the search, set and sleep with
// their waits, the clock's setting from the offset or the transmit time,
// forged replies, and the one-shot query.
#include "zlb/sntp/service.h"

#include "platform/clock.h"
#include "platform/host-record.h"
#include "platform/testing/temp-root.h"
#include "zlb/tcpip/testing/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace zs = zlb::sntp;
namespace zp = zt::platform;

namespace {

// A datagram of the server and the port it is sent from (0: port 123).
struct datagram {
  std::vector<unsigned char> bytes;
  bool from_other_port = false;
};

using responder = std::function<std::vector<datagram>(const zs::ntp_packet_small& request)>;

int bound_udp(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  return fd;
}

// The NTP server on 127.0.0.1:123, answering each request as told.
class fake_server {
 public:
  explicit fake_server(responder r) : respond_(std::move(r)), fd_(bound_udp(123)), other_fd_(bound_udp(0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~fake_server() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_fd_);
  }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      zs::ntp_packet_small request;
      if (n != zs::PACKET_SIZE || !zs::decode(buf, static_cast<int>(n), request)) continue;
      // Counted before the answer, which the client may act on at once.
      ++requests_;
      for (const datagram& d : respond_(request))
        ::sendto(d.from_other_port ? other_fd_ : fd_, d.bytes.data(), d.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  responder respond_;
  int fd_, other_fd_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

zs::timestamp after(zs::timestamp t, double seconds) {
  std::int64_t fixed = static_cast<std::int64_t>((static_cast<std::uint64_t>(t.seconds) << 32) | t.fraction);
  fixed += static_cast<std::int64_t>(seconds * 4294967296.0);
  return zs::timestamp{static_cast<std::uint32_t>(static_cast<std::uint64_t>(fixed) >> 32),
                       static_cast<std::uint32_t>(fixed)};
}

// A reply to the request: the server's clock `offset` seconds from the
// client's at receipt and `offset + held` at sending.
std::vector<unsigned char> reply_bytes(const zs::ntp_packet_small& request, double offset, double held = 0,
                                       unsigned char stratum = 2) {
  zs::ntp_packet_small r;
  r.li_vn_mode = 0x1c;
  r.stratum = stratum;
  r.originate = request.transmit;
  r.receive = after(request.transmit, offset);
  r.transmit = after(request.transmit, offset + held);
  std::vector<unsigned char> out(zs::PACKET_SIZE);
  zs::encode(r, out.data());
  return out;
}

// The client as the daemon derives it: every clock report kept.
class client : public zs::service {
 public:
  ~client() override { shutdown(); }
  void set_external_clock(long seconds) override {
    std::lock_guard<std::mutex> g(lock_);
    reports_.push_back(seconds);
  }
  std::vector<long> reports() {
    std::lock_guard<std::mutex> g(lock_);
    return reports_;
  }

 private:
  std::mutex lock_;
  std::vector<long> reports_;
};

class SntpService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zlb::tcpip::testing::private_loopback());
    zp::use_clock(&clock_);
    // 2023-11-14 22:13:20.25 local wall time.
    clock_.set_wall({1700000000, 250000000});
  }
  void TearDown() override { zp::use_clock(nullptr); }

  // The length of the client's next timed wait, once it is in it.
  unsigned long next_wait(client& c) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      unsigned long seconds, begun;
      c.wait_status(seconds, begun);
      if (seconds != 0 && begun > seen_) {
        seen_ = begun;
        return seconds;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the client began no further wait";
        return 0;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  // Lets the wait it is in run out.
  void run_out(unsigned long seconds) { clock_.advance(std::chrono::seconds(seconds)); }

  std::vector<std::string> clock_records() {
    std::vector<std::string> out;
    std::string all = root_.read(zp::HOST_RECORD_PATH);
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\n', at);
      std::string line = all.substr(at, end - at);
      if (line.rfind("settimeofday ", 0) == 0) out.push_back(line);
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }

  zp::testing::temp_root root_;
  zp::simulated_clock clock_{true};
  unsigned long seen_ = 0;
};

}  // namespace

TEST_F(SntpService, ASilentSearchBacksOffFrom30sDoublingUpToTheInterval) {
  client c;
  // A server text that gives no usable address: each attempt waits 15 s.
  ASSERT_TRUE(c.add_ntp_server("0.0.0.0"));
  c.start(100, false, false, true);
  for (unsigned long expected : {15, 15, 15, 30, 15, 15, 15, 60, 15, 15, 15, 100, 15, 15, 15, 100}) {
    ASSERT_EQ(next_wait(c), expected);
    run_out(expected);
  }
  ASSERT_EQ(next_wait(c), 15u);
  EXPECT_TRUE(c.stop());
  EXPECT_FALSE(c.running());
  EXPECT_FALSE(c.stop());  // not running
  // Started again at once: from the search, the back-off forgotten.
  c.start(100, false, false, true);
  for (unsigned long expected : {15, 15, 15, 30}) {
    ASSERT_EQ(next_wait(c), expected);
    run_out(expected);
  }
  EXPECT_TRUE(c.reports().empty());
}

TEST_F(SntpService, TheClockIsSetFromTheOffsetOrFromTheServersTransmitTime) {
  struct set_case {
    const char* what;
    double offset, held;
    bool strict;
    long expected;             // the local second set; 0: none
    unsigned long next_wait;   // after the setting (or the refusal)
  } cases[] = {
      // theta = ((2 - 0) + (5 - 0)) / 2 = 3.5 s: not the transmit time's 5.
      {"3.5 s off, from the offset", 2, 3, false, 1700000003, 1000},
      {"10 minutes off, from the transmit time", 600, 0, false, 1700000600, 1000},
      {"10 minutes off, strict: no setting", 600, 0, true, 0, 30},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    clock_.set_wall({1700000000, 250000000});
    std::string before = root_.read(zp::HOST_RECORD_PATH);
    fake_server server([&](const zs::ntp_packet_small& request) {
      return std::vector<datagram>{{reply_bytes(request, k.offset, k.held)}};
    });
    client c;
    c.add_ntp_server("127.0.0.1");
    c.set_timezone(60);
    seen_ = 0;
    c.start(86400, false, k.strict, true);
    EXPECT_EQ(next_wait(c), k.next_wait);
    // One request to find the server, one to set the clock.
    EXPECT_EQ(server.requests(), 2);
    if (k.expected != 0) {
      EXPECT_EQ(c.reports(), std::vector<long>{k.expected});
      EXPECT_EQ(clock_.wall().tv_sec, k.expected);
      EXPECT_EQ(root_.read(zp::HOST_RECORD_PATH), before + "settimeofday " + std::to_string(k.expected) +
                                                        ".000000\n");
    } else {
      EXPECT_TRUE(c.reports().empty());
      EXPECT_EQ(root_.read(zp::HOST_RECORD_PATH), before);
    }
  }
}

TEST_F(SntpService, AnIntervalOf86400sIsSleptAs86WaitsOf1000sAndOneOf400s) {
  fake_server server([](const zs::ntp_packet_small& request) {
    return std::vector<datagram>{{reply_bytes(request, 0.5)}};
  });
  client c;
  c.add_ntp_server("127.0.0.1");
  c.start(86400, false, false, true);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 86; ++i) {
      ASSERT_EQ(next_wait(c), 1000u) << "round " << round << ", wait " << i;
      run_out(1000);
    }
    ASSERT_EQ(next_wait(c), 400u);
    // Not a request before the sleep is over.
    EXPECT_EQ(server.requests(), 2 + round);
    run_out(400);
  }
  ASSERT_EQ(next_wait(c), 1000u);
  EXPECT_EQ(server.requests(), 4);
  EXPECT_EQ(c.reports().size(), 3u);
}

TEST_F(SntpService, ForgedRepliesChangeNothing) {
  // The server's genuine answer puts the clock 10 minutes on; each forgery
  // would put it a year on.
  constexpr double YEAR = 365 * 86400.0;
  struct forgery_case {
    const char* what;
    std::function<std::vector<unsigned char>(const zs::ntp_packet_small&)> forge;
    bool from_other_port;
  } cases[] = {
      {"an answer from another port", [&](const zs::ntp_packet_small& q) { return reply_bytes(q, YEAR); }, true},
      {"an answer to another request",
       [&](const zs::ntp_packet_small& q) {
         zs::ntp_packet_small other = q;
         other.transmit = after(q.transmit, -1);
         return reply_bytes(other, YEAR + 1);
       },
       false},
      {"a short answer",
       [&](const zs::ntp_packet_small& q) {
         auto b = reply_bytes(q, YEAR);
         b.pop_back();
         return b;
       },
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    clock_.set_wall({1700000000, 250000000});
    // The first request finds the server; the forgery comes first in the
    // answer to the second, which would set the clock.
    int answered = 0;
    fake_server server([&](const zs::ntp_packet_small& request) {
      if (answered++ != 1) return std::vector<datagram>{{reply_bytes(request, 600)}};
      return std::vector<datagram>{{k.forge(request), k.from_other_port}, {reply_bytes(request, 600)}};
    });
    client c;
    c.add_ntp_server("127.0.0.1");
    seen_ = 0;
    c.start(86400, false, false, true);
    EXPECT_EQ(next_wait(c), 1000u);
    EXPECT_EQ(c.reports(), std::vector<long>{1700000600});
    EXPECT_EQ(clock_.wall().tv_sec, 1700000600);
  }
  // Only forgeries: three attempts, then the search backs off.
  fake_server server([&](const zs::ntp_packet_small& request) {
    return std::vector<datagram>{{cases[1].forge(request)}};
  });
  client c;
  c.add_ntp_server("127.0.0.1");
  seen_ = 0;
  c.start(86400, false, false, true);
  EXPECT_EQ(next_wait(c), 30u);
  EXPECT_EQ(server.requests(), 3);
  EXPECT_TRUE(c.reports().empty());
}

TEST_F(SntpService, TenServersAtMost) {
  client c;
  for (int i = 0; i < zs::service::MAX_SERVERS; ++i) EXPECT_TRUE(c.add_ntp_server("127.0.0.1"));
  EXPECT_FALSE(c.add_ntp_server("127.0.0.1"));
  c.clear_ntp_servers();
  zlb::tcpip::address none, zero("0.0.0.0"), good("127.0.0.1");
  EXPECT_FALSE(c.add_ntp_server(none));
  EXPECT_FALSE(c.add_ntp_server(zero));
  EXPECT_TRUE(c.add_ntp_server(good));
}

TEST_F(SntpService, TheOneShotQueryChecksStrictlyAndSetsFromTheTransmitTime) {
  client c;
  EXPECT_FALSE(c.ntpdate());  // no servers
  std::atomic<unsigned char> stratum{0};
  fake_server server([&](const zs::ntp_packet_small& request) {
    return std::vector<datagram>{{reply_bytes(request, 1.5, 0, stratum.load())}};
  });
  c.add_ntp_server("127.0.0.1");
  EXPECT_FALSE(c.ntpdate());  // stratum 0 fails the strict check
  EXPECT_TRUE(c.reports().empty());
  stratum = 3;
  EXPECT_TRUE(c.ntpdate());
  EXPECT_EQ(c.reports(), std::vector<long>{1700000001});
  EXPECT_EQ(clock_records(), std::vector<std::string>{"settimeofday 1700000001.000000"});
}
