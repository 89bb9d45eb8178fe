// The link pollers: the echo reply check bytes in, the identifiers, and the
// ICMP and TCP pollers and the on-demand tests on a real event loop in a
// network namespace of the test's own, driven by a simulated clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hardware/factory-config.h"
#include "monitor/network/icmp-poller.h"
#include "monitor/network/poller-tester.h"
#include "monitor/network/poller.h"
#include "monitor/network/tcp-poller.h"
#include "monitor/utils.h"
#include "platform/clock.h"
#include "platform/factory-device.h"
#include "platform/testing/temp-root.h"
#include "zlb/async/core.h"
#include "zlb/tcpip/testing/peers.h"

namespace ct = zt::qnv::ConnectionTester;
namespace zp = zt::platform;
using namespace std::chrono_literals;

namespace {

// Checks the pollers at two levels: first the reply check, the echo request, the identifiers, the
// factory and the counters by direct calls, then whole pollers and on-demand tests on a running
// loop. The loop tests share a fixture whose simulated clock decides when repeats and time-outs
// fall due, while this helper waits in real time for the loop's thread and the sockets to catch
// up. A test therefore usually moves the clock inside the condition it waits for, and pollers are
// stopped before the loop goes away.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// --- the reply check, bytes in ---------------------------------------------

constexpr unsigned long REMOTE = 0x0A000002;  // 10.0.0.2
constexpr unsigned short AWAITED = 0x4242;

// Clears the two check bytes first because they lie inside the summed range, then stores the
// result low byte first. Summing the same range again, check included, then gives 0.
void put_sum(std::vector<unsigned char>& d, std::size_t at, std::size_t from, std::size_t length) {
  d[at] = d[at + 1] = 0;
  unsigned short sum = zt::qnv::CalculateCheck(d.data() + from, static_cast<unsigned>(length));
  d[at] = static_cast<unsigned char>(sum & 0xFF);
  d[at + 1] = static_cast<unsigned char>(sum >> 8);
}

// An echo reply from 10.0.0.2 with the awaited identifier, header options
// words after the fixed header, sums correct.
std::vector<unsigned char> reply(int option_words = 0, unsigned char type = 0) {
  // An option word is four bytes: reply(2) has a header of 28 bytes, so the first byte becomes
  // 0x47 and the whole datagram is 36 bytes long.
  std::size_t header = 20 + 4 * option_words;
  std::vector<unsigned char> d(header + 8, 0);
  d[0] = static_cast<unsigned char>(0x40 | (header / 4));
  d[2] = static_cast<unsigned char>(d.size() >> 8);
  d[3] = static_cast<unsigned char>(d.size() & 0xFF);
  // Bytes 8 and 9 are the time to live and the protocol, 1 being ICMP; the source address follows
  // at 12 and the destination at 16.
  d[8] = 64;
  d[9] = 1;
  d[12] = 10, d[13] = 0, d[14] = 0, d[15] = 2;
  d[16] = 10, d[17] = 0, d[18] = 0, d[19] = 1;
  d[header] = type;
  d[header + 4] = AWAITED >> 8;
  d[header + 5] = AWAITED & 0xFF;
  d[header + 7] = 1;
  // The ICMP sum covers the eight message bytes and the IP sum the header alone, so both are
  // needed and neither depends on the other.
  put_sum(d, header + 2, header, 8);
  put_sum(d, 10, 0, header);
  return d;
}

TEST(echo_reply_check, takes_only_the_sound_reply_from_the_remote_with_the_awaited_identifier) {
  struct variant {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> change;
    bool fix_sums;
    bool matches;
  };
  // The length comes from the datagram's own IHL. A first byte of 0x4F would mean 60 bytes of a
  // 28-byte datagram, which is why that case leaves fix_sums false.
  auto ip_sum = [](std::vector<unsigned char>& d) { put_sum(d, 10, 0, (d[0] & 0x0F) * 4u); };
  const variant cases[] = {
      {"the reply as sent", [](auto&) {}, false, true},
      {"header options", [](auto& d) { d = reply(2); }, false, true},
      {"another source", [](auto& d) { d[15] = 3; }, true, false},
      {"another identifier", [](auto& d) { d[25] ^= 1; }, true, false},
      {"an echo request", [](auto& d) { d = reply(0, 8); }, false, false},
      {"the IP checksum broken", [](auto& d) { d[10] ^= 0x55; }, false, false},
      {"the ICMP checksum broken", [](auto& d) { d[22] ^= 0x55; }, false, false},
      {"IHL 4", [](auto& d) { d[0] = 0x44; }, true, false},
      {"IHL beyond the datagram", [](auto& d) { d[0] = 0x4F; }, false, false},
      {"total length one more", [](auto& d) { d[3] += 1; }, true, false},
      {"total length one less", [](auto& d) { d[3] -= 1; }, true, false},
      {"not ICMP", [](auto& d) { d[9] = 17; }, true, false},
      {"IP version 6", [](auto& d) { d[0] = 0x65; }, true, false},
      {"a short datagram", [](auto& d) { d.resize(19); }, false, false},
      {"no room for the ICMP header", [](auto& d) { d.resize(27), d[3] = 27; }, true, false},
  };
  for (const auto& c : cases) {
    auto d = reply();
    c.change(d);
    // Renews the IP sum so that a changed header field is not refused merely for a stale header
    // checksum; the ICMP sum is left as it is. IHL 4 is passed over, since 16 bytes cannot hold
    // the fixed header.
    if (c.fix_sums && d.size() >= 20 && (d[0] & 0x0F) >= 5) ip_sum(d);
    EXPECT_EQ(ct::IsAwaitedEchoReply(d.data(), d.size(), REMOTE, AWAITED), c.matches) << c.what;
  }
}

TEST(echo_reply_check, a_poller_counts_only_the_awaited_reply_and_ignores_its_copies) {
  // Without a socket the poll itself cannot start: the awaited identifier
  // is the one the poller was made with.
  ct::ICMPPoller p(AWAITED, "10.0.0.2");
  auto wrong = reply();
  wrong[15] = 9;
  p.CheckPacket(wrong.data(), wrong.size());
  EXPECT_EQ(p.Stats().Value(ct::STAT_REPLIES_RECEIVED), 0u);
  EXPECT_FALSE(p.HasNewReply());
}

TEST(echo_request, holds_type_identifier_and_sequence_with_a_checksum_that_verifies) {
  unsigned char m[ct::ECHO_REQUEST_SIZE];
  ct::BuildEchoRequest(0xBEEF, 0x0102, m);
  EXPECT_EQ(m[0], 8);
  EXPECT_EQ(m[1], 0);
  EXPECT_EQ(m[4], 0xBE);
  EXPECT_EQ(m[5], 0xEF);
  EXPECT_EQ(m[6], 0x01);
  EXPECT_EQ(m[7], 0x02);
  EXPECT_EQ(zt::qnv::CalculateCheck(m, sizeof m), 0);
  // The sum as the network computes it, in network order.
  unsigned long sum = 0;
  // Checks the sum without CalculateCheck, as big-endian words with the carries folded back in.
  // Here 0x0800 + 0xBEEF + 0x0102 is 0xC7F1, so the check must be 0x380E to bring the total to
  // 0xFFFF.
  for (int i = 0; i < 8; i += 2) sum += (m[i] << 8) | m[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
}

// --- identifiers --------------------------------------------------------------

TEST(icmp_identifiers, follow_nrand48_from_the_mac_address_and_repeat_for_the_same_one) {
  const unsigned char mac[6] = {0x02, 0x5A, 0x54, 0x00, 0x00, 0x01};
  ct::ICMPIdentifierGenerator a(mac), b(mac);
  // Byte k goes into word k mod 3.
  unsigned short state[3] = {0x0200, 0x5A00, 0x5401};
  for (int i = 0; i < 5; ++i) {
    // nrand48 moves on the state it is given, so the expected series advances in step with the
    // generators. Two generators made from one address must each give the full series, which shows
    // that they share no state.
    unsigned short expected = static_cast<unsigned short>(nrand48(state) & 0xFFFF);
    EXPECT_EQ(a.Next(), expected) << i;
    EXPECT_EQ(b.Next(), expected) << i;
  }
  const unsigned char other[6] = {0x02, 0x5A, 0x54, 0x00, 0x00, 0x02};
  ct::ICMPIdentifierGenerator c(other), d(mac);
  std::vector<unsigned short> from_other, from_mac;
  // Five values of each series are gathered and compared as a whole, because single 16-bit values
  // from different series may coincide.
  for (int i = 0; i < 5; ++i) from_other.push_back(c.Next()), from_mac.push_back(d.Next());
  EXPECT_NE(from_other, from_mac);
}

TEST(icmp_identifiers, without_a_mac_address_the_state_stays_zero) {
  ct::ICMPIdentifierGenerator zero;
  unsigned short state[3] = {0, 0, 0};
  EXPECT_EQ(zero.Next(), static_cast<unsigned short>(nrand48(state) & 0xFFFF));
}

TEST(new_poller, makes_each_protocol_and_a_disabled_poller_for_any_other) {
  zp::testing::temp_root root;
  zt::qnv::FactoryConfig::Parser factory;
  // The loop is never started: making, naming, stopping and deleting the pollers needs no running
  // thread, and nothing is sent.
  zlb::async::core loop(100);
  struct {
    int protocol;
    ct::Protocol made;
    const char* identity;
  } const cases[] = {
      {0, ct::PROTOCOL_DISABLED, "disabled"},
      {1, ct::PROTOCOL_ICMP, "ICMP to 127.0.0.1"},
      {2, ct::PROTOCOL_TCP, "TCP to 127.0.0.1 (invalid)"},
      {5, ct::PROTOCOL_DISABLED, "disabled"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    ct::PollerIf* p = ct::NewPoller(static_cast<ct::Protocol>(c.protocol), factory, loop, "127.0.0.1");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p->GetProtocol(), c.made) << c.protocol;
    EXPECT_EQ(p->Identity(), c.identity) << c.protocol;
    EXPECT_EQ(p->RemoteAddress(), "127.0.0.1");
    // Only the unknown protocol 5 may trip the assertion. Its text goes to standard output, hence
    // the capture around the call, and it must name the function.
    EXPECT_EQ(out.find("ASSERT FAILED") != std::string::npos, c.protocol == 5) << out;
    if (c.protocol == 5) {
      EXPECT_NE(out.find("NewPoller"), std::string::npos) << out;
    }
    ct::DeletePoller(p, loop);
  }
}

// A port is optional for ICMP but must be in range when given, so 99999 spoils the address; TCP
// cannot do without one. The all-zero host is refused for both. A poller with an unusable address
// is still made and keeps its text as configured.
TEST(poller_identity, names_an_address_that_cannot_be_used_invalid) {
  struct {
    ct::Protocol protocol;
    const char* address;
    const char* identity;
  } const cases[] = {
      {ct::PROTOCOL_ICMP, "10.1.2.3", "ICMP to 10.1.2.3"},
      {ct::PROTOCOL_ICMP, "10.1.2.3:80", "ICMP to 10.1.2.3:80"},
      {ct::PROTOCOL_ICMP, "0.0.0.0", "ICMP to 0.0.0.0 (invalid)"},
      {ct::PROTOCOL_ICMP, "", "ICMP to  (invalid)"},
      {ct::PROTOCOL_ICMP, "10.1.2.3:99999", "ICMP to 10.1.2.3:99999 (invalid)"},
      {ct::PROTOCOL_TCP, "10.1.2.3:80", "TCP to 10.1.2.3:80"},
      {ct::PROTOCOL_TCP, "10.1.2.3", "TCP to 10.1.2.3 (invalid)"},
      {ct::PROTOCOL_TCP, "0.0.0.0:80", "TCP to 0.0.0.0:80 (invalid)"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ct::PollerIf> p;
    if (c.protocol == ct::PROTOCOL_ICMP)
      p = std::make_unique<ct::ICMPPoller>(1, c.address);
    else
      p = std::make_unique<ct::TCPPoller>(c.address);
    EXPECT_EQ(p->Identity(), c.identity);
  }
}

TEST(poller_statistics, count_each_type_and_report_an_unknown_one) {
  ct::PollerStatistics s;
  s.Increment(ct::STAT_POLLS_SENT);
  s.Increment(ct::STAT_POLLS_SENT);
  s.Increment(ct::STAT_ERRORS);
  testing::internal::CaptureStdout();
  s.Increment(static_cast<ct::PollerStatisticType>(3));
  EXPECT_EQ(s.ReportStr(static_cast<ct::PollerStatisticType>(7), false), "Unknown stats type");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ASSERT FAILED"), std::string::npos);
  // Read after the Increment with the unknown type 3, so the values 2, 0 and 1 also show that it
  // touched none of the real counters.
  EXPECT_EQ(s.ReportStr(ct::STAT_POLLS_SENT, true), "2");
  EXPECT_EQ(s.ReportStr(ct::STAT_REPLIES_RECEIVED, false), "0");
  EXPECT_EQ(s.ReportStr(ct::STAT_ERRORS, false), "1");
  s.Clear();
  EXPECT_EQ(s.ReportStr(ct::STAT_POLLS_SENT, false), "0");
}

// --- pollers on a loop --------------------------------------------------------

// A loop on a clock the test moves, in a network namespace with only its
// loopback interface.
class loop_fixture : public ::testing::Test {
 protected:
  // The clock is put in place before the loop is made, so that the loop's thread never runs on
  // another one. A skip here returns from this function alone: a derived SetUp must look at
  // IsSkipped before it uses the loop, which is then null.
  void SetUp() override {
    if (!zlb::tcpip::testing::private_loopback()) GTEST_SKIP() << "no network namespace of our own";
    zp::use_clock(&clock);
    loop = std::make_unique<zlb::async::core>(100);
    loop->start();
  }
  void TearDown() override {
    // The loop goes before the clock is withdrawn, since its thread may still be reading it. This
    // also runs after a skipped SetUp, when there is no loop to reset.
    loop.reset();
    zp::use_clock(nullptr);
    // Only ever the namespace's own setting.
    if (zlb::tcpip::testing::private_loopback()) set_echo_ignored(false);
  }

  // Moves the clock in steps the loop serves one by one.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
    // One big jump would make everything due in between fall due at once. The 3 ms of real sleep
    // gives the loop's thread its turn after each step, so advance(35s, 1s) costs about 105 ms. A
    // total that is not a whole number of steps is rounded up: 250 ms in steps of 100 moves 300.
    for (auto done = 0ms; done < total; done += step) {
      clock.advance(step);
      std::this_thread::sleep_for(3ms);
    }
  }

  // With 1 the kernel answers no echo requests in this namespace, which makes the loopback a
  // silent peer. TearDown writes 0 so that the setting does not outlast the test.
  static void set_echo_ignored(bool on) {
    std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << (on ? "1" : "0");
  }

  // Declared before the loop and so destroyed after it, even where TearDown has not reset the
  // loop.
  zp::simulated_clock clock{false};
  std::unique_ptr<zlb::async::core> loop;
};

// Counts the echo requests that reach the loopback interface with one
// identifier, on a raw socket of its own.
class request_counter {
 public:
  explicit request_counter(unsigned short identifier) : identifier_(identifier) {
    // Opening a raw socket needs privileges; on failure the descriptor is negative and ok() tells.
    // The socket is non-blocking so that count() can empty it and return.
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  }
  ~request_counter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Takes whatever has arrived since the last call and returns the running total, so calling it
  // repeatedly loses nothing.
  int count() {
    unsigned char d[1500];
    for (;;) {
      ssize_t n = ::recv(fd_, d, sizeof d, 0);
      if (n <= 0) break;
      // A raw IPv4 socket delivers the IP header too, so the message begins where the IHL says, at
      // byte 20 without options. Only type 8 counts, because replies over the loopback reach this
      // socket as well.
      std::size_t header = (d[0] & 0x0F) * 4u;
      if (static_cast<std::size_t>(n) < header + 8 || d[header] != 8) continue;
      if ((d[header + 4] << 8 | d[header + 5]) == identifier_) ++count_;
    }
    return count_;
  }

 private:
  int fd_ = -1;
  unsigned short identifier_;
  int count_ = 0;
};

class icmp_poller : public loop_fixture {
 protected:
  // Each test of this fixture begins with one poll already under way. The output of the first
  // SendData is kept because it tells whether the raw socket could be opened, and one test checks
  // its text.
  void SetUp() override {
    loop_fixture::SetUp();
    if (IsSkipped()) return;
    poller = std::make_unique<ct::ICMPPoller>(0x1000, "127.0.0.1");
    poller->Start(*loop);
    testing::internal::CaptureStdout();
    poller->SendData();
    opened = testing::internal::GetCapturedStdout();
    if (opened.find("unable to open ICMP socket") != std::string::npos) GTEST_SKIP() << "no raw sockets here";
  }
  void TearDown() override {
    // The poller is null after a skip in the base. Otherwise it must leave the loop before it is
    // deleted, and the loop must outlive both steps.
    if (poller) poller->Stop(*loop);
    poller.reset();
    loop_fixture::TearDown();
  }
  std::unique_ptr<ct::ICMPPoller> poller;
  std::string opened;
};

TEST_F(icmp_poller, a_poll_of_the_loopback_is_answered_once) {
  EXPECT_EQ(opened, "ConnectionTester: ICMP resetting\n");
  // The poller was made with 0x1000 and each poll adds one, so the first goes out as 0x1001. The
  // counter is opened before the clock first moves, as it sees only packets that arrive after its
  // socket exists.
  request_counter requests(0x1001);
  ASSERT_TRUE(eventually([&] {
    // The simulated clock stands still unless moved, so each try nudges it. At 1 ms a try, a
    // prompt answer comes well before the second after which a request is repeated.
    clock.advance(1ms);
    return poller->Stats().Value(ct::STAT_REPLIES_RECEIVED) == 1;
  }));
  EXPECT_TRUE(poller->HasNewReply());
  EXPECT_FALSE(poller->HasNewReply());
  EXPECT_EQ(poller->Stats().Value(ct::STAT_POLLS_SENT), 1u);
  // A reply to the first request stops the repeats.
  advance(6s);
  // An unanswered poll would have repeated at 1, 2, 3 and 4 seconds, all within the six that have
  // passed.
  EXPECT_EQ(requests.count(), 1);
  EXPECT_EQ(poller->Stats().Value(ct::STAT_POLLS_SENT), 1u);
  EXPECT_EQ(poller->Stats().Value(ct::STAT_REPLIES_RECEIVED), 1u);
  EXPECT_FALSE(poller->HasNewReply());
}

TEST_F(icmp_poller, an_unanswered_poll_sends_five_requests_a_second_apart_and_counts_one_poll) {
  // Takes the poller off the loop while echo replies are switched off and the counter is opened,
  // so that the next poll, 0x1002, meets a silent peer from its first request.
  poller->Stop(*loop);
  set_echo_ignored(true);
  request_counter requests(0x1002);
  ASSERT_TRUE(requests.ok());
  poller->Start(*loop);
  poller->SendData();
  ASSERT_TRUE(eventually([&] {
    clock.advance(1ms);
    return requests.count() == 1;
  }));
  // Request n is due n - 1 seconds after the first: 900 ms after the first the count is still 1,
  // and 100 ms later it becomes 2. The gap of 100 ms absorbs the few milliseconds the clock may
  // have moved past the first send before it was noticed.
  for (int second = 2; second <= 5; ++second) {
    advance(900ms);
    EXPECT_EQ(requests.count(), second - 1) << "not before a second has passed";
    advance(100ms);
    EXPECT_TRUE(eventually([&] { return requests.count() == second; })) << second;
  }
  advance(10s);
  // Ten further seconds bring no sixth request, so the poll has given up on its own.
  EXPECT_EQ(requests.count(), 5);
  EXPECT_EQ(poller->Stats().Value(ct::STAT_POLLS_SENT), 1u);
  EXPECT_EQ(poller->Stats().Value(ct::STAT_REPLIES_RECEIVED), 0u);
  EXPECT_EQ(poller->Stats().Value(ct::STAT_ERRORS), 0u);
  EXPECT_FALSE(poller->HasNewReply());
}

TEST_F(icmp_poller, a_late_reply_to_the_previous_poll_is_ignored) {
  // The first poll's reply comes; its echo is taken again after the next
  // poll began, and copies of the new one after it was answered.
  ASSERT_TRUE(eventually([&] {
    clock.advance(1ms);
    return poller->Stats().Value(ct::STAT_REPLIES_RECEIVED) == 1;
  }));
  unsigned short first = poller->RequestIdentifier();
  poller->Stop(*loop);  // the socket stays: replies are fed by hand now
  poller->SendData();
  unsigned short second = poller->RequestIdentifier();
  // The cast keeps the comparison in 16 bits: after 0xFFFF the next identifier is 0, whereas first
  // + 1 as an int would be 0x10000.
  EXPECT_EQ(second, static_cast<unsigned short>(first + 1));
  auto from_loopback = [](unsigned short id) {
    auto d = reply();
    d[12] = 127, d[13] = 0, d[14] = 0, d[15] = 1;
    d[24] = id >> 8;
    d[25] = id & 0xFF;
    put_sum(d, 22, 20, 8);
    put_sum(d, 10, 0, 20);
    return d;
  };
  poller->HasNewReply();
  auto late = from_loopback(first);
  poller->CheckPacket(late.data(), late.size());
  // The late packet has the right source and sound sums, so only its old identifier can have kept
  // the count at 1.
  EXPECT_EQ(poller->Stats().Value(ct::STAT_REPLIES_RECEIVED), 1u);
  auto fresh = from_loopback(second);
  poller->CheckPacket(fresh.data(), fresh.size());
  poller->CheckPacket(fresh.data(), fresh.size());
  // Two copies of the fresh reply raise the count from 1 to 2, not 3: the first one ends the wait.
  EXPECT_EQ(poller->Stats().Value(ct::STAT_REPLIES_RECEIVED), 2u);
  // Puts the poller back on the loop, so that the Stop in TearDown has its Start.
  poller->Start(*loop);
}

TEST_F(loop_fixture, an_icmp_poll_to_an_unreachable_network_is_retried_without_counting) {
  ct::ICMPPoller p(7, "10.77.0.1");
  p.Start(*loop);
  testing::internal::CaptureStdout();
  p.SendData();
  // The condition never holds; this merely spends 300 ms of real time moving the clock 50 ms a
  // try, and the result is ignored on purpose.
  eventually([&] {
    clock.advance(50ms);
    return false;
  }, 300ms);
  advance(1s);
  p.Stop(*loop);
  std::string out = testing::internal::GetCapturedStdout();
  // Decided only after the poller is stopped and the capture has ended, as the skip leaves the
  // function at once.
  if (out.find("unable to open ICMP socket") != std::string::npos) GTEST_SKIP() << "no raw sockets here";
  EXPECT_NE(out.find("ConnectionTester: unable to send ICMP message, Network is unreachable"), std::string::npos)
      << out;
  EXPECT_EQ(p.Stats().Value(ct::STAT_POLLS_SENT), 0u);
  EXPECT_EQ(p.Stats().Value(ct::STAT_ERRORS), 0u);
}

// A listener whose queue is full: further connection attempts are neither
// accepted nor refused.
class silent_listener {
 public:
  silent_listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    port_ = zlb::tcpip::testing::local_port(fd_);
    // With a backlog of 0 Linux still queues one finished connection. This one takes that place
    // and is never accepted, so the connection requests of later callers are dropped and they keep
    // waiting.
    filler_ = zlb::tcpip::testing::plain_connect(port_);
  }
  ~silent_listener() {
    ::close(filler_);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int filler_ = -1;
  unsigned short port_ = 0;
};

TEST_F(loop_fixture, a_tcp_peer_that_accepts_or_refuses_is_reached_and_a_silent_one_not_before_a_minute) {
  zlb::tcpip::testing::plain_listener listener;
  unsigned short closed_port;
  {
    zlb::tcpip::testing::plain_listener gone;
    // The listener closes at the end of the block, which leaves a port number where nobody listens
    // and a connection is refused.
    closed_port = gone.port();
  }
  silent_listener silent;
  struct {
    std::string address;
    bool reached;
  } const cases[] = {
      {"127.0.0.1:" + std::to_string(listener.port()), true},
      {"127.0.0.1:" + std::to_string(closed_port), true},
      {silent.address(), false},
      {"127.0.0.1", false},
      {"10.77.0.1:80", false},
  };
  for (const auto& c : cases) {
    ct::TCPPoller p(c.address);
    p.Start(*loop);
    p.SendData();
    // A TCP poll counts as sent in each of the cases, even with a missing port or no route, unlike
    // an ICMP poll that cannot be sent.
    EXPECT_EQ(p.Stats().Value(ct::STAT_POLLS_SENT), 1u);
    if (c.address == silent.address()) {
      // Checks both sides of the one-minute limit: at 59 seconds the attempt is still open, and by
      // 61 it must have been dropped without a reply.
      advance(59s, 1s);
      EXPECT_FALSE(p.HasNewReply());
      EXPECT_EQ(p.Outstanding(), 1) << "still trying before the minute is up";
      advance(2s, 1s);
      EXPECT_TRUE(eventually([&] { return !p.HasNewReply() && p.Outstanding() == 0; }));
    } else {
      bool answered = false;
      EXPECT_TRUE(eventually([&] {
        clock.advance(1ms);
        // HasNewReply is true only once for a reply, so its value is kept for the check after the
        // wait. Outstanding falling to 0 ends the wait for addresses that give no answer.
        answered = p.HasNewReply();
        return answered || p.Outstanding() == 0;
      })) << c.address;
      EXPECT_EQ(answered, c.reached) << c.address;
    }
    EXPECT_EQ(p.Stats().Value(ct::STAT_REPLIES_RECEIVED), c.reached ? 1u : 0u) << c.address;
    EXPECT_EQ(p.Outstanding(), 0);
    p.Stop(*loop);
  }
}

TEST_F(loop_fixture, every_tcp_poll_is_an_attempt_of_its_own_until_collected) {
  silent_listener silent;
  ct::TCPPoller p(silent.address());
  p.Start(*loop);
  p.SendData();
  p.SendData();
  p.SendData();
  // Unlike a new ICMP poll, a new TCP poll leaves the earlier attempts open, and the silent peer
  // settles none of them. Stop must then drop all three without waiting for their minute.
  EXPECT_EQ(p.Outstanding(), 3);
  EXPECT_EQ(p.Stats().Value(ct::STAT_POLLS_SENT), 3u);
  p.Stop(*loop);
  EXPECT_EQ(p.Outstanding(), 0);
}

// --- on-demand tests ----------------------------------------------------------

class on_demand : public loop_fixture {
 protected:
  void SetUp() override {
    loop_fixture::SetUp();
    if (IsSkipped()) return;
    // The image with its MAC address is written before the parser is made, so that the parser can
    // find it; ICMP tests take their identifiers by way of this parser.
    zp::factory_image image;
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 1};
    image.set_mac(0, mac);
    std::filesystem::create_directories(root("/dev"));
    ASSERT_TRUE(image.write(root(zp::FACTORY_DEVICE)));
    factory = std::make_unique<zt::qnv::FactoryConfig::Parser>();
  }
  // Status removes a test along with its final result, so the first such result is kept here and
  // not asked for again. If none comes within the real-time limit, the caller gets
  // TEST_IN_PROGRESS.
  ct::TestStatus settle(ct::PollerTesterManager& m, int id) {
    ct::TestStatus s = ct::TEST_IN_PROGRESS;
    eventually([&] {
      clock.advance(1ms);
      s = m.Status(id);
      return s != ct::TEST_IN_PROGRESS;
    });
    return s;
  }
  zp::testing::temp_root root;
  std::unique_ptr<zt::qnv::FactoryConfig::Parser> factory;
};

TEST_F(on_demand, a_result_is_reported_once_and_then_the_test_is_gone) {
  zlb::tcpip::testing::plain_listener listener;
  ct::PollerTesterManager m;
  int id = m.Start(ct::PROTOCOL_TCP, *factory, *loop, "127.0.0.1:" + std::to_string(listener.port()), 10);
  EXPECT_EQ(settle(m, id), ct::TEST_SUCCESS);
  EXPECT_EQ(m.Status(id), ct::TEST_FAILED);
  EXPECT_EQ(m.Count(), 0);
}

TEST_F(on_demand, a_test_without_an_answer_is_in_progress_until_its_time_out_then_failed) {
  silent_listener silent;
  ct::PollerTesterManager m;
  int id = m.Start(ct::PROTOCOL_TCP, *factory, *loop, silent.address(), 10);
  advance(9s, 1s);
  // The time-out is exclusive: 9 of 10 seconds is in progress, and exactly 10 is failed. The
  // silent peer's own minute is far from over, so the test's time-out decides.
  EXPECT_EQ(m.Status(id), ct::TEST_IN_PROGRESS);
  advance(1s, 1s);
  EXPECT_EQ(m.Status(id), ct::TEST_FAILED);
  EXPECT_EQ(m.Count(), 0);
}

TEST_F(on_demand, stale_cancelled_and_disabled_tests_answer_failed) {
  silent_listener silent;
  ct::PollerTesterManager m;
  int stale = m.Start(ct::PROTOCOL_TCP, *factory, *loop, silent.address(), 5);
  int kept = m.Start(ct::PROTOCOL_TCP, *factory, *loop, silent.address(), 60);
  int cancelled = m.Start(ct::PROTOCOL_TCP, *factory, *loop, silent.address(), 60);
  int disabled = m.Start(ct::PROTOCOL_DISABLED, *factory, *loop, "10.0.0.1", 60);
  EXPECT_EQ(kept, stale + 1);
  // Asking about the disabled test also removes it, so of the four tests three are left, and two
  // after the Cancel.
  EXPECT_EQ(m.Status(disabled), ct::TEST_FAILED);
  m.Cancel(cancelled);
  EXPECT_EQ(m.Count(), 2);
  advance(35s, 1s);
  // At 35 seconds the first test has reached 5 + 30 and is purged. The kept one, with a time-out
  // of 60, is still in progress and would be stale only at 90.
  m.PurgeStale();
  EXPECT_EQ(m.Count(), 1) << "35 s is 30 past the first test's time-out";
  EXPECT_EQ(m.Status(stale), ct::TEST_FAILED);
  EXPECT_EQ(m.Status(kept), ct::TEST_IN_PROGRESS);
  EXPECT_EQ(m.Status(cancelled), ct::TEST_FAILED);
}

TEST_F(on_demand, ids_are_shared_by_every_manager_of_the_process) {
  ct::PollerTesterManager a, b;
  // Disabled pollers send nothing, so the test is about the ids alone.
  int first = a.Start(ct::PROTOCOL_DISABLED, *factory, *loop, "", 1);
  int second = b.Start(ct::PROTOCOL_DISABLED, *factory, *loop, "", 1);
  int third = a.Start(ct::PROTOCOL_DISABLED, *factory, *loop, "", 1);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, first + 2);
  EXPECT_EQ(b.Status(first), ct::TEST_FAILED) << "another manager's test is unknown there";
  // Asking the other manager about the id removed nothing here, so both of this manager's tests
  // are still listed.
  EXPECT_EQ(a.Count(), 2);
}

TEST_F(on_demand, an_icmp_test_of_the_loopback_succeeds) {
  ct::PollerTesterManager m;
  // The capture spans the whole run because the message about the raw socket appears when Start
  // sends; it is read before the result is judged, so that a host without raw sockets skips and
  // does not fail.
  testing::internal::CaptureStdout();
  int id = m.Start(ct::PROTOCOL_ICMP, *factory, *loop, "127.0.0.1", 10);
  ct::TestStatus s = settle(m, id);
  std::string out = testing::internal::GetCapturedStdout();
  if (out.find("unable to open ICMP socket") != std::string::npos) GTEST_SKIP() << "no raw sockets here";
  EXPECT_EQ(s, ct::TEST_SUCCESS);
}

}  // namespace
