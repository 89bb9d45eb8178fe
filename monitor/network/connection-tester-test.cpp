// The link tester on a simulated clock, one step a second as its owners call
// it: the corrected settings, the fixed-interval cycle rotating over its
// pollers, establishment polling, the idle modes on a real veth's received
// bytes (in a network namespace of the test's own), the poller elements, and
// on-demand tests. Pollers are fakes that answer when told.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/network/connection-tester.h"
#include "monitor/network/interface-data.h"
#include "monitor/service-test-support.h"
#include "zlb/os/time.h"
#include "zlb/tcpip/testing/peers.h"

namespace ct = zt::qnv::ConnectionTester;
namespace zp = zt::platform;
using namespace std::chrono_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// What the fakes of one test did; it outlives the tester that owns them.
struct fake_record {
  // The live fakes by address, and every poll as (seconds since the
  // start, address).
  std::map<std::string, class fake_poller*> fakes;
  // Compared whole with the expected lists, so the order of the polls, their exact seconds and the
  // absence of extra ones all matter.
  std::vector<std::pair<unsigned long, std::string>> polls;
  // The uptime taken as second 0. Fakes subtract it when they note a poll, so it has to be set
  // before the tester can send; a test may also move it in mid-run to count from a later moment.
  unsigned long origin = 0;
};

// Answers when the test says so; every poll is noted with its time.
class fake_poller : public ct::PollerIf {
 public:
  // Enters itself under its address, which is how a test reaches the fake to set its reply. Of two
  // live fakes with the same address, the later one holds the entry.
  fake_poller(ct::Protocol p, const std::string& address, fake_record& record)
      : protocol_(p), address_(address), record_(record) {
    record_.fakes[address_] = this;
  }
  // Leaves the map only if the entry is still its own; a newer fake with the same address may have
  // taken it over, and erasing that would lose a live poller.
  ~fake_poller() override {
    auto it = record_.fakes.find(address_);
    if (it != record_.fakes.end() && it->second == this) record_.fakes.erase(it);
  }
  void Start(zlb::async::core&) override {}
  void Stop(zlb::async::core&) override {}
  // Sends nothing. It counts the poll and notes its second, so silence is the default and a reply
  // exists only when a test sets the flag.
  void SendData() override {
    stats_.Increment(ct::STAT_POLLS_SENT);
    record_.polls.emplace_back(zlb::os::uptime() - record_.origin, address_);
  }
  // Reading consumes the reply: one setting of the flag is one answer, seen by one step. The
  // tester also reads and drops it in Start, so a reply has to be set after starting.
  bool HasNewReply() override {
    bool r = reply;
    reply = false;
    return r;
  }
  ct::Protocol GetProtocol() const override { return protocol_; }
  const std::string& RemoteAddress() const override { return address_; }
  std::string Identity() const override { return "fake to " + address_; }
  const ct::PollerStatistics& Stats() const override { return stats_; }
  void ClearStats() override { stats_.Clear(); }

  bool reply = false;

 private:
  ct::Protocol protocol_;
  std::string address_;
  fake_record& record_;
  ct::PollerStatistics stats_;
};

// A tester whose ICMP and TCP pollers are fakes.
class fake_tester : public ct::ConnectionTester {
 public:
  fake_tester(zt::qnv::arena& a, bool const& log, std::string const& name, std::string const& prefix,
              zt::qnv::interface::data* monitored, int pollers, fake_record& record)
      : ConnectionTester(a, log, name, prefix, monitored, pollers), record_(record) {}

 protected:
  // Only the two protocols that would do real I/O are replaced; disabled and out-of-range values
  // still go through the real code. The base constructor builds its pollers without this method,
  // so a new tester holds real disabled pollers until SetPoller or Update is called.
  ct::PollerIf* MakePoller(ct::Protocol p, std::string const& address) override {
    if (p != ct::PROTOCOL_ICMP && p != ct::PROTOCOL_TCP) return ConnectionTester::MakePoller(p, address);
    return new fake_poller(p, address, record_);
  }

