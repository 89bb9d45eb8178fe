// The digital inputs and outputs on a unit of board variant 3, against the
// host's GPIO device file: polls with their counts and alarms, the SMS and
// e-mail texts, the SMS commands, the settings in the store, and the thread
// on a simulated clock retrying a device that went away.
#include "monitor/system/gpio-service.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "monitor/service-test-support.h"
#include "monitor/system/email-test-support.h"
#include "monitor/system/gpio-snmp.h"
#include "platform/gpio-device.h"

namespace zt::qnv::gpio {

// The loop's steps, driven by the test in place of the thread.
class service_test_access {
 public:
  // Stands in for the thread's opening of the device. A successful open also writes the outputs'
  // wanted states to it, before a poll has run; the test of the SMS commands relies on that.
  static bool open(service& s) { return s.open_device(); }
  static bool poll(service& s) { return s.poll(); }
  // Arms the report of the starting state: with the flag set, the next poll raises alarms for
  // enabled points as they stand, even where nothing has changed.
  static void first_poll(service& s) { s.first_poll_ = true; }
  static void close(service& s) { s.close_device(); }
};

namespace {

namespace mt = zt::qnv::email::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records each message instead of sending it. Both calls return true, so the texts seen here are
// what the service produced, with no rate limit of the fake's own. The lock is needed because a
// test may start the service's thread.
struct fake_sms : alarm_sms_sender {
  bool SendSMSRateLimited(const char* number, const char* text) override {
    std::lock_guard l(m);
    sent.push_back({number, text});
    return true;
  }
  bool SendSMSRateLimited(const char* text) override {
    std::lock_guard l(m);
    // A message without a number goes to the distribution list; the marker keeps it apart from one
    // sent to a given number, such as the answer to a query.
    sent.push_back({"<list>", text});
    return true;
  }
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard l(m);
    return sent;
  }
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> sent;
};

// "i1 closed 1" for input index 1, closed, one toggle.
struct fake_events : gpio_trap_sender, gpio_dnp3_event {
  void generate_trap(point& p, int index) override { add(traps, p, index); }
  void gpio_event(point& p, int index) override { add(dnp3, p, index); }
  // Formats the point at the moment of the call, so an entry keeps the state and count the service
  // had when it raised the event, whatever the point does later.
  void add(std::vector<std::string>& to, point& p, int index) {
    std::lock_guard l(m);
    to.push_back(std::string(p.type == input ? "i" : "o") + std::to_string(index) + " " +
                 (p.closed.load() ? "closed " : "open ") + std::to_string(p.toggles.load()));
  }
  std::vector<std::string> trap_list() {
    std::lock_guard l(m);
    return traps;
  }
  std::mutex m;
  std::vector<std::string> traps, dnp3;
};

// Builds a whole service on a temporary root and leaves its GPIO thread stopped. Most tests then
// call open() and polls() themselves, so each poll sees exactly the words written before it; only
// the test of the vanished device starts the thread.
class gpio_test : public zt::qnv::testing::unit_fixture {
 protected:
  gpio_test() {
    zt::platform::factory_image image;
    image.set(FactoryConfig::ITEM_PLATFORM, 2).set(FactoryConfig::ITEM_PRODUCT_CODE, 2050);
    image.set(FactoryConfig::ITEM_VARIANT, 3).set(FactoryConfig::ITEM_MODULE_TYPE, 0);
    image.set(FactoryConfig::ITEM_FEATURE_FLAGS, 0);
    image.write(root(zt::platform::FACTORY_DEVICE));
    // The factory image and the device file are both written before the service is constructed, so
    // that it finds them from the start. All inputs and outputs begin open.
    set_words(0, 0);
    mt::install_fake_msmtp(root);
    s = std::make_unique<zt::qnv::service>("/web");
    s->get_datastore().set_hostname("plant-7");
    // The service keeps plain pointers to these fakes, so they have to outlive it; the destructor
    // sees to that.
    s->links.sms_alarm.store(&sms);
    s->links.gpio_trap.store(&events);
    s->links.gpio_dnp3.store(&events);
  }
  ~gpio_test() override {
    zt::platform::use_clock(nullptr);
    // A thread may still sleep on the simulated clock: it moves on until
    // the service has gone.
    std::atomic<bool> done{false};
    // Destroying the service can block on a thread that sleeps on the manual clock, which moves
    // only when somebody advances it. This helper keeps it moving during the reset and must
    // therefore be started before it.
    std::thread mover([&] {
      while (!done.load()) {
        zt::qnv::testing::manual_clock().advance(100ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    // The reset is explicit because members are destroyed in reverse order of declaration: left to
    // that, events and sms would be gone while the service still pointed at them.
    s.reset();
    done.store(true);
    mover.join();
  }

  service& gpio() { return *s->get_arena().gpio; }
  point& in(int i) { return *gpio().get_point(input, i); }
  point& out(int j) { return *gpio().get_point(output, j); }

  // Creates or replaces the whole file: two 32-bit words in the host's byte order, inputs first
  // and outputs second. Bit 0 is the point with index 0, so inputs of 0x2 close only Input-2.
  void set_words(std::uint32_t inputs, std::uint32_t outputs) {
    std::uint32_t words[2] = {inputs, outputs};
    std::ofstream f(root(zt::platform::GPIO_DEVICE), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(words), sizeof words);
  }
  void set_inputs(std::uint32_t inputs) {
    // Opening for reading and writing without truncation replaces just the first four bytes. The
    // outputs word behind them stays as the service wrote it. The file must already exist, as this
    // mode does not create it.
    std::fstream f(root(zt::platform::GPIO_DEVICE), std::ios::binary | std::ios::in | std::ios::out);
    f.write(reinterpret_cast<const char*>(&inputs), sizeof inputs);
  }
  std::uint32_t outputs_word() {
    // The words start at zero, so a missing or short file reads as all outputs open. The test of
    // the vanished device calls this while there is no file.
    std::uint32_t words[2] = {};
    std::ifstream f(root(zt::platform::GPIO_DEVICE), std::ios::binary);
    f.read(reinterpret_cast<char*>(words), sizeof words);
    return words[1];
  }
  // The first poll after start, then n - 1 more.
  void polls(int n, bool first = false) {
    // Set just once, before the loop, so that only the first of the n polls reports the starting
    // state and the others report changes.
    if (first) service_test_access::first_poll(gpio());
    for (int i = 0; i < n; ++i) ASSERT_TRUE(service_test_access::poll(gpio()));
  }
  void open() { ASSERT_TRUE(service_test_access::open(gpio())); }

  std::unique_ptr<zt::qnv::service> s;
  fake_sms sms;
  fake_events events;
};

TEST_F(gpio_test, VariantThreeHasTwoInputsAndTwoOutputsWithTheirLabels) {
  ASSERT_NE(nullptr, s->get_arena().gpio);
  EXPECT_TRUE(gpio().has_gpio());
  EXPECT_EQ(2, gpio().get_count(input));
  EXPECT_EQ(2, gpio().get_count(output));
  // Labels count from 1 but indexes and record names count from 0: index 1 is "Input-2", and
  // "gpio-output-1" is the record of the second output.
  EXPECT_EQ("Input-2", in(1).label());
  EXPECT_EQ("Output-1", out(0).label());
  // An index outside 0 to count - 1 gives null on either side, so callers can probe for a point
  // without knowing the count.
  EXPECT_EQ(nullptr, gpio().get_point(input, 2));
  EXPECT_EQ(nullptr, gpio().get_point(output, -1));
  EXPECT_NE(nullptr, s->get_arena().store.get("gpio-output-1"));
}

TEST_F(gpio_test, TheFirstPollReportsEveryEnabledPointAndOnlyChangesFollow) {
  in(0).enabled.store(true);
  in(0).sms_mode.store(fires_on_close);
  in(0).snmp_mode.store(fires_on_both);
  in(0).dnp3_mode.store(fires_on_open);
  out(1).enabled.store(true);
  out(1).snmp_mode.store(fires_on_open);
  gpio().get_data().sms_content.store(data::fired_points);
  set_inputs(0x1);
  open();
  polls(1, true);
  // Input 1 closed: its closing SMS and notification; output 2 open: its
  // opening notification. Input 2 is disabled and raises nothing.
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"<list>", "plant-7: Input-1=closed"}}), sms.all());
  EXPECT_EQ((std::vector<std::string>{"i0 closed 1", "o1 open 0"}), events.trap_list());
  EXPECT_TRUE(events.dnp3.empty());
  // Toggles count closings. The count goes to 1 here and is still 1 after the input opens again
  // below, hence "i0 open 1".
  EXPECT_EQ(1u, in(0).toggles.load());

