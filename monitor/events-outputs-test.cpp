// Output words and the hand-over of a firing mask to the owner's senders
// under the channel limiters.
#include "monitor/events-outputs.h"

#include "monitor/utils.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace ze = zt::qnv::events;
namespace zp = zt::platform;
using namespace std::chrono_literals;

namespace {

// Covers the words of the outputs in both directions, and send_outputs, which takes a firing mask,
// drops outputs whose channel limiter is full and hands the rest to a sender. A recording sender
// keeps the outputs in the order they were sent, while the returned mask tells which ones went
// out. The limiters count from call to call, so the order of the calls and clock steps within a
// test matters.
TEST(EventOutputs, WordsOfTheWebArea) {
  const char* words[] = {"snmp", "dnp3", "sms", "email"};
  for (unsigned i = 0; i < 4; ++i) {
    auto o = static_cast<ze::outputs>(i);
    EXPECT_STREQ(words[i], ze::output_word(o));
    // Starts as email so that a look-up which succeeds without setting the result is caught for
    // the first three words.
    ze::outputs back = ze::output_email;
    ASSERT_TRUE(ze::output_from_word(words[i], back));
    EXPECT_EQ(o, back);
  }
  EXPECT_EQ(nullptr, ze::output_word(static_cast<ze::outputs>(4)));
  // Words must match whole and in lower case; a failed look-up leaves this value as it was.
  ze::outputs untouched = ze::output_dnp3;
  for (const char* w : {"SNMP", "e-mail", "", "sms ", "snmpx"}) EXPECT_FALSE(ze::output_from_word(w, untouched)) << w;
  EXPECT_FALSE(ze::output_from_word(nullptr, untouched));
  EXPECT_EQ(ze::output_dnp3, untouched);
}

struct recording_sender : ze::output_sender {
  std::vector<ze::outputs> sent;
  void send(ze::outputs o) override { sent.push_back(o); }
};

class SendOutputs : public ::testing::Test {
 protected:
  SendOutputs() { zp::use_clock(&clock); }
  // Takes the clock out of use before the member is destroyed.
  ~SendOutputs() override { zp::use_clock(nullptr); }
  zp::simulated_clock clock{true, 3600s};
  recording_sender sender;
};

TEST_F(SendOutputs, EveryFiringOutputInOrderWithoutLimits) {
  ze::output_limits none;
  EXPECT_EQ(0xFu, ze::send_outputs(0xFF, none, sender));  // bits above 3 are not outputs
  EXPECT_EQ((std::vector<ze::outputs>{ze::output_snmp, ze::output_dnp3, ze::output_sms, ze::output_email}),
            sender.sent);
  sender.sent.clear();
  EXPECT_EQ(0xAu, ze::send_outputs(0xA, none, sender));
  EXPECT_EQ((std::vector<ze::outputs>{ze::output_dnp3, ze::output_email}), sender.sent);
  sender.sent.clear();
  EXPECT_EQ(0u, ze::send_outputs(0, none, sender));
  EXPECT_TRUE(sender.sent.empty());
}

TEST_F(SendOutputs, ALimitedChannelIsDroppedOnceItsWindowIsFull) {
  zt::qnv::rate_limit snmp;
  snmp.max_events = 2;
  snmp.period = 60;
  ze::output_limits limits;
  limits.channel[ze::output_snmp] = &snmp;

  // Two alarms pass; the third loses its notification but keeps its DNP3 event.
  EXPECT_EQ(0x3u, ze::send_outputs(0x3, limits, sender));
  EXPECT_EQ(0x3u, ze::send_outputs(0x3, limits, sender));
  EXPECT_EQ(0x2u, ze::send_outputs(0x3, limits, sender));
  // A firing without the SNMP output does not use up the limiter.
  EXPECT_EQ(0x2u, ze::send_outputs(0x2, limits, sender));
  // One second more than the period of 60, so both earlier SNMP events have left the window.
  clock.advance(61s);
  EXPECT_EQ(0x3u, ze::send_outputs(0x3, limits, sender));
  EXPECT_EQ((std::vector<ze::outputs>{ze::output_snmp, ze::output_dnp3, ze::output_snmp, ze::output_dnp3,
                                      ze::output_dnp3, ze::output_dnp3, ze::output_snmp, ze::output_dnp3}),
            sender.sent);
}

TEST_F(SendOutputs, EachChannelCountsAgainstItsOwnLimiter) {
  zt::qnv::rate_limit sms, email;
  sms.max_events = 1;
  email.max_events = 3;
  ze::output_limits limits;
  limits.channel[ze::output_sms] = &sms;
  limits.channel[ze::output_email] = &email;
  unsigned long sent[4];
  // The clock stands still, so all four calls fall into one window. SMS passes once and email
  // three times: 0xC, 0x8, 0x8, then 0.
  for (auto& s : sent) s = ze::send_outputs(0xC, limits, sender);
  EXPECT_EQ(0xCu, sent[0]);
  EXPECT_EQ(0x8u, sent[1]);
  EXPECT_EQ(0x8u, sent[2]);
  EXPECT_EQ(0x0u, sent[3]);
}

}  // namespace