 private:
  fake_record& record_;
};

// Holds the service whose arena the tester works in, the record of the fakes and the tester
// itself. A test calls make(), sets pollers and settings, then start(), and from there moves time
// only through step() or run_to().
class tester_fixture : public zt::qnv::testing::unit_fixture {
 protected:
  // The manual clock goes in only after the service has been built, so the service's construction
  // does not run on it. The namespace is asked for first, and its result is kept for the tests
  // that need real sockets or links.
  tester_fixture() {
    namespaces_ = zlb::tcpip::testing::private_loopback();
    zp::use_clock(nullptr);
    s = std::make_unique<zt::qnv::service>("/web");
    zp::use_clock(&zt::qnv::testing::manual_clock());
  }
  // The tester goes first because its destructor erases its elements from the arena's store, and
  // the arena belongs to the service. The manual clock is taken out before the service is
  // destroyed.
  ~tester_fixture() override {
    tester.reset();
    zp::use_clock(nullptr);
    s.reset();
  }

  zt::qnv::arena& a() { return s->get_arena(); }

  // With log on, the tester prints which poller is in use, and several tests match those lines.
  // The default of two pollers leaves the second one disabled when a test sets only the first.
  fake_tester& make(zt::qnv::interface::data* monitored = nullptr, int pollers = 2) {
    tester = std::make_unique<fake_tester>(a(), log, "T", "test-poll", monitored, pollers, record);
    return *tester;
  }
  // Started now; times of polls count from here.
  void start() {
    // Noted before Start, because Start sends the first establishment poll itself and the fake
    // stamps it at once; that poll is then listed at second 0.
    record.origin = zlb::os::uptime();
    tester->Start();
  }
  unsigned long now() { return zlb::os::uptime() - record.origin; }
  // One step of the owner a second later; the step's result.
  bool step() {
    // Time moves before the tester is asked, so the first step after start() is judged at second
    // 1, never at 0.
    zt::qnv::testing::manual_clock().advance(1s);
    return tester->PollTimedOut();
  }
  // Steps until the given second; the first second at which the result
  // was true, or 0.
  unsigned long run_to(unsigned long second) {
    // Zero can mean "never true" because a step cannot end at second 0. The loop goes on after the
    // first time-out, so polls sent later are still recorded.
    unsigned long first = 0;
    while (now() < second)
      if (step() && first == 0) first = now();
    return first;
  }

  // Whether the test has a network namespace of its own. Tests that open real connections or
  // create links skip without it.
  bool namespaces_ = false;
  bool log = true;
  std::unique_ptr<zt::qnv::service> s;
  // Declared before the tester and so destroyed after it: the fakes' destructors still write to
  // this record.
  fake_record record;
  std::unique_ptr<fake_tester> tester;
};

using polls_t = std::vector<std::pair<unsigned long, std::string>>;