  // No change, no alarm; the closed time grows by 2 every poll.
  polls(2);
  EXPECT_EQ(1u, sms.all().size());
  // Three polls have seen the input closed, 3 x 2 = 6. The poll that finds it open adds nothing,
  // so the value stays at 6 afterwards.
  EXPECT_EQ(6u, in(0).closed_time.load());
  EXPECT_EQ(0u, in(1).closed_time.load());

  // Opening: the notification and the DNP3 event, no SMS (mode 1).
  set_inputs(0x0);
  polls(1);
  EXPECT_EQ("i0 open 1", events.trap_list().back());
  EXPECT_EQ((std::vector<std::string>{"i0 open 1"}), events.dnp3);
  EXPECT_EQ(1u, sms.all().size());
  EXPECT_EQ(6u, in(0).closed_time.load());
}

TEST_F(gpio_test, ADisabledInputCountsButRaisesNothing) {
  in(1).sms_mode.store(fires_on_both);
  in(1).snmp_mode.store(fires_on_both);
  open();
  set_inputs(0x2);
  polls(3, true);
  set_inputs(0x0);
  polls(1);
  set_inputs(0x2);
  polls(1);
  // Closed for three polls, open for one, closed for one: two closings, and (3 + 1) x 2 = 8 of
  // closed time. Both are kept up although the point is disabled; only the alarms depend on the
  // enabled flag.
  EXPECT_EQ(2u, in(1).toggles.load());
  EXPECT_EQ(8u, in(1).closed_time.load());
  EXPECT_TRUE(sms.all().empty());
  EXPECT_TRUE(events.trap_list().empty());
}

TEST_F(gpio_test, NotificationsBeyondTheLimiterAreDropped) {
  auto& limiter = s->get_datastore().snmp_limiter;
  limiter.max_events.store(2);
  in(0).enabled.store(true);
  in(0).snmp_mode.store(fires_on_both);
  open();
  // Four changes meet a limit of two notifications, so the second closing and opening are dropped.
  // The limiter holds back only the notifications: the toggles still reach 2, one for each
  // closing.
  for (std::uint32_t w : {1u, 0u, 1u, 0u}) {
    set_inputs(w);
    polls(1);
  }
  EXPECT_EQ((std::vector<std::string>{"i0 closed 1", "i0 open 1"}), events.trap_list());
  EXPECT_EQ(2u, in(0).toggles.load());
}

TEST_F(gpio_test, TheSmsTextFollowsItsSettings) {
  data& d = gpio().get_data();
  in(0).enabled.store(true);
  in(0).closed.store(true);
  out(1).enabled.store(true);
  const std::string long_text(350, 'u');
  // A null number means the distribution list. The flag all asks for every point, as a query does,
  // and overrides the content setting. Each entry in pieces is one message, in the order sent.
  const struct {
    const char* what;
    unsigned content;
    bool host, user;
    std::string user_text;
    const char* to;
    bool all;
    std::vector<std::string> pieces;
  } cases[] = {
      {"header only: the host name", data::header_only, true, false, "", nullptr, false, {"plant-7"}},
      {"the fired points", data::fired_points, true, false, "", nullptr, false, {"plant-7: Input-1=closed"}},
      {"every point", data::all_points, true, true, "yard", nullptr, false,
       {"plant-7: yard: Input-1=closed, Input-2=disabled, Output-1=disabled, Output-2=open"}},
      {"a query lists every point whatever the content", data::header_only, false, false, "", "+4412", true,
       {"Input-1=closed, Input-2=disabled, Output-1=disabled, Output-2=open"}},
      {"350 characters in three pieces", data::header_only, false, true, long_text, nullptr, false,
       {long_text.substr(0, 160), long_text.substr(160, 160), long_text.substr(320)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    d.sms_content.store(c.content);
    d.sms_host_name.store(c.host);
    d.sms_user_text_on.store(c.user);
    d.sms_user_text(c.user_text);
    sms.sent.clear();
    // The last two arguments are bit masks of the points that fired, inputs first. With 0x1 and 0
    // only Input-1 appears in the fired points case, although Output-2 is enabled too.
    gpio().generate_sms(c.to, c.all, 0x1, 0);
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& p : c.pieces) expected.push_back({c.to != nullptr ? c.to : "<list>", p});
    EXPECT_EQ(expected, sms.all());
  }
  // An empty number, or no cellular manager: nothing.
  sms.sent.clear();
  // An empty number is not the same as a null one: null selects the list, while empty sends
  // nothing at all.
  gpio().generate_sms("", true, 0, 0);
  s->links.sms_alarm.store(nullptr);
  gpio().generate_sms(nullptr, true, 0, 0);
  EXPECT_TRUE(sms.all().empty());
}

TEST_F(gpio_test, TheSmsCommandsQueryThePointsAndSetTheOutputs) {
  std::string sender = "+4477", text = "gpioset 1=c 2=o";
  out(1).closed.store(true);
  // Output numbers in the command count from 1, with c to close and o to open. The callback
  // changes only the wanted state; the device is not open yet at this point.
  gpio().sms_output_set_callback(sender, text);
  EXPECT_TRUE(out(0).closed.load());
  EXPECT_FALSE(out(1).closed.load());
  // An unknown letter and a missing value each leave their output as it was, so a damaged command
  // cannot switch anything by accident.
  text = "gpioset 2=x 1=";
  gpio().sms_output_set_callback(sender, text);
  EXPECT_TRUE(out(0).closed.load());
  EXPECT_FALSE(out(1).closed.load());
  EXPECT_TRUE(sms.all().empty()) << "gpioset answers nothing";

  // The thread applies the change at its next poll, with its closing alarm.
  out(0).enabled.store(true);
  out(0).dnp3_mode.store(fires_on_close);
  open();
  // Opening has already written the closed output, with no poll yet. It counts no toggle either:
  // after the opening and closing below, the event still carries a count of 1.
  EXPECT_EQ(1u, outputs_word());
  out(0).closed.store(false);
  polls(1);
  EXPECT_EQ(0u, outputs_word());
  out(0).closed.store(true);
  polls(1);
  EXPECT_EQ(1u, outputs_word());
  EXPECT_EQ((std::vector<std::string>{"o0 closed 1"}), events.dnp3);

  text = "querygpio";
  gpio().sms_status_query_callback(sender, text);
  ASSERT_EQ(1u, sms.all().size());
  EXPECT_EQ("+4477", sms.all()[0].first);
  // The answer goes to the sender's number and shows a disabled point as "disabled" whatever its
  // real state. Output-1 shows its state because it was enabled above.
  EXPECT_EQ("plant-7: Input-1=disabled, Input-2=disabled, Output-1=closed, Output-2=disabled", sms.all()[0].second);
}

TEST_F(gpio_test, AnEmailAlarmMailsTheChangedPointsAndTheEnabledPointsStates) {
  s->get_arena().email.AddDistributionEntry("Operator", "op@example.net", true);
  in(0).enabled.store(true);
  in(0).email_mode.store(fires_on_close);
  out(0).enabled.store(true);
  out(0).label("Siren");
  gpio().get_data().email_user_text_on.store(true);
  gpio().get_data().email_user_text("Call the yard.");
  open();
  // The first poll reports Input-1 as open, which a mode of fires_on_close ignores. The closing
  // afterwards is thus the only cause of a mail.
  polls(1, true);
  set_inputs(0x1);
  polls(1);
  auto sent = mt::sent_mails(root, 1);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("plant-7 - GPIO - Input-1: Closed", mt::header(sent[0].message, "Subject"));
  const std::string b = mt::body(sent[0].message);
  // The uptime varies from run to run, so the body is matched in two parts around it. The list at
  // the end holds the enabled points only: Siren is there without having changed, Input-2 and
  // Output-1's disabled neighbour are not.
  EXPECT_EQ(0u, b.find("Hostname: plant-7\nUptime: ")) << b;
  EXPECT_NE(std::string::npos, b.find("\n\nUser message:\nCall the yard.\n\nInput-1: Closed\nSiren: Open\n")) << b;
}

TEST_F(gpio_test, SettingsAreReadAndWrittenWithTheirRecords) {
  auto& store = s->get_arena().store;
  store.get("gpio-input-0")->set("l=Door;e=1;t=3;s=2;x=1;y=3");
  store.get("gpio-output-1")->set("e=1;d=1");
  // The user text comes last in its record because it may itself contain semicolons: everything
  // after "p=" belongs to it, so "on; site 4" is read whole.
  store.get("gpio-general")->set("l=1;m=0;n=1;p=on; site 4");
  store.get("gpio-general-email")->set("n=1;");
  // Set before the update, since the record of this output has no l key: the label must survive
  // the reading.
  out(1).label("Horn");
  gpio().update(false);
  EXPECT_EQ("Door", in(0).label());
  EXPECT_TRUE(in(0).enabled.load());
  EXPECT_EQ(3u, in(0).snmp_mode.load());
  EXPECT_EQ(2u, in(0).sms_mode.load());
  EXPECT_EQ(1u, in(0).dnp3_mode.load());
  EXPECT_EQ(3u, in(0).email_mode.load());
  EXPECT_FALSE(in(0).default_state.load());
  // Keys that are not there leave their fields.
  EXPECT_EQ("Horn", out(1).label());
  EXPECT_TRUE(out(1).default_state.load());
  EXPECT_EQ(1u, gpio().get_data().sms_content.load());
  EXPECT_FALSE(gpio().get_data().sms_host_name.load());
  EXPECT_EQ("on; site 4", gpio().get_data().sms_user_text());
  EXPECT_TRUE(gpio().get_data().email_user_text_on.load());

  gpio().get_data().email_user_text(std::string(300, 'e'));
  gpio().finalise();
  // Writing puts out every key in a fixed order, also those the record lacked when it was read,
  // such as d here.
  EXPECT_STREQ("l=Door;e=1;d=0;t=3;s=2;x=1;y=3", store.get("gpio-input-0")->peek());
  EXPECT_STREQ("l=Horn;e=1;d=1;t=0;s=0;x=0;y=0", store.get("gpio-output-1")->peek());
  EXPECT_STREQ("l=1;m=0;n=1;p=on; site 4", store.get("gpio-general")->peek());
  EXPECT_STREQ("n=1;", store.get("gpio-general-email")->peek());
  EXPECT_STREQ("n=2;", store.get("gpio-general-email-meta")->peek());
}

TEST_F(gpio_test, OddValuesAreReadAsUnsignedNumbersAndWrittenBackAsTheyStand) {
  auto& store = s->get_arena().store;
  // Blanks before a number are passed over; a number beyond 32 bits wraps,
  // a sign wraps it too; an empty label is a label.
  store.get("gpio-input-0")->set("l=;e=-1;d= 1;t=4294967297;s=-1;x=7;y=2;q=1");
  store.get("gpio-general")->set("l=-1;m= 2;n=x;q=1;p=a;b=c");
  store.get("gpio-general-email")->set("n=4294967296");
  gpio().update(false);
  EXPECT_EQ("", in(0).label());
  EXPECT_TRUE(in(0).enabled.load());
  EXPECT_TRUE(in(0).default_state.load());
  // 4294967297 is 2^32 + 1 and wraps to 1. In the same way -1 becomes 0xFFFFFFFF, and it is
  // written back as -1 below.
  EXPECT_EQ(1u, in(0).snmp_mode.load());
  EXPECT_EQ(0xFFFFFFFFu, in(0).sms_mode.load());
  EXPECT_EQ(7u, in(0).dnp3_mode.load());
  EXPECT_EQ(0xFFFFFFFFu, gpio().get_data().sms_content.load());
  EXPECT_TRUE(gpio().get_data().sms_host_name.load());
  EXPECT_FALSE(gpio().get_data().sms_user_text_on.load());
  EXPECT_EQ("a;b=c", gpio().get_data().sms_user_text());
  EXPECT_TRUE(gpio().get_data().email_user_text_on.load());
  gpio().finalise();
  // Flags are normalised, so e=-1 returns as e=1, while modes keep their number even when it names
  // no known mode, as with x=7. The unknown key q is not written back.
  EXPECT_STREQ("l=;e=1;d=1;t=1;s=-1;x=7;y=2", store.get("gpio-input-0")->peek());
  EXPECT_STREQ("l=-1;m=1;n=0;p=a;b=c", store.get("gpio-general")->peek());
  EXPECT_STREQ("n=1;", store.get("gpio-general-email")->peek());
  // A label as long as a record holds is cut with the record.
  in(0).label(std::string(300, 'L'));
  gpio().finalise();
  // The limit applies to the whole record, so the two characters of "l=" come off the label's
  // share, and the keys that would follow the label are lost.
  EXPECT_EQ("l=" + std::string(zlb::configs::element::max_value - 2, 'L'), store.get("gpio-input-0")->peek());
}

TEST_F(gpio_test, AtStartTheOutputsTakeTheirDefaultsAndAVanishedDeviceIsRetriedEvery10s) {
  out(0).default_state.store(true);
  out(0).enabled.store(true);
  out(0).snmp_mode.store(fires_on_both);
  auto& clock = zt::qnv::testing::manual_clock();
  // The clock has to be in use before start(), so that the thread's waits depend on the simulated
  // time.
  zt::platform::use_clock(&clock);
  // Moves simulated time in steps of 50 ms until the condition holds or the limit has passed. The
  // short real sleep gives the service's thread a chance to act on each step. A condition that is
  // always false makes this a plain wait, which returns false.
  auto run_until = [&](const std::function<bool()>& done, std::chrono::nanoseconds limit) {
    auto end = clock.monotonic() + limit;
    while (!done()) {
      if (clock.monotonic() >= end) return false;
      clock.advance(50ms);
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };
  gpio().start();
  ASSERT_TRUE(run_until([&] { return outputs_word() == 1u && !events.trap_list().empty(); }, 5s));
  EXPECT_EQ((std::vector<std::string>{"o0 closed 1"}), events.trap_list());

  // The device goes away: the next poll fails and the thread waits 10 s
  // between attempts to open it again.
  fs::remove(root(zt::platform::GPIO_DEVICE));
  // Taken right after the removal, so the failing poll comes later than this. The attempts then
  // fall a little after 10 s and 20 s from here.
  const auto gone = clock.monotonic();
  ASSERT_FALSE(run_until([] { return false; }, 15s));
  // The file returns at about 15 s, between the two attempts. Its outputs are zero, so a 1 there
  // can only come from the service writing them again.
  set_words(0, 0);
  // Until about 19.5 s nothing may be written, which shows that the thread does not notice the
  // file's return early. The two seconds that follow cover the attempt at 20 s.
  ASSERT_FALSE(run_until([&] { return outputs_word() != 0; }, 4500ms));
  EXPECT_LT(clock.monotonic() - gone, 20s);
  ASSERT_TRUE(run_until([&] { return outputs_word() == 1u; }, 2s));
  EXPECT_GE(clock.monotonic() - gone, 20s);
  // The outputs were rewritten from their wanted states; nothing changed,
  // so nothing was raised.
  run_until([] { return false; }, 2s);
  EXPECT_EQ(1u, events.trap_list().size());
  EXPECT_EQ(1u, out(0).toggles.load());
}

TEST(GpioDevice, TheHostFileHoldsTheTwoWords) {
  zt::platform::testing::temp_root root;
  std::filesystem::create_directories(root("/dev"));
  EXPECT_EQ(-1, zt::platform::gpio_device_open());
  root.write(zt::platform::GPIO_DEVICE, "");
  int fd = zt::platform::gpio_device_open();
  ASSERT_GE(fd, 0);
  zt::platform::gpio_request_buffer b = {};
  // Filled with ones first, so that the zero read back proves the request wrote the word rather
  // than left it alone.
  zt::platform::set_gpio_word(b, 0, 0xFFFFFFFF);
  // An empty file reads as all open.
  ASSERT_EQ(0, zt::platform::gpio_device_request(fd, zt::platform::GPIO_READ_INPUTS_REQUEST, b));
  EXPECT_EQ(0u, zt::platform::gpio_word(b, 0));
  zt::platform::set_gpio_word(b, 1, 0x2);
  ASSERT_EQ(0, zt::platform::gpio_device_request(fd, zt::platform::GPIO_WRITE_OUTPUTS_REQUEST, b));
  std::string file = root.read(zt::platform::GPIO_DEVICE);
  ASSERT_EQ(8u, file.size());
  // The length is given because the text contains zero bytes. The outputs are the second word, low
  // byte first, and the inputs before them are filled with zeros.
  EXPECT_EQ(std::string("\0\0\0\0\2\0\0\0", 8), file);
  EXPECT_EQ(-1, zt::platform::gpio_device_request(fd, 0x1234, b));
  EXPECT_EQ(ENOTTY, errno);

  // Nobody advances this clock, so the 200 ms measured below come from the wait itself moving it.
  zt::platform::simulated_clock clock(true);
  zt::platform::use_clock(&clock);
  auto before = clock.monotonic();
  EXPECT_EQ(1, zt::platform::gpio_device_wait(fd));
  EXPECT_EQ(200ms, clock.monotonic() - before);
  // The clock is local to this test and must be taken out of use before it is destroyed.
  zt::platform::use_clock(nullptr);

  std::filesystem::remove(root(zt::platform::GPIO_DEVICE));
  // On Linux an open descriptor outlives the removal of its file, so this error is the emulation's
  // own way of showing that a device went away.
  EXPECT_EQ(-1, zt::platform::gpio_device_request(fd, zt::platform::GPIO_READ_INPUTS_REQUEST, b));
  EXPECT_EQ(ENODEV, errno);
  EXPECT_EQ(-1, zt::platform::gpio_device_wait(fd));
  zt::platform::gpio_device_close(fd);
}

// The SNMP tables' cells, and a write of output 1's state: held until the
// commit, then applied by the next poll.
TEST_F(gpio_test, TheSnmpTablesReadThePointsAndAnOutputIsSetAtTheCommit) {
  using zt::qnv::gpio::snmp::inputs_table_handler;
  using zt::qnv::gpio::snmp::outputs_table_handler;
  inputs_table_handler inputs(gpio());
  outputs_table_handler outputs(gpio());
  EXPECT_EQ(2u, inputs.rows());
  EXPECT_EQ(5u, outputs.columns());
  in(1).label("Door");
  in(1).toggles.store(3);
  in(1).closed_time.store(45);
  in(1).closed.store(true);
  // Returns the length for a text, the value for a number and -1 for a refused cell. The data
  // points into memory the handler reuses, so it is read before the next call.
  auto number = [](zt::qnv::gpio::snmp::inputs_table_handler& h, unsigned row, unsigned column,
                   unsigned char want_type) -> long {
    unsigned char type = 0;
    unsigned char const* data = nullptr;
    unsigned length = 0;
    if (!h.get_column(row, column, type, data, length)) return -1;
    EXPECT_EQ(type, want_type) << column;
    if (type == ASN_OCTET_STR) return static_cast<long>(length);
    std::uint32_t v = 0;
    std::memcpy(&v, data, sizeof v);
    return v;
  };
  EXPECT_EQ(4, number(inputs, 1, 2, ASN_OCTET_STR)) << "the label's length";
  EXPECT_EQ(1, number(inputs, 1, 3, ASN_INTEGER));
  EXPECT_EQ(3, number(inputs, 1, 4, ASN_COUNTER));
  EXPECT_EQ(450, number(inputs, 1, 5, ASN_TIMETICKS)) << "tenths as hundredths";
  // Columns 2 to 5 can be read; 1 and 6 are refused. Rows count from 0 here, so row 2 is already
  // past the second input.
  EXPECT_EQ(-1, number(inputs, 1, 1, 0));
  EXPECT_EQ(-1, number(inputs, 1, 6, 0));
  EXPECT_EQ(-1, number(inputs, 2, 3, 0));

  const long five = 5, one = 1, zero = 0;
  EXPECT_FALSE(inputs.mib_set(0, 3, &one, sizeof one)) << "inputs are read-only";
  EXPECT_FALSE(outputs.mib_set(0, 2, &one, sizeof one)) << "only the state is writable";
  // The length must be that of a long, so this expects a host where a long is not 4 bytes.
  EXPECT_FALSE(outputs.mib_set(0, 3, &one, 4)) << "the library's integers are longs";
  EXPECT_FALSE(outputs.mib_set(2, 3, &one, sizeof one));
  // Only the two states: another number is no state at all.
  EXPECT_EQ(outputs.mib_check(0, 3, &five, sizeof five), SNMP_ERR_WRONGVALUE);
  EXPECT_FALSE(outputs.mib_set(0, 3, &five, sizeof five));
  // The refused write has left no trace, so a later commit could not pick up a state from it.
  EXPECT_FALSE(out(0).pending.load());
  EXPECT_EQ(outputs.mib_check(0, 2, &one, sizeof one), SNMP_ERR_NOTWRITABLE);
  EXPECT_EQ(outputs.mib_check(0, 3, &one, sizeof one), SNMP_ERR_NOERROR);
  EXPECT_TRUE(outputs.mib_set(0, 3, &one, sizeof one));
  EXPECT_TRUE(out(0).pending.load());
  EXPECT_FALSE(out(0).closed.load()) << "not before the commit";
  EXPECT_TRUE(outputs.mib_commit(0, 3));
  EXPECT_TRUE(out(0).closed.load());
  EXPECT_TRUE(outputs.mib_undo());
  open();
  polls(1, true);
  EXPECT_EQ(1u, outputs_word());
  EXPECT_TRUE(outputs.mib_set(0, 3, &zero, sizeof zero));
  EXPECT_TRUE(outputs.mib_commit(0, 3));
  polls(1);
  EXPECT_EQ(0u, outputs_word());
}

}  // namespace
}  // namespace zt::qnv::gpio