TEST_F(tester_fixture, configure_corrects_what_is_out_of_range_with_its_line) {
  // Each row gives the four values passed in, the four expected back, and the exact text printed.
  // An empty text means a silent correction: 0 retries become 1, and an establishment interval of
  // 40 becomes 15. A retry period equal to the poll period, 60 and 60, is accepted as it is.
  struct {
    ct::Operation op;
    unsigned poll, retry, retries, interval;
    unsigned stored_poll, stored_retry, stored_retries, stored_interval;
    const char* line;
  } const cases[] = {
      {ct::OPERATION_FIXED_INTERVAL, 0, 3, 3, 10, 5, 3, 3, 10, "ConnectionTester T: poll period connot be 0\n"},
      {ct::OPERATION_FIXED_INTERVAL, 60, 90, 3, 10, 60, 0, 3, 10,
       "ConnectionTester T: retry period connot be larger than the poll period\n"},
      {ct::OPERATION_FIXED_INTERVAL, 60, 60, 0, 10, 60, 60, 1, 10, ""},
      {ct::OPERATION_FIXED_INTERVAL, 60, 10, 3, 40, 60, 10, 3, 15, ""},
      {ct::OPERATION_TEST_ON_IDLE, 60, 10, 3, 10, 60, 10, 3, 10,
       "ConnectionTester T: unsupported operating mode Test on idle\n"},
      {ct::OPERATION_RESET_ON_IDLE, 60, 10, 3, 10, 60, 10, 3, 10,
       "ConnectionTester T: unsupported operating mode Reset on idle\n"},
  };
  make();
  for (const auto& c : cases) {
    CaptureStdout();
    // One tester takes all the rows in turn, so each call has to overwrite every setting of the
    // row before. The count of 7 has no correction and must come back unchanged.
    tester->Configure(c.op, c.poll, c.retry, c.retries, c.interval, 7);
    EXPECT_EQ(GetCapturedStdout(), c.line);
    EXPECT_EQ(tester->GetOperation(), c.op) << "stored even without an interface to watch";
    EXPECT_EQ(tester->PollPeriod(), c.stored_poll);
    EXPECT_EQ(tester->RetryPeriod(), c.stored_retry);
    EXPECT_EQ(tester->Retries(), c.stored_retries);
    EXPECT_EQ(tester->EstablishmentInterval(), c.stored_interval);
    EXPECT_EQ(tester->EstablishmentCount(), 7u);
  }
}

// Values outside the enumerations are made with casts, as they could come from a plain number.
// Texts fall back to a fixed word, while conversions report failure.
TEST(connection_tester_texts, name_every_value_and_refuse_those_out_of_range) {
  EXPECT_STREQ(ct::OperationString(ct::OPERATION_DISABLED), "Disabled");
  EXPECT_STREQ(ct::OperationString(ct::OPERATION_FIXED_INTERVAL), "Test Fixed Interval");
  EXPECT_STREQ(ct::OperationString(static_cast<ct::Operation>(4)), "INVALID");
  EXPECT_STREQ(ct::TestStatusStr(ct::TEST_IN_PROGRESS), "In progress");
  EXPECT_STREQ(ct::TestStatusStr(static_cast<ct::TestStatus>(-1)), "Unknown");
  ct::Operation op = ct::OPERATION_FIXED_INTERVAL;
  // A refused conversion must leave the output alone: after -1 and 4 the variable still holds the
  // fixed-interval mode it started with.
  EXPECT_FALSE(ct::ConvertOperation(-1, op));
  EXPECT_FALSE(ct::ConvertOperation(4, op));
  EXPECT_EQ(op, ct::OPERATION_FIXED_INTERVAL);
  EXPECT_TRUE(ct::ConvertOperation(3, op));
  EXPECT_EQ(op, ct::OPERATION_RESET_ON_IDLE);
  ct::Protocol p = ct::PROTOCOL_ICMP;
  EXPECT_FALSE(ct::ConvertProtocol(3, p));
  EXPECT_TRUE(ct::ConvertProtocol(2, p));
  EXPECT_EQ(p, ct::PROTOCOL_TCP);
  ct::ConnectionStatistics stats;
  CaptureStdout();
  // The only valid type here is 0. With 1 the assertion prints its line but the program goes on,
  // and the counter still reads 0 at the end of the test.
  stats.Increment(static_cast<ct::ConnectionStatisticType>(1));
  EXPECT_EQ(stats.ReportStr(static_cast<ct::ConnectionStatisticType>(1), false), "Unknown stats type");
  EXPECT_NE(GetCapturedStdout().find("ASSERT FAILED"), std::string::npos);
  EXPECT_EQ(stats.ReportStr(ct::STAT_POLL_TIMEOUTS, false), "0");
}

// With a poll period of 60, a retry period of 10 and 3 retries, the first poll goes out at 61
// because the period has to be exceeded. Repeats follow 11 s apart for the same reason: 72, 83, 94
// and so on.
TEST_F(tester_fixture, fixed_interval_polls_rotate_over_the_pollers_and_time_out_once) {
  make();
  tester->SetPoller(0, ct::PROTOCOL_ICMP, "10.0.0.1");
  tester->SetPoller(1, ct::PROTOCOL_TCP, "10.0.0.2:80");
  tester->Configure(ct::OPERATION_FIXED_INTERVAL, 60, 10, 3, 10, 0);
  start();
  EXPECT_TRUE(tester->ConnectionUp());
  CaptureStdout();
  unsigned long timed_out_at = run_to(120);
  std::string out = GetCapturedStdout();
  // More than 60 s after the start, then more than 10 s after each poll,
  // each repeat to the next poller.
  EXPECT_EQ(record.polls, (polls_t{{61, "10.0.0.1"}, {72, "10.0.0.2:80"}, {83, "10.0.0.1"}, {94, "10.0.0.2:80"},
                                    {105, "10.0.0.1"}, {116, "10.0.0.2:80"}}));
  // The cycle starts with the poll at 61 and may last retry period times retries, 10 x 3 = 30 s.
  // This limit is reached, not exceeded, hence 91 and not 92.
  EXPECT_EQ(timed_out_at, 91u) << "30 s after the cycle's first poll";
  // The result stays true from 91 to 120, but only the change from false to true is counted and
  // printed.
  EXPECT_EQ(tester->Stats().Value(ct::STAT_POLL_TIMEOUTS), 1u);
  EXPECT_EQ(out,
            "ConnectionTester T: fake to 10.0.0.2:80 in use\n"
            "ConnectionTester T: fake to 10.0.0.1 in use\n"
            "ConnectionTester T: polling has timed out\n"
            "ConnectionTester T: fake to 10.0.0.2:80 in use\n"
            "ConnectionTester T: fake to 10.0.0.1 in use\n"
            "ConnectionTester T: fake to 10.0.0.2:80 in use\n");
  EXPECT_FALSE(tester->ConnectionUp());
  EXPECT_EQ(tester->PollStatus(), 2);
  EXPECT_EQ(tester->ConnectionStatus(), 2);

  // A reply ends the time-out and the cycle; the next poll is a poll
  // period after the last one.
  record.fakes["10.0.0.1"]->reply = true;
  // The reply comes from the first poller although the last poll, at 116, went to the second. An
  // answer from any poller counts.
  EXPECT_FALSE(step());
  EXPECT_TRUE(tester->ConnectionUp());
  EXPECT_EQ(tester->PollStatus(), 1);
  record.polls.clear();
  // The reply at 121 does not move the time of the last poll, so the next one is due when 116 + 60
  // is exceeded, at 177. It opens a new cycle and therefore stays with the poller in use instead
  // of rotating.
  EXPECT_EQ(run_to(180), 0u);
  EXPECT_EQ(record.polls, (polls_t{{177, "10.0.0.2:80"}}));
}

// A retry period of 0 makes the poll period serve for repeats too, so polls are 61 s apart, and
// the limit becomes 60 x 3 = 180 s from the first poll: 61 + 180 = 241. A single poller is simply
// polled again.
TEST_F(tester_fixture, without_a_retry_period_polls_repeat_at_the_poll_period) {
  make(nullptr, 1);
  tester->SetPoller(0, ct::PROTOCOL_ICMP, "10.0.0.1");
  tester->Configure(ct::OPERATION_FIXED_INTERVAL, 60, 0, 3, 10, 0);
  start();
  EXPECT_EQ(run_to(250), 241u) << "P x N after the first poll";
  EXPECT_EQ(record.polls, (polls_t{{61, "10.0.0.1"}, {122, "10.0.0.1"}, {183, "10.0.0.1"}, {244, "10.0.0.1"}}));
}

// A poll period of 1800 keeps regular polls out of the picture, so every poll listed belongs to
// establishment. The interval only has to be reached, which gives polls at 0, 10, 20 and 30
// exactly.
TEST_F(tester_fixture, establishment_polls_every_interval_and_gives_up_after_count_times_interval) {
  make();
  tester->SetPoller(0, ct::PROTOCOL_ICMP, "10.0.0.1");
  tester->SetPoller(1, ct::PROTOCOL_ICMP, "10.0.0.2");
  tester->Configure(ct::OPERATION_FIXED_INTERVAL, 1800, 30, 4, 10, 3);
  start();
  EXPECT_FALSE(tester->ConnectionUp()) << "down until a reply";
  EXPECT_EQ(tester->EstablishmentPollStatus(), 2);
  // The limit is count times interval, 3 x 10 = 30 s from the start. Running out of time does not
  // end establishment, so the poll due at 30 is still sent.
  EXPECT_EQ(run_to(35), 30u);
  EXPECT_EQ(record.polls, (polls_t{{0, "10.0.0.1"}, {10, "10.0.0.2"}, {20, "10.0.0.1"}, {30, "10.0.0.2"}}));
  EXPECT_FALSE(tester->ConnectionUp());

  // Started again: the first reply ends establishment.
  tester->Stop();
  record.polls.clear();
  start();
  run_to(12);
  record.fakes["10.0.0.2"]->reply = true;
  // The reply is seen at second 13. Establishment ends there, and no further poll is listed up to
  // second 60 because the next regular one is 1800 s away.
  EXPECT_FALSE(step());
  EXPECT_TRUE(tester->ConnectionUp());
  EXPECT_EQ(tester->EstablishmentPollStatus(), 1);
  run_to(60);
  EXPECT_EQ(record.polls, (polls_t{{0, "10.0.0.2"}, {10, "10.0.0.1"}}));
}

// The regular poll at second 6 goes to a disabled poller, which leaves a reply outstanding that
// nobody can give. From the next step on the tester takes the link as up and only looks for a
// usable poller, so the limit of 1 x 1 s is never applied.
TEST_F(tester_fixture, a_tester_whose_pollers_are_all_disabled_is_up_and_never_times_out) {
  make();
  tester->Configure(ct::OPERATION_FIXED_INTERVAL, 5, 1, 1, 10, 0);
  start();
  CaptureStdout();
  EXPECT_EQ(run_to(60), 0u);
  std::string out = GetCapturedStdout();
  EXPECT_TRUE(tester->ConnectionUp());
  EXPECT_EQ(tester->Stats().Value(ct::STAT_POLL_TIMEOUTS), 0u);
  EXPECT_EQ(out.find("timed out"), std::string::npos);
  EXPECT_NE(out.find("ConnectionTester T: no poller configured\n"), std::string::npos) << out;
}

// Three kinds of quiet differ here: not configured gives status 0, configured but not started is
// down, and started in the disabled mode is up without sending a poll.
TEST_F(tester_fixture, operation_disabled_is_up_and_a_stopped_tester_down) {
  make();
  tester->SetPoller(0, ct::PROTOCOL_ICMP, "10.0.0.1");
  EXPECT_EQ(tester->ConnectionStatus(), 0) << "not configured";
  tester->Configure(ct::OPERATION_DISABLED, 60, 10, 3, 10, 0);
  EXPECT_FALSE(tester->ConnectionUp()) << "not running";
  start();
  run_to(300);
  EXPECT_TRUE(tester->ConnectionUp());
  EXPECT_TRUE(record.polls.empty());
  tester->Stop();
  EXPECT_FALSE(tester->ConnectionUp());
}

// Valid indexes are 0 and 1 for two pollers. Setting equal protocol and address must return the
// very same object, because a replacement would lose its counters.
TEST_F(tester_fixture, get_poller_is_bounded_and_set_poller_with_the_same_settings_keeps_the_poller) {
  make();
  EXPECT_EQ(tester->GetPoller(-1), nullptr);
  EXPECT_EQ(tester->GetPoller(2), nullptr);
  EXPECT_NE(tester->GetPoller(1), nullptr);
  EXPECT_FALSE(tester->SetPoller(2, ct::PROTOCOL_ICMP, "10.0.0.1"));
  EXPECT_FALSE(tester->SetPoller(-1, ct::PROTOCOL_ICMP, "10.0.0.1"));
  EXPECT_TRUE(tester->SetPoller(0, ct::PROTOCOL_ICMP, "10.0.0.1"));
  ct::PollerIf* first = tester->GetPoller(0);
  // This poll marks the poller: the count of 1 survives an identical SetPoller call and is gone
  // once the protocol changes and a new poller takes its place.
  first->SendData();
  EXPECT_TRUE(tester->SetPoller(0, ct::PROTOCOL_ICMP, "10.0.0.1"));
  EXPECT_EQ(tester->GetPoller(0), first);
  EXPECT_EQ(tester->GetPoller(0)->Stats().Value(ct::STAT_POLLS_SENT), 1u);
  EXPECT_TRUE(tester->SetPoller(0, ct::PROTOCOL_TCP, "10.0.0.1"));
  EXPECT_EQ(tester->GetPoller(0)->GetProtocol(), ct::PROTOCOL_TCP);
  EXPECT_EQ(tester->GetPoller(0)->Stats().Value(ct::STAT_POLLS_SENT), 0u);
  tester->GetPoller(0)->SendData();
  tester->ClearStats();
  EXPECT_EQ(tester->GetPoller(0)->Stats().Value(ct::STAT_POLLS_SENT), 0u);
}

// Uses the real tester, not the fake one, so the element text passes through the real pollers in
// both directions: Finalise writes it, Update reads it.
TEST_F(tester_fixture, poller_elements_hold_protocol_and_address_and_are_read_back) {
  bool quiet = false;
  auto cellular = std::make_unique<ct::ConnectionTester>(a(), quiet, "WLS", "ppp-rpoll", nullptr, 2);
  EXPECT_TRUE(cellular->SetPoller(1, ct::PROTOCOL_ICMP, "10.0.0.1"));
  cellular->Finalise();
  ASSERT_NE(a().store.get("ppp-rpoll-1"), nullptr);
  EXPECT_STREQ(a().store.get("ppp-rpoll-1")->peek(), "m=1;a=10.0.0.1");
  EXPECT_STREQ(a().store.get("ppp-rpoll-0")->peek(), "m=0;a=");

  a().store.get("ppp-rpoll-0")->set("m=2;a=127.0.0.1:8080");
  // A protocol of 9 is out of range. It must trip the assertion and give a disabled poller, yet
  // the address is kept, as the checks below show.
  a().store.get("ppp-rpoll-1")->set("m=9;a=10.0.0.9");
  CaptureStdout();
  cellular->Update();
  EXPECT_NE(GetCapturedStdout().find("ASSERT FAILED"), std::string::npos);
  EXPECT_EQ(cellular->GetPoller(0)->GetProtocol(), ct::PROTOCOL_TCP);
  EXPECT_EQ(cellular->GetPoller(0)->RemoteAddress(), "127.0.0.1:8080");
  EXPECT_EQ(cellular->GetPoller(1)->GetProtocol(), ct::PROTOCOL_DISABLED);
  EXPECT_EQ(cellular->GetPoller(1)->RemoteAddress(), "10.0.0.9");
  a().store.get("ppp-rpoll-0")->set("");
  cellular->Update();
  EXPECT_EQ(cellular->GetPoller(0)->GetProtocol(), ct::PROTOCOL_DISABLED);
  EXPECT_EQ(cellular->GetPoller(0)->RemoteAddress(), "");

  cellular.reset();
  EXPECT_EQ(a().store.get("ppp-rpoll-1"), nullptr) << "the elements leave with the tester";
}

// Runs a real TCP connection to a listener on loopback, so it needs the private namespace, and
// time that passes by itself instead of by step().
TEST_F(tester_fixture, on_demand_results_come_once_then_zero) {
  if (!namespaces_) GTEST_SKIP() << "no network namespace of our own";
  zp::use_clock(nullptr);
  // The tester takes its event loop from this part of the arena, and the connection attempt makes
  // progress only there.
  a().serial.start();
  zlb::tcpip::testing::plain_listener listener;
  make();
  int id = tester->StartTest(ct::PROTOCOL_TCP, "127.0.0.1:" + std::to_string(listener.port()), 10);
  ct::TestStatus s = ct::TEST_IN_PROGRESS;
  // Waits at most 5000 x 2 ms, about 10 s, and leaves the loop as soon as the test is no longer in
  // progress.
  for (int i = 0; i < 5000 && s == ct::TEST_IN_PROGRESS; ++i) {
    std::this_thread::sleep_for(2ms);
    s = tester->StatusTest(id);
  }
  EXPECT_EQ(s, ct::TEST_SUCCESS);
  // The first final status uses up the result; asking again with the same number gives the failed
  // status, whose value is 0.
  EXPECT_EQ(tester->StatusTest(id), ct::TEST_FAILED);
  // Numbers go up by one with each test started. A cancelled test reads as failed, just like one
  // whose result has been fetched.
  int other = tester->StartTest(ct::PROTOCOL_TCP, "10.255.0.1:80", 10);
  EXPECT_EQ(other, id + 1);
  tester->CancelTest(other);
  EXPECT_EQ(tester->StatusTest(other), ct::TEST_FAILED);
}

// --- the idle modes on a veth pair --------------------------------------------

class idle_modes : public tester_fixture {
 protected:
  // Without a namespace of its own the test must not create links, as they would appear in the
  // host's network; ok_ then stays false and SetUp skips the test. Otherwise the pair is created,
  // brought up and seen running before the registry reads the state of zt1.
  idle_modes() {
    if (!namespaces_) return;
    // No IPv6 chatter: only the frames the test sends arrive.
    ok_ = std::system("/sbin/ip link add zt0 type veth peer name zt1") == 0;
    for (const char* dev : {"zt0", "zt1"})
      std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + dev + "/disable_ipv6") << "1";
    ok_ = ok_ && std::system("/sbin/ip link set zt0 up && /sbin/ip link set zt1 up") == 0;
    // The kernel marks the link running a moment after both ends are up,
    // later still on a busy host: the registry reads it once that shows.
    ok_ = ok_ && running("zt1");
    // The tester watches zt1, the receiving end, while frames are sent from zt0. The check after
    // this call has to find the link up, or SetUp fails.
    wan_ = a().interfaces.register_interface(zt::qnv::interface::IFACE_WAN, "WAN", "zt1",
                                              zt::qnv::interface::CLASS_WAN, false);
    a().interfaces.check();
  }
  // Deleting one end of a veth pair removes its peer as well.
  ~idle_modes() override {
    if (ok_) std::system("/sbin/ip link del zt0");
  }
  void SetUp() override {
    // The skip sits here because gtest's skip and fatal assertions return from a void function,
    // which a constructor is not.
    if (!ok_) GTEST_SKIP() << "no veth pair in a namespace of our own";
    ASSERT_EQ(wan_->link_up.load(), 1);
  }
  // The socket only serves as a handle for the flags request. The device is asked up to 10000
  // times, 1 ms apart, so a link that never runs ends in false after some ten seconds instead of
  // hanging the test.
  static bool running(const char* device) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool up = false;
    for (int i = 0; i < 10000 && !up; ++i) {
      // Zeroed on each pass, because the kernel writes its answer into the same structure. Copying
      // one byte less than the field keeps the name terminated.
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, device, IFNAMSIZ - 1);
      up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING) != 0;
      if (!up) std::this_thread::sleep_for(1ms);
    }
    ::close(fd);
    return up;
  }
  // In this table a line is the device name, a colon, then counters, of which the first is the
  // bytes received. The heading lines have no colon and are passed over; a missing device gives 0.
  static unsigned long long kernel_rx_bytes() {
    // The namespace's own table (sysfs shows the host's).
    std::ifstream in("/proc/self/net/dev");
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos || line.substr(0, colon).find("zt1") == std::string::npos) continue;
      // The conversion skips leading blanks and stops at the blank after the first number, so the
      // other counters are ignored.
      return std::stoull(line.substr(colon + 1));
    }
    return 0;
  }
  // One frame from zt0, once zt1 has counted it.
  void traffic() {
    // Read before sending, so that the wait below can tell when the frame has been counted.
    // Without that wait the next step could read the old counter and take the link as idle.
    unsigned long long before = kernel_rx_bytes();
    int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    ASSERT_GE(s, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("zt0"));
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xFF, 6);
    // A whole Ethernet frame of 60 bytes: six of broadcast destination, six of source address, two
    // of type, and zeros as filling.
    unsigned char frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 1, 0x88, 0xB5};
    EXPECT_EQ(::sendto(s, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 60);
    ::close(s);
    // Waits up to 5000 x 1 ms; the assertion after it stops a lost frame from passing as an idle
    // link.
    for (int i = 0; i < 5000 && kernel_rx_bytes() == before; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_NE(kernel_rx_bytes(), before);
  }
  bool ok_ = false;
  zt::qnv::interface::data* wan_ = nullptr;
};

// In this mode received bytes alone decide; the configured poller is there to show that it is
// never polled.
TEST_F(idle_modes, reset_on_idle_times_out_when_nothing_is_received_for_the_poll_period) {
  make(wan_);
  tester->SetPoller(0, ct::PROTOCOL_ICMP, "10.0.0.1");
  tester->Configure(ct::OPERATION_RESET_ON_IDLE, 10, 0, 1, 10, 0);
  start();
  // Idle time has to exceed the poll period of 10, so with nothing received since second 0 the
  // time-out comes at 11.
  EXPECT_EQ(run_to(15), 11u);
  EXPECT_FALSE(tester->ConnectionUp());
  traffic();
  EXPECT_FALSE(step()) << "any byte received clears it";
  EXPECT_TRUE(tester->ConnectionUp());
  for (int i = 0; i < 8; ++i) {
    traffic();
    EXPECT_FALSE(step());
  }
  EXPECT_TRUE(record.polls.empty()) << "never a regular poll";
  // ConnectionUp also runs a step during the time-out, yet the count stays at 1 because the tester
  // was already timed out.
  EXPECT_EQ(tester->Stats().Value(ct::STAT_POLL_TIMEOUTS), 1u);
}

// Settings are P = 20, R = 5 and N = 2. Only one of the two pollers is set, so each repeat goes
// round the disabled one and back to the same address.
TEST_F(idle_modes, test_on_idle_polls_only_an_idle_link_and_times_out_without_replies) {
  make(wan_);
  tester->SetPoller(0, ct::PROTOCOL_ICMP, "10.0.0.1");
  tester->Configure(ct::OPERATION_TEST_ON_IDLE, 20, 5, 2, 10, 0);
  start();
  // Traffic every second: nothing to test.
  for (int i = 0; i < 40; ++i) {
    traffic();
    EXPECT_FALSE(step());
  }
  EXPECT_TRUE(record.polls.empty());
  // The last step saw traffic in this very second, so second 0 of the new count is also the start
  // of the idle time.
  record.origin = zlb::os::uptime();
  // Idle from now: a poll after the poll period, repeats at the retry
  // period, the time-out once the link was idle for P + R(N - 1) and the
  // cycle lasted R x N.
  EXPECT_EQ(run_to(40), 31u);
  // The first poll needs more than 20 s of idleness, the repeats more than 5 s since the poll
  // before, which gives steps of 6. They go on after the time-out, so that a link coming back can
  // be noticed.
  EXPECT_EQ(record.polls, (polls_t{{21, "10.0.0.1"}, {27, "10.0.0.1"}, {33, "10.0.0.1"}, {39, "10.0.0.1"}}));
  traffic();
  EXPECT_FALSE(step());
  EXPECT_TRUE(tester->ConnectionUp());
}

}  // namespace
