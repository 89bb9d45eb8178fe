// The outstation through its datalinks: request fragments in as master
// frames, response fragments out, on a simulated clock and a root of the
// test's own (the clock's setting is recorded there).
#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "platform/host-record.h"
#include "platform/testing/temp-root.h"
#include "zlb/dnp3/test-bytes.h"
#include "zlb/dnp3/test-outstation.h"

namespace zlb::dnp3 {
namespace {

using testing::hex;
using namespace std::chrono_literals;

// Each test builds points on a fresh bench, sends requests as hex text and compares whole response
// fragments byte for byte, so control byte, IIN bits, headers and objects are checked together.
// The fixture owns the clock, the temporary root and the bench, and its helpers wrap sending and
// collecting. State carries over between requests inside a test: the sequence, the channel's event
// list, the restart bit and the pending confirm all shape the next answer, so the order of the
// steps matters. Time passes just where a test advances the clock or ticks the bench, which makes
// time-outs and stamps exact. This constant is the fixture's starting wall time in milliseconds.
constexpr std::uint64_t NOW_MS = 1700000000250ULL;

// Expected time stamps are built with the stack's own 48-bit encoder and come out as six bytes of
// hex text, ready to be appended to an expected fragment.
std::string time48(std::uint64_t ms) {
  Bytes b;
  appendUINT48(b, ms);
  return hex(b);
}

// Fragments are compared as text so that a failed expectation prints readable bytes.
std::vector<std::string> hexes(std::vector<Bytes> const& fragments) {
  std::vector<std::string> out;
  for (auto const& f : fragments) out.push_back(hex(f));
  return out;
}

// Fixture for one outstation. The members below are built in the order they are declared, so the
// root and the simulated clock are already in place when the bench is constructed.
struct Dnp3OutstationTest : ::testing::Test {
  // Runs after the members are built, so the bench exists before the wall time is set. 1700000000
  // s plus 250000000 ns is NOW_MS.
  Dnp3OutstationTest() { clock.set_wall({1700000000, 250000000}); }
  // The destructor body runs before the members are destroyed, so the clock is uninstalled while
  // the object it points to is still alive.
  ~Dnp3OutstationTest() override { zt::platform::use_clock(nullptr); }

  // One request on datalink 0; the responses it drew.
  std::vector<std::string> ask(std::string const& request, int link = 0, std::string id = "T:10.0.0.2") {
    // Collecting empties the link's queue, so a later call sees just what was sent since. An empty
    // result means the request drew no answer.
    rig.send(testing::hex(request), link, std::move(id));
    return hexes(rig.responses(link));
  }
  // Collects without asking, for fragments the outstation sends by itself after a tick or a new
  // connection.
  std::vector<std::string> sent(int link = 0) { return hexes(rig.responses(link)); }
  // The master's first request lends it channel 0 (which clears its list).
  void attach() { ask("cf 01 3c 01 06"); }
  // The index must be one of the four channels, 0 to 3: get_channel gives null past them and the
  // result is dereferenced here.
  outstation_channel& channel(int i = 0) { return *rig.os.get_channel(i); }
  // Channel 0 dedicated to the master on datalink 0, unsolicited allowed.
  void persistent() {
    // The second argument below is the datalink. Tests that start without a connection pass -1
    // there instead of 0.
    std::string id = "T:10.0.0.2";
    rig.os.set_persistent_channel(0, 0, id, testing::MASTER_ADDRESS);
  }

  zt::platform::testing::temp_root root;
  zt::platform::simulated_clock clock{true, 1h};
  // The comma expression makes installing the clock part of member initialization, ahead of rig.
  // The flag's value itself carries no information.
  bool installed = (zt::platform::use_clock(&clock), true);
  // Declared last, so it is built after the clock is installed and destroyed before the clock
  // object and the root.
  testing::bench rig;
};

// Points and their encodings.

TEST_F(Dnp3OutstationTest, StaticReadsEncodeEachKindByGroupAndVariation) {
  // Points take their index in the order they are constructed. Holding them by pointer keeps their
  // addresses fixed while the vector grows.
  std::vector<std::unique_ptr<testing::binary_input>> inputs;
  // Inputs 0 and 8 are on. With input 1 switched on below, bits 0 and 1 make the first packed byte
  // 0x03, and input 8 makes the second 0x01.
  for (int i = 0; i < 9; ++i) inputs.push_back(std::make_unique<testing::binary_input>(rig.os, i == 0 || i == 8));
  testing::analog_input a0(rig.os, 10), a1(rig.os, 20), a2(rig.os, 30), a3(rig.os, 40);
  testing::analog_output out(rig.os, -2);
  // A value other than 0 or 1 shows that any nonzero value counts as on: it packs as one bit and
  // sets 0x80 in the flags.
  inputs[1]->value = 5;
  struct {
    char const* what;
    char const* request;
    char const* response;
  } const cases[] = {
      // The ninth packed input sets bit 0 of a second byte.
      {"nine packed inputs", "c0 01 01 01 06", "c0 81 80 00 01 01 00 00 08 03 01"},
      // Value 5 is on: flags 0x01 with the state bit.
      {"state with flags", "c0 01 01 02 00 01 01", "c0 81 80 00 01 02 00 01 01 81"},
      {"variation 0 is the default 2", "c0 01 01 00 00 07 08", "c0 81 80 00 01 02 00 07 08 01 81"},
      // Start 2 stop 9 over four points: 2 and 3.
      {"range cut to the list", "c0 01 1e 01 00 02 09", "c0 81 80 00 1e 01 00 02 03 01 1e 00 00 00 01 28 00 00 00"},
      {"16 bits without flags", "c0 01 1e 04 07 02", "c0 81 80 00 1e 04 00 00 01 0a 00 14 00"},
      {"range beyond the list", "c0 01 1e 01 00 05 09", "c0 81 80 00"},
      {"analog output 16 bits", "c0 01 28 02 06", "c0 81 80 00 28 02 00 00 00 01 fe ff"},
      // Single-precision floats, little-endian after the flags: 10.0 is
      // 0x41200000, 20.0 0x41a00000, 30.0 0x41f00000, 40.0 0x42200000, -2.0
      // 0xc0000000.
      {"float analog input", "c0 01 1e 05 06",
       "c0 81 80 00 1e 05 00 00 03 01 00 00 20 41 01 00 00 a0 41 01 00 00 f0 41 01 00 00 20 42"},
      {"float analog output", "c0 01 28 03 06", "c0 81 80 00 28 03 00 00 00 01 00 00 00 c0"},
      {"no points of the kind", "c0 01 0a 02 06", "c0 81 80 00"},
  };
  // Every request uses sequence 0 again, and each is answered anew: a repeated sequence is not
  // taken for a duplicate here.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c.request), std::vector<std::string>{c.response});
  }
  // Kept out of the table because the expected time is computed at run time. The reply repeats the
  // one-byte count header, 07 01, before the six time bytes.
  EXPECT_EQ(ask("c0 01 32 01 07 01"), std::vector<std::string>{"c0 81 80 00 32 01 07 01 " + time48(NOW_MS)});
}

// The answer has one range header for each kind: binary inputs, analog inputs, binary outputs,
// analog outputs, counters, then frozen counters. A master relies on the headers, not on position,
// but the order is fixed here byte for byte.
TEST_F(Dnp3OutstationTest, ClassZeroListsEveryKindInOrderAndFrozenCountersOnlyWhenFreezable) {
  testing::binary_input bi(rig.os, 1);
  testing::analog_input ai(rig.os, 7);
  testing::binary_output bo(rig.os, 0);
  testing::analog_output ao(rig.os, 3);
  // Construction order gives the plain counter index 0 and the freezable one index 1, so the
  // frozen range below starts and stops at 1.
  testing::counter plain(rig.os, 4, false), freezable(rig.os, 9, true);
  EXPECT_EQ(ask("c0 01 3c 01 06"), std::vector<std::string>{
                                       "c0 81 80 00 01 02 00 00 00 81 1e 01 00 00 00 01 07 00 00 00"
                                       " 0a 02 00 00 00 01 28 01 00 00 00 01 03 00 00 00"
                                       " 14 01 00 00 01 01 04 00 00 00 01 09 00 00 00"
                                       // group 21 for the freezable counter (index 1) only
                                       " 15 01 00 01 01 01 00 00 00 00"});
}

TEST_F(Dnp3OutstationTest, FreezingCopiesFreezableCountersAndStampsTheFreeze) {
  testing::counter plain(rig.os, 7, false), freezable(rig.os, 9, true);
  testing::analog_input ai(rig.os, 11);
  // Minus one means the point has no object of that kind. It is what keeps the plain counter out
  // of the frozen reads below.
  EXPECT_EQ(plain.get_default_group(frozen_static_group), -1);
  EXPECT_EQ(plain.get_default_group(frozen_event_group), -1);
  EXPECT_EQ(freezable.get_default_group(frozen_static_group), 21);
  // Function 7 freezes and answers with an empty response. At this moment the freezable counter
  // holds 9 and the analog input 11.
  EXPECT_EQ(ask("c0 07"), std::vector<std::string>{"c0 81 80 00"});
  // Values change after the freeze, so the reads below can tell the frozen copy (9) from the
  // running value (200).
  plain.value = 100;
  freezable.value = 200;
  ai.value = 12;
  // Variation 2 reports the frozen value; the plain counter has none.
  EXPECT_EQ(ask("c1 01 15 02 06"), std::vector<std::string>{"c1 81 80 00 15 02 00 01 01 01 09 00"});
  // With time: the freeze's own time, not 1970.
  EXPECT_EQ(ask("c2 01 15 05 06"),
            std::vector<std::string>{"c2 81 80 00 15 05 00 01 01 01 09 00 00 00 " + time48(1700000000000ULL)});
  // Group 20 still reports the running values, 100 as 64 and 200 as c8, for both counters.
  EXPECT_EQ(ask("c3 01 14 01 06"), std::vector<std::string>{"c3 81 80 00 14 01 00 00 01 01 64 00 00 00 01 c8 00 00 00"});
  // Freeze and clear zeroes the freezable counter only.
  EXPECT_EQ(ask("c4 09"), std::vector<std::string>{"c4 81 80 00"});
  EXPECT_EQ(freezable.value, 0);
  EXPECT_EQ(plain.value, 100);
  EXPECT_EQ(freezable.frozen_value, 200);
  // Analog inputs are frozen by the same request: this is the value at the second freeze, not the
  // 11 of the first.
  EXPECT_EQ(ai.frozen_value, 12);
  // Without acknowledgement: nothing is sent, the freeze happens.
  freezable.value = 5;
  // Function 8 is the variant without a response, so silence is the correct outcome and the effect
  // has to be read from the point itself.
  EXPECT_TRUE(ask("c5 08").empty());
  EXPECT_EQ(freezable.frozen_value, 5);
}

// An event holds a copy of the value taken when it was raised. The input moves on to 4 before the
// read, and the read still reports 3.
TEST_F(Dnp3OutstationTest, EventsKeepTheirValueAndClassZeroRaisesNone) {
  // A master's first request clears the list of the channel it takes, so it has to come before the
  // events are raised or they would be lost.
  attach();
  testing::analog_input ai(rig.os, 3);
  testing::binary_input quiet(rig.os, 1);
  ai.new_event();
  ai.value = 4;
  // A point in class 0 stays readable as static data but puts nothing in the event list.
  quiet.assign_class(0);
  quiet.new_event();
  EXPECT_EQ(channel().events.size(), 1u);
  EXPECT_EQ(ask("c0 01 20 01 06"), std::vector<std::string>{"e0 81 80 00 20 01 17 01 00 01 03 00 00 00"});
  // With no binary event to report, the control byte is c1 and not e1: a confirm is asked only for
  // a response that carries events.
  EXPECT_EQ(ask("c1 01 02 00 06"), std::vector<std::string>{"c1 81 80 00"});
}

TEST_F(Dnp3OutstationTest, EventReadsEncodeEachKindsCopyInTheAskedVariation) {
  attach();
  testing::binary_output bo(rig.os, 1);
  testing::analog_output ao(rig.os, -2);
  // 70000 is 0x11170, so it needs more than 16 bits. The 32-bit variations send 70 11 01 00, the
  // 16-bit ones just the low half, 70 11.
  testing::counter c(rig.os, 70000, false);
  bo.new_event();
  ao.new_event();
  c.new_event();
  // The live values are overwritten before any read, so an answer built from the point instead of
  // from the event would fail the comparison.
  bo.value = 0;
  ao.value = 9;
  c.value = 1;
  std::string t = " " + time48(NOW_MS);
  struct {
    char const* request;
    std::string response;
  } const cases[] = {
      // IIN1 0x02 while a class 1 event has not been reported yet.
      {"c0 01 0b 02 06", "e0 81 82 00 0b 02 17 01 00 81" + t},
      {"c1 01 2a 01 06", "e1 81 82 00 2a 01 17 01 00 01 fe ff ff ff"},
      {"c2 01 2a 04 06", "e2 81 82 00 2a 04 17 01 00 01 fe ff" + t},
      {"c3 01 16 01 06", "e3 81 80 00 16 01 17 01 00 01 70 11 01 00"},
      {"c4 01 16 06 06", "e4 81 80 00 16 06 17 01 00 01 70 11" + t},
      {"c5 01 16 00 06", "e5 81 80 00 16 05 17 01 00 01 70 11 01 00" + t},
      // Floating point is not served: nothing, and no confirm asked.
      {"c6 01 2a 05 06", "c6 81 80 00"},
  };
  // No answer is confirmed, and each new request takes the place of the missing confirm. The
  // events stay in the list, which is why the same output and counter events can be read again in
  // another variation. They still count as reported, so IIN1 falls to 0x80 once the counter's
  // event has gone out.
  for (auto const& k : cases) {
    SCOPED_TRACE(k.request);
    EXPECT_EQ(ask(k.request), std::vector<std::string>{k.response});
  }
}

TEST_F(Dnp3OutstationTest, ConnectionsComeAndGoWithoutLosingTheChannelsEvents) {
  std::string id = "T:10.0.0.2";
  rig.os.set_persistent_channel(0, -1, id, testing::MASTER_ADDRESS);
  testing::binary_input b(rig.os, 1);
  b.set_unsolicit_enabled(true);
  b.new_event();
  // No datalink is bound yet, so the report can't be sent and the tick leads to a connection
  // request instead.
  rig.tick();
  // No datalink: the channel asks for a connection, then hears of the data.
  EXPECT_EQ(rig.connection_requests, (std::vector<std::pair<int, bool>>{{0, false}}));
  // The master's first frame binds the datalink and the waiting report goes
  // out on it (a stray confirm itself draws nothing).
  EXPECT_EQ(ask("d0 00"), std::vector<std::string>{"f2 82 80 00 02 02 17 01 00 81 " + time48(NOW_MS)});
  EXPECT_EQ(rig.connection_requests, (std::vector<std::pair<int, bool>>{{0, false}, {0, true}}));
  EXPECT_EQ(channel().transport.link, rig.os.datalinks[0].get());
  EXPECT_TRUE(ask("d2 00").empty());
  EXPECT_TRUE(channel().events.empty());
  // Raised but not ticked, so this event is still waiting when the connection ends.
  b.new_event();
  EXPECT_TRUE(rig.os.check_datalink(0));
  rig.os.end_connection(0);
  EXPECT_FALSE(rig.os.check_datalink(0));
  EXPECT_FALSE(rig.os.check_datalink(7));
  // The channel holds a plain pointer to the datalink, so it must be cleared when the connection
  // ends. The association's events survive for the next one.
  EXPECT_EQ(channel().transport.link, nullptr);
  EXPECT_EQ(channel().last_activity, 0);
  EXPECT_EQ(channel().events.size(), 1u);
  EXPECT_EQ(rig.os.get_channel(4), nullptr);
}

TEST_F(Dnp3OutstationTest, ControlBlockDecodesItsElevenBytesAndThrowsWhenCut) {
  // 0x41 splits into operation 1 in the low bits and trip_close 1 in the top two. 10 27 00 00 is
  // 0x2710, or 10000, and 20 4e 00 00 is 0x4e20, or 20000. The eleventh byte is 07, and the final
  // ff belongs to whatever follows.
  Bytes block = testing::hex("41 02 10 27 00 00 20 4e 00 00 07 ff");
  crob_parameters p;
  p.decode(block);
  EXPECT_EQ(p.operation, 1);
  EXPECT_EQ(p.trip_close, 1);
  EXPECT_EQ(p.count, 2);
  EXPECT_EQ(p.on_time, 10000u);
  EXPECT_EQ(p.off_time, 20000u);
  // Decoding takes its bytes off the front of the buffer, so exactly one must be left.
  EXPECT_EQ(hex(block), "ff");
  Bytes cut = testing::hex("03 01 00 00");
  // Input that ends too early is signalled by throwing an int, not by a return value. The
  // cut-request test further down relies on the same type.
  EXPECT_THROW(p.decode(cut), int);
}

// Event reads, confirmation and the event list.

TEST_F(Dnp3OutstationTest, ClassReadsTakeTheirClassEachInItsOwnHeaderAndCountReadsTheOldest) {
  attach();
  testing::binary_input b0(rig.os, 1), b1(rig.os, 0);
  b1.assign_class(2);
  b0.new_event();
  b1.new_event();
  // Gives b0 two events with different states, on and then off, so the expected bytes also prove
  // their order.
  b0.value = 0;
  b0.new_event();
  std::string t = " " + time48(NOW_MS);
  // IIN1 0x04: the class 2 event waits.
  EXPECT_EQ(ask("c0 01 3c 02 06"),
            std::vector<std::string>{"e0 81 84 00 02 02 17 01 00 81" + t + " 02 02 17 01 00 01" + t});
  EXPECT_EQ(ask("c1 01 02 00 07 01"), std::vector<std::string>{"e1 81 84 00 02 02 17 01 00 81" + t});
  // One header with count 3: index 0 on, index 1 off, index 0 off. Variation 1 carries no time,
  // and IIN1 is back to 0x80 because every event has now been reported.
  EXPECT_EQ(ask("c2 01 02 01 06"), std::vector<std::string>{"e2 81 80 00 02 01 17 03 00 81 01 01 00 01"});
}

TEST_F(Dnp3OutstationTest, ConfirmWithTheResponsesSequenceRemovesTheReportedEventsOnly) {
  attach();
  testing::binary_input b(rig.os, 1);
  b.new_event();
  EXPECT_EQ(ask("c3 01 02 01 06"), std::vector<std::string>{"e3 81 80 00 02 01 17 01 00 81"});
  EXPECT_EQ(channel().state, outstation_channel::wait_sol_confirm);
  // Raised while the confirm is pending. It was not in the response, so the confirm must not
  // remove it.
  b.new_event();
  EXPECT_TRUE(ask("c4 00").empty());  // another sequence: ignored
  EXPECT_EQ(channel().events.size(), 2u);
  EXPECT_TRUE(ask("c3 00").empty());
  EXPECT_EQ(channel().state, outstation_channel::idle);
  ASSERT_EQ(channel().events.size(), 1u);
  // The survivor is the second event; the first was marked as reported when its response was
  // built.
  EXPECT_FALSE(channel().events.front().reported);
  // A stray confirm in idle changes nothing.
  EXPECT_TRUE(ask("c3 00").empty());
  EXPECT_EQ(channel().events.size(), 1u);
  // No confirm at all: the wait ends at the first time-out, events kept.
  EXPECT_EQ(ask("c5 01 02 01 06").size(), 1u);
  rig.tick(50);
  EXPECT_EQ(channel().state, outstation_channel::idle);
  EXPECT_EQ(channel().events.size(), 1u);
  EXPECT_TRUE(sent().empty());
}

// Answers larger than one fragment.

// The objects of response fragments whose headers are all analog inputs
// with flags (group 30 variation 1): index and value, in order.
std::vector<std::pair<std::uint32_t, std::int32_t>> analog_values(std::vector<Bytes> fragments) {
  std::vector<std::pair<std::uint32_t, std::int32_t>> out;
  for (Bytes& f : fragments) {
    // Skips the control byte, the function code and the two IIN bytes, which start every response
    // fragment.
    f.erase(f.begin(), f.begin() + 4);
    while (!f.empty()) {
      object::header h;
      h.decode(f);
      // Checked before any object is read, since the loop below is right just for five-byte
      // objects in a start-stop range. On another header the values gathered so far are returned
      // and the test has already failed.
      if (h.group != 30 || h.variation != 1 || h.mode != object::range) {
        ADD_FAILURE() << "header " << int(h.group) << "/" << int(h.variation) << " mode " << h.mode;
        return out;
      }
      // The stop index is inclusive. Decoding the header removed it from the fragment, so flags
      // and value are next in line.
      for (std::uint32_t i = h.start; i <= h.stop; ++i) {
        EXPECT_EQ(removeUINT8(f), 1);  // on-line
        out.emplace_back(i, removeINT32(f));
      }
    }
  }
  return out;
}

TEST_F(Dnp3OutstationTest, AnAnswerLargerThanAFragmentGoesOutFragmentByFragmentEachConfirmedFirst) {
  attach();
  std::vector<std::unique_ptr<testing::analog_input>> inputs;
  // Values run from -100 to 2897 without repeating, so an object lost, doubled or swapped at a
  // fragment border shows up, and so does a wrong sign.
  for (int i = 0; i < 1000; ++i) inputs.push_back(std::make_unique<testing::analog_input>(rig.os, 3 * i - 100));
  // 1000 objects of 5 bytes: three fragments. Sequence 15 wraps to 0 and 1.
  std::vector<Bytes> got;
  std::vector<Bytes> first = rig.responses();
  rig.send(testing::hex("cf 01 3c 01 06"));
  first = rig.responses();
  // Just one fragment may be out at a time; the next is held back until this one is confirmed.
  ASSERT_EQ(first.size(), 1u);
  // FIR, CON, sequence 15; no FIN.
  EXPECT_EQ(hex(Bytes(first[0].begin(), first[0].begin() + 4)), "af 81 80 00");
  EXPECT_LE(first[0].size(), transport::MAX_FRAGMENT);
  got.push_back(first[0]);
  EXPECT_TRUE(ask("c0 00").empty());  // another sequence: nothing more
  rig.send(testing::hex("cf 00"));
  std::vector<Bytes> second = rig.responses();
  ASSERT_EQ(second.size(), 1u);
  // 0x20 asks for a confirm with neither FIR nor FIN: a middle fragment. The sequence went from 15
  // to 0.
  EXPECT_EQ(hex(Bytes(second[0].begin(), second[0].begin() + 4)), "20 81 80 00");
  got.push_back(second[0]);
  rig.send(testing::hex("c0 00"));
  std::vector<Bytes> third = rig.responses();
  ASSERT_EQ(third.size(), 1u);
  // FIN, no confirm asked for the last: no events in it.
  EXPECT_EQ(hex(Bytes(third[0].begin(), third[0].begin() + 4)), "41 81 80 00");
  got.push_back(third[0]);
  EXPECT_EQ(channel().state, outstation_channel::idle);
  EXPECT_TRUE(ask("c1 00").empty());

  auto values = analog_values(got);
  ASSERT_EQ(values.size(), 1000u);
  // The fragments put together must give each index once and in order, across the borders too.
  for (std::uint32_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(values[i].first, i);
    EXPECT_EQ(values[i].second, static_cast<std::int32_t>(3 * i) - 100);
  }
}

TEST_F(Dnp3OutstationTest, ATimeOutOrAnotherRequestEndsAnAnswerWhereItStands) {
  attach();
  std::vector<std::unique_ptr<testing::analog_input>> inputs;
  // Enough points for several fragments, so an answer is still unfinished when the time-out or the
  // new request comes.
  for (int i = 0; i < 1000; ++i) inputs.push_back(std::make_unique<testing::analog_input>(rig.os, i));
  EXPECT_EQ(ask("c2 01 3c 01 06").size(), 1u);
  rig.tick(50);  // the confirm time-out
  EXPECT_EQ(channel().state, outstation_channel::idle);
  // A confirm that arrives after the time-out does not resume the answer.
  EXPECT_TRUE(ask("c2 00").empty());
  // A new request in place of the confirm is answered from its start.
  EXPECT_EQ(ask("c3 01 3c 01 06").size(), 1u);
  // This request comes instead of the confirm for c3. It is served at once, and the rest of the
  // earlier answer is dropped, so neither confirm below draws another fragment.
  std::vector<std::string> again = ask("c4 01 1e 01 00 00 01");
  EXPECT_EQ(again, std::vector<std::string>{"c4 81 80 00 1e 01 00 00 01 01 00 00 00 00 01 01 00 00 00"});
  EXPECT_TRUE(ask("c3 00").empty());
  EXPECT_TRUE(ask("c4 00").empty());
}

TEST_F(Dnp3OutstationTest, EventsOverSeveralFragmentsGoOnlyOnTheirFragmentsConfirm) {
  // A separate bench with a larger event list: the fixture's own keeps at most 101 events, too few
  // to fill several fragments.
  testing::bench big(400);
  testing::analog_input ai(big.os, 0);
  auto control = [](Bytes const& f) { return hex(Bytes(f.begin(), f.begin() + 4)); };
  // Counts the events in a response, or gives -1 on a header of another kind. It takes the
  // fragment by value because decoding consumes it.
  auto events_in = [](Bytes f) {
    int n = 0;
    f.erase(f.begin(), f.begin() + 4);
    while (!f.empty()) {
      object::header h;
      h.decode(f);
      if (h.group != 32 || h.mode != object::count_with_index) return -1;
      // One byte of index, one of flags, four of value and six of time. Just one object is skipped
      // for each header, which holds because a class read writes a header for every event.
      f.erase(f.begin(), f.begin() + 12);  // index, flags, value, time
      n += static_cast<int>(h.count);
    }
    return n;
  };
  // Binds the channel first, since this request would otherwise clear the events raised below.
  big.send(testing::hex("cf 01 3c 01 06"));
  big.responses();
  for (int i = 0; i < 300; ++i) {
    // The value numbers the event, so the front of the list later shows how far the confirms have
    // got.
    ai.value = i;
    ai.new_event();
  }
  auto& c = *big.os.get_channel(0);
  // 300 events of 16 bytes each (a header apiece): 127 a fragment.
  big.send(testing::hex("c0 01 3c 02 06"));
  std::vector<Bytes> f = big.responses();
  ASSERT_EQ(f.size(), 1u);
  // Class 1 events are left unreported: IIN1 0x02.
  EXPECT_EQ(control(f[0]), "a0 81 82 00");
  // 127 events take 2032 bytes, 2036 with the four bytes in front. One more would need 2052 and no
  // longer fits.
  EXPECT_EQ(events_in(f[0]), 127);
  big.send(testing::hex("c0 00"));
  // The confirm removes just the 127 events of the first fragment: 300 - 127 = 173.
  EXPECT_EQ(c.events.size(), 173u);
  f = big.responses();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(control(f[0]), "21 81 82 00");
  EXPECT_EQ(events_in(f[0]), 127);
  // Never confirmed: its events stay, unreported, and the rest is dropped.
  big.tick(50);
  EXPECT_TRUE(big.responses().empty());
  EXPECT_EQ(c.events.size(), 173u);
  // Events sent but not confirmed in time lose their reported mark, so they count as waiting again
  // and the next read begins with them.
  for (auto const& e : c.events) EXPECT_FALSE(e.reported);
  big.send(testing::hex("c2 01 3c 02 06"));
  f = big.responses();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(control(f[0]), "a2 81 82 00");
  // The new read starts at event 127, the first one never confirmed.
  EXPECT_EQ(c.events.front().int_value(), 127);
  big.send(testing::hex("c2 00"));
  f = big.responses();
  ASSERT_EQ(f.size(), 1u);
  // The last carries events: FIN and CON; nothing waits any more.
  EXPECT_EQ(control(f[0]), "63 81 80 00");
  // 173 - 127 = 46 events remain for the last fragment.
  EXPECT_EQ(events_in(f[0]), 46);
  big.send(testing::hex("c3 00"));
  EXPECT_TRUE(c.events.empty());
  EXPECT_EQ(c.state, outstation_channel::idle);
}

// IIN1 carries 0x02, 0x04 and 0x08 for waiting events of classes 1, 2 and 3, on top of the restart
// bit 0x80. All three give 0x8e; once class 2 is reported, 0x8a remains.
TEST_F(Dnp3OutstationTest, Iin1TellsWhichClassesHaveEventsNotYetReported) {
  attach();
  testing::binary_input b1(rig.os, 1), b2(rig.os, 1), b3(rig.os, 1);
  b2.assign_class(2);
  b3.assign_class(3);
  b1.new_event();
  b2.new_event();
  b3.new_event();
  struct {
    char const* request;
    char const* start;  // of the answer
  } const cases[] = {
      {"c0 01 3c 01 06", "c0 81 8e 00"},  // class 0: all three wait
      {"c1 01 3c 03 06", "e1 81 8a 00"},  // class 2 read: 1 and 3 still wait
      {"c1 00", ""},
      {"c3 01 3c 02 06 3c 04 06", "e3 81 80 00"},
      {"c3 00", ""},
      {"c5 01 3c 01 06", "c5 81 80 00"},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.request);
    std::vector<std::string> got = ask(k.request);
    // An empty expectation marks a confirm, which must draw no response at all.
    if (*k.start == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    // Four bytes as spaced hex are eleven characters. The static objects after them are not the
    // subject here.
    EXPECT_EQ(got[0].substr(0, 11), k.start);
  }
  EXPECT_TRUE(channel().events.empty());
}

TEST_F(Dnp3OutstationTest, TheListKeepsAtMostOneMoreThanItsLimitDroppingTheOldest) {
  testing::analog_input ai(rig.os, 0);
  // 102 events with values 0 to 101. The last one pushes out event 0, leaving values 1 to 101.
  for (int i = 0; i < 102; ++i) {
    ai.value = i;
    ai.new_event();
  }
  // Each channel keeps its own list and fills it even though no master has attached yet.
  for (int c = 0; c < 4; ++c) {
    ASSERT_EQ(channel(c).events.size(), 101u);
    EXPECT_EQ(channel(c).events.front().int_value(), 1);
    EXPECT_EQ(channel(c).events.back().int_value(), 101);
  }
}

// Masters and channels.

TEST_F(Dnp3OutstationTest, FourMastersTakeAChannelEachAndAFifthTakesTheLeastRecentlyActive) {
  for (int m = 0; m < 4; ++m) {
    // Without a step in time the channels would share one activity time, and the least recently
    // active one could not be told apart.
    clock.advance(1s);
    EXPECT_EQ(ask("c0 01 3c 01 06", m, "T:10.0.0." + std::to_string(m + 1)).size(), 1u) << m;
  }
  for (int m = 0; m < 4; ++m) EXPECT_EQ(channel(m).association.id, "T:10.0.0." + std::to_string(m + 1));
  clock.advance(1s);
  ask("c1 01 3c 01 06", 0, "T:10.0.0.1");  // master 1 is active again: master 2 is now the oldest
  clock.advance(1s);
  EXPECT_EQ(ask("c0 01 3c 01 06", 4, "T:10.0.0.5").size(), 1u);
  EXPECT_EQ(channel(1).association.id, "T:10.0.0.5");
  // The newcomer starts with nothing but the restart indication, whatever the former master of
  // this channel had done.
  EXPECT_EQ(channel(1).iin, application::IIN_DEVICE_RESTART);
  EXPECT_EQ(channel(0).association.id, "T:10.0.0.1");
}

TEST_F(Dnp3OutstationTest, MastersOtherThanTheConfiguredOnesAreDroppedWhenEveryChannelIsDedicated) {
  // All four channels are reserved for the masters 10 to 13, without a datalink. None is left to
  // lend, so a master not among them gets no answer.
  for (int c = 0; c < 4; ++c) {
    std::string id = "T:10.0.0." + std::to_string(c + 10);
    rig.os.set_persistent_channel(c, -1, id, testing::MASTER_ADDRESS);
  }
  EXPECT_TRUE(ask("c0 01 3c 01 06").empty());
  // The second configured master is recognised by its id and address on whichever datalink it
  // arrives.
  EXPECT_EQ(ask("c0 01 3c 01 06", 1, "T:10.0.0.11").size(), 1u);
}

// Writes.

TEST_F(Dnp3OutstationTest, TimeWritesSetTheUnitsClockShiftedByTheTimezoneOffset) {
  struct {
    int offset;
    char const* record;
  } const cases[] = {{0, "settimeofday 1600000000.123000\n"}, {60, "settimeofday 1600003600.123000\n"}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.offset);
    // Removes the record of the former case, so the text read below comes from this write alone.
    std::remove(root(zt::platform::HOST_RECORD_PATH).c_str());
    // The offset is in minutes and is added when the clock is set: 60 turns 1600000000 s into
    // 1600003600. Stamps take it off again.
    rig.os.set_timezone_offset(c.offset);
    EXPECT_EQ(ask("c0 02 32 01 07 01 " + time48(1600000000123ULL)), std::vector<std::string>{"c0 81 80 00"});
    EXPECT_EQ(root.read(zt::platform::HOST_RECORD_PATH), c.record);
    // Stamps are in the master's time base again.
    EXPECT_EQ(rig.os.get_time_stamp(), 1600000000123ULL);
  }
  // A time the unit's clock cannot hold is refused and never set.
  std::remove(root(zt::platform::HOST_RECORD_PATH).c_str());
  // The last byte, 27, is the highest of the six: 0x27 shifted left by 40 bits is about 42.9
  // billion seconds. The refusal shows as 0x04 in IIN2.
  EXPECT_EQ(ask("c1 02 32 01 07 01 00 00 00 00 00 27"), std::vector<std::string>{"c1 81 80 04"});
  EXPECT_EQ(root.read(zt::platform::HOST_RECORD_PATH), "");
  EXPECT_EQ(rig.os.get_time_stamp(), 1600000000123ULL);
}

// The rows run on one channel in this order. The first clears the restart bit, so the later rows
// expect IIN1 0x00 where other tests see 0x80.
TEST_F(Dnp3OutstationTest, WritesAnswerNullWhenAllIsTakenAndAParameterErrorOtherwise) {
  struct {
    char const* what;
    char const* request;
    char const* response;
  } const cases[] = {
      // Clearing the restart bit: this and later responses carry IIN1 0x00.
      {"restart bit", "c0 02 50 01 00 07 07 00", "c0 81 00 00"},
      {"after it", "c1 01 3c 01 06", "c1 81 00 00"},
      {"another indication", "c2 02 50 01 00 04 04 00", "c2 81 00 04"},
      {"common time of occurrence", "c3 02 33 01 07 01 00 00 00 00 00 00", "c3 81 00 00"},
      {"unknown object", "c4 02 1e 01 00 00 00 00 00 00 00 00", "c4 81 00 04"},
      {"invalid header", "c5 02 32 01 0f", "c5 81 00 04"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c.request), std::vector<std::string>{c.response});
  }
}

TEST_F(Dnp3OutstationTest, RelativeTimesCountFromTheMastersCommonTimeOfOccurrence) {
  attach();
  testing::binary_input b(rig.os, 1);
  b.new_event();
  // The common time must be written before the relative read, which is measured from it. IIN1 0x82
  // shows the event still waiting.
  EXPECT_EQ(ask("c0 02 33 01 07 01 " + time48(NOW_MS - 42000)), std::vector<std::string>{"c0 81 82 00"});
  EXPECT_EQ(ask("c1 01 02 03 06"), std::vector<std::string>{"e1 81 80 00 02 03 17 01 00 81 2a 00"});
  // The relative time has 16 bits. A span too long for it stops at the largest value instead of
  // wrapping.
  EXPECT_EQ(rig.os.elapsed_since_cto(NOW_MS + 70000000ULL), 0xFFFF);
  // A stamp from before the common time gives 0, not a huge unsigned difference.
  EXPECT_EQ(rig.os.elapsed_since_cto(0), 0);
}

// Unsolicited reporting.

TEST_F(Dnp3OutstationTest, UnsolicitedReportsGoOutForEnabledClassesWithRetriesAtOneSequence) {
  persistent();
  testing::binary_input b1(rig.os, 1), b2(rig.os, 1);
  b2.assign_class(2);
  // Enables class 2 alone. The tick after b1's event therefore has nothing it may send.
  EXPECT_EQ(ask("c0 14 3c 03 06"), std::vector<std::string>{"c0 81 80 00"});
  b1.new_event();  // class 1: not enabled
  rig.tick();
  EXPECT_TRUE(sent().empty());
  b2.new_event();
  rig.tick();
  // The class 1 event, never reported, shows in IIN1.
  std::string report = "f1 82 82 00 02 02 17 01 01 81 " + time48(NOW_MS);
  EXPECT_EQ(sent(), std::vector<std::string>{report});
  EXPECT_EQ(channel().state, outstation_channel::wait_unsol_confirm);
  // No confirm arrives, so the same bytes go out again. The unchanged sequence lets the master
  // recognise a repeat.
  rig.tick(50);
  EXPECT_EQ(sent(), std::vector<std::string>{report});
  rig.tick(50);
  EXPECT_EQ(sent(), std::vector<std::string>{report});
  rig.tick(50);  // three sends in all, then the wait ends
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(channel().state, outstation_channel::idle);
  // After the last attempt the channel stays silent: the old event alone does not start a new
  // series.
  rig.tick(200);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Dnp3OutstationTest, AReadWaitsBehindAnUnsolicitedResponseUntilItsConfirm) {
  persistent();
  testing::binary_input b(rig.os, 1);
  b.set_unsolicit_enabled(true);
  b.new_event();
  rig.tick();
  EXPECT_EQ(sent().size(), 1u);
  // Held back, not refused: the read is kept until the wait for the unsolicited confirm is over.
  EXPECT_TRUE(ask("c5 01 01 02 06").empty());
  EXPECT_TRUE(ask("d0 00").empty());  // another unsolicited sequence
  // The matching confirm, 0xD0 plus sequence 1, draws the answer to the held read c5 and removes
  // the reported event.
  EXPECT_EQ(ask("d1 00"), std::vector<std::string>{"c5 81 80 00 01 02 00 00 00 81"});
  EXPECT_TRUE(channel().events.empty());
  // Without a confirm the read is served when the retries are used up.
  b.new_event();
  rig.tick();
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_TRUE(ask("c6 01 01 02 06").empty());
  rig.tick(50);
  // One time-out is enough here. The single fragment sent is the answer to the read, not a repeat
  // of the report.
  EXPECT_EQ(sent(), std::vector<std::string>{"c6 81 80 00 01 02 00 00 00 81"});
}

TEST_F(Dnp3OutstationTest, UnsolicitedDataWithoutAConnectionAsksForOneAndGoesOutOnIt) {
  std::string id = "T:10.0.0.2";
  rig.os.set_persistent_channel(0, -1, id, testing::MASTER_ADDRESS);
  testing::binary_input b(rig.os, 1);
  b.set_unsolicit_enabled(true);
  b.new_event();
  rig.tick();
  EXPECT_EQ(rig.connection_requests, (std::vector<std::pair<int, bool>>{{0, false}}));
  // The channel waits for its confirm although nothing could be sent yet.
  EXPECT_EQ(channel().state, outstation_channel::wait_unsol_confirm);
  // The new connection alone sends the waiting report; it needs neither a tick nor a frame from
  // the master.
  rig.os.new_connection(0, false, 0);
  EXPECT_EQ(sent(), std::vector<std::string>{"f2 82 80 00 02 02 17 01 00 81 " + time48(NOW_MS)});
}

TEST_F(Dnp3OutstationTest, ClassAssignmentMovesPointsAndClassZeroSilencesThem) {
  testing::binary_input b0(rig.os, 1), b1(rig.os, 1);
  testing::analog_input a(rig.os, 1);
  // A class header applies to the object headers after it. Here class 0 goes to all binary inputs,
  // and the analog input keeps its class 1.
  EXPECT_EQ(ask("c0 16 3c 01 06 01 00 06"), std::vector<std::string>{"c0 81 80 00"});
  EXPECT_EQ(b0.get_class(), 0);
  EXPECT_EQ(b1.get_class(), 0);
  EXPECT_EQ(a.get_class(), 1);
  b0.new_event();
  EXPECT_TRUE(channel().events.empty());
  // Class 3 for the analog input by index, class 2 for binary input 1.
  EXPECT_EQ(ask("c1 16 3c 04 06 1e 00 17 01 00 3c 03 06 01 00 00 01 01"), std::vector<std::string>{"c1 81 80 00"});
  EXPECT_EQ(a.get_class(), 3);
  EXPECT_EQ(b1.get_class(), 2);
}

// Output commands.

TEST_F(Dnp3OutstationTest, OperateRunsOnlyTheObjectsOfTheSelectJustBeforeIt) {
  testing::binary_output o0(rig.os), o1(rig.os);
  // The block addresses output 1 with operation 3, count 1 and an on time of 0x64, or 100. The
  // other block differs in the index alone.
  std::string block = "0c 01 17 01 01 03 01 64 00 00 00 00 00 00 00 00";
  std::string other = "0c 01 17 01 00 03 01 64 00 00 00 00 00 00 00 00";
  struct {
    char const* what;
    std::vector<char const*> before;  // requests ahead of the operate
    std::string operate;
    bool runs;
  } const cases[] = {
      {"after its select", {"c0 03 "}, "c1 04 " + block, true},
      {"without select", {}, "c1 04 " + block, false},
      {"other objects", {"c0 03 "}, "c1 04 " + other, false},
      {"not the next sequence", {"c0 03 "}, "c2 04 " + block, false},
      {"a read between", {"c0 03 ", "c1 01 3c 01 06"}, "c2 04 " + block, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    rig.commands.clear();
    for (auto const* r : c.before) {
      std::string request = r;
      // The table holds plain literals, so a bare select prefix stands for a select of the block
      // and is completed here.
      if (request == "c0 03 ") request += block;
      ask(request);
    }
    // A select also reaches the command callback, so the operate's effect is counted from here.
    std::size_t selects = rig.commands.size();
    std::string seq = c.operate.substr(0, 2);
    // A command that runs is answered by echoing its objects: six characters drop the control and
    // function bytes and leave the rest.
    std::vector<std::string> echo{seq + " 81 80 00 " + (c.operate.substr(6))};
    std::vector<std::string> null{seq + " 81 80 00"};
    EXPECT_EQ(ask(c.operate), c.runs ? echo : null);
    ASSERT_EQ(rig.commands.size(), selects + (c.runs ? 1 : 0));
    if (c.runs) {
      EXPECT_FALSE(rig.commands.back().select_only);
      EXPECT_EQ(rig.commands.back().index, 1);
      EXPECT_EQ(rig.commands.back().parameters.operation, 3);
      EXPECT_EQ(rig.commands.back().parameters.on_time, 100u);
    }
    // An operate is never repeated by a second one.
    rig.commands.clear();
    ask("c3 04 " + block);
    EXPECT_TRUE(rig.commands.empty());
  }
}

// The operate is otherwise correct, with the same objects and the next sequence. The elapsed time
// alone makes it fail.
TEST_F(Dnp3OutstationTest, TheSelectExpiresWithTheConfirmTimeOut) {
  testing::binary_output o(rig.os);
  std::string block = "0c 01 17 01 00 03 01 64 00 00 00 00 00 00 00 00";
  ask("c0 03 " + block);
  rig.tick(50);
  rig.commands.clear();
  EXPECT_EQ(ask("c1 04 " + block), std::vector<std::string>{"c1 81 80 00"});
  EXPECT_TRUE(rig.commands.empty());
}

// The commands column counts the calls that reached the owner. A refusal still counts one, and so
// does a good block followed by a wrong object, since that block is handed over before the rest is
// read. No row echoes objects.
TEST_F(Dnp3OutstationTest, RefusedOrMalformedControlsAnswerWithoutObjects) {
  testing::binary_output o(rig.os);
  std::string block = "0c 01 17 01 00 03 01 64 00 00 00 00 00 00 00 00";
  struct {
    char const* what;
    std::string request;
    bool accept;
    std::size_t commands;
  } const cases[] = {
      {"refused", "c0 03 " + block, false, 1},
      {"index past the outputs", "c0 03 0c 01 17 01 05 03 01 64 00 00 00 00 00 00 00 00", true, 0},
      {"another object first", "c0 03 01 02 06 " + block, true, 0},
      {"another object after", "c0 03 " + block + " 0c 02 06", true, 1},
      {"invalid header", "c0 03 0c 01 0f", true, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    rig.commands.clear();
    rig.accept_commands = c.accept;
    EXPECT_EQ(ask(c.request), std::vector<std::string>{"c0 81 80 00"});
    EXPECT_EQ(rig.commands.size(), c.commands);
  }
}

TEST_F(Dnp3OutstationTest, TheOwnersHookRefusesTimeWritesAndCommandsOfMastersItDoesNotKnow) {
  testing::binary_output o(rig.os);
  // Admits a single master by its id, whatever the function code.
  struct gate {
    bool allow(association const& master, application::function_codes) { return master.id == "T:10.0.0.9"; }
  } g;
  outstation::permit_functor permit = zlb::callbacks::make(&permit, g, &gate::allow);
  rig.os.set_permit_callback(permit);
  // A refused write is reported with 0x04 in IIN2, while a refused command below gets a plain
  // empty answer. In both cases nothing reaches the clock or the outputs.
  EXPECT_EQ(ask("c0 02 32 01 07 01 " + time48(1600000000123ULL)), std::vector<std::string>{"c0 81 80 04"});
  EXPECT_EQ(root.read(zt::platform::HOST_RECORD_PATH), "");
  EXPECT_EQ(ask("c1 03 0c 01 17 01 00 03 01 64 00 00 00 00 00 00 00 00"), std::vector<std::string>{"c1 81 80 00"});
  EXPECT_TRUE(rig.commands.empty());
  EXPECT_EQ(ask("c2 03 0c 01 17 01 00 03 01 64 00 00 00 00 00 00 00 00", 1, "T:10.0.0.9").size(), 1u);
  EXPECT_EQ(rig.commands.size(), 1u);
}

// Malformed input.

TEST_F(Dnp3OutstationTest, IndexesPastTheListAreLeftOutWithAParameterError) {
  testing::analog_input a0(rig.os, 1), a1(rig.os, 2);
  // Asks for indexes 0, 5 and 1. The answer counts two objects, 0 and 1, and the missing 5 shows
  // as 0x04 in IIN2.
  EXPECT_EQ(ask("c0 01 1e 02 17 03 00 05 01"),
            std::vector<std::string>{"c0 81 80 04 1e 02 17 02 00 01 01 00 01 01 02 00"});
  EXPECT_EQ(ask("c1 01 1e 02 17 01 07"), std::vector<std::string>{"c1 81 80 04"});
  // Packed: one byte for each listed index.
  testing::binary_input b(rig.os, 1);
  // Index 0 is listed twice and answered twice. The two-byte count of qualifier 28 comes back as
  // one byte under 27, while the indexes keep two bytes.
  EXPECT_EQ(ask("c2 01 01 01 28 02 00 00 00 00 00"), std::vector<std::string>{"c2 81 80 00 01 01 27 02 00 00 01 00 00 01"});
}

// Unsupported functions answer with 0x01 in IIN2 and bad headers with 0x04, while fragments cut
// short and requests from broadcast addresses get silence.
TEST_F(Dnp3OutstationTest, BadRequestsGetTheirAnswerOrSilenceAndTheNextIsServed) {
  testing::binary_input b(rig.os, 1);
  struct {
    char const* what;
    char const* request;
    std::uint16_t source;
    std::vector<std::string> answer;
  } const cases[] = {
      {"one byte", "c0", testing::MASTER_ADDRESS, {}},
      {"response header cut", "c0 81 00", testing::MASTER_ADDRESS, {}},
      {"cold restart", "c0 0d", testing::MASTER_ADDRESS, {"c0 81 80 01"}},
      {"direct operate", "c0 05 0c 01 17 01 00 03 01 64 00 00 00 00 00 00 00 00", testing::MASTER_ADDRESS,
       {"c0 81 80 01"}},
      {"unknown from a broadcast address", "c0 17", 0xFFFF, {}},
      {"write from a broadcast address", "c0 02 50 01 00 07 07 00", 0xFFFE, {}},
      {"invalid read header", "c0 01 01 02 0f", testing::MASTER_ADDRESS, {"c0 81 80 04"}},
      {"invalid unsolicited header", "c0 14 3c 02 0f", testing::MASTER_ADDRESS, {"c0 81 80 04"}},
      {"class assignment with a bad class", "c0 16 3c 07 06", testing::MASTER_ADDRESS, {"c0 81 80 00"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    rig.send(testing::hex(c.request), 0, "T:10.0.0.2", c.source);
    EXPECT_EQ(hexes(rig.responses()), c.answer);
    // The same read after every row shows that the outstation still serves this master. IIN1 0x80
    // in it also shows the restart bit unchanged after the write from the broadcast address.
    EXPECT_EQ(ask("c9 01 01 02 06"), std::vector<std::string>{"c9 81 80 00 01 02 00 00 00 81"});
  }
}

// A cut request must leave no trace. The first row opens with a valid class 1 read, so marking its
// events while parsing would already change the list before the missing bytes are noticed.
TEST_F(Dnp3OutstationTest, ARequestCutInsideAnObjectThrowsWithTheLockFreeAndTheChannelUnchanged) {
  attach();
  testing::binary_input b(rig.os, 1);
  testing::analog_input a(rig.os, 1);
  b.new_event();
  EXPECT_EQ(ask("c0 01 3c 02 06").size(), 1u);
  // Raised after the response, so it is unreported and would reveal a mark left by a failed read.
  b.new_event();
  char const* cut[] = {
      "c1 01 3c 02 06 1e 01 17 03 00",          // index prefixes missing
      "c1 02 32 01 07 01 00 00",                // time cut short
      "c1 03 0c 01 17 02 00 03 01 64 00 00 00",  // control block cut short
      "c1 16 3c 02 06 01 00 17 02 00",          // class assignment index missing
  };
  for (auto const* request : cut) {
    SCOPED_TRACE(request);
    EXPECT_THROW(rig.send(testing::hex(request)), int);
    bool free_elsewhere = false;
    // Tried from another thread, because a lock that its own holder may take again would tell this
    // thread nothing.
    std::thread([&] {
      free_elsewhere = rig.os.lock.trylock();
      if (free_elsewhere) rig.os.lock.unlock();
    }).join();
    EXPECT_TRUE(free_elsewhere);
    EXPECT_TRUE(sent().empty());
    // The wait for the confirm of sequence 0 goes on as if the cut request had never come.
    EXPECT_EQ(channel().state, outstation_channel::wait_sol_confirm);
    EXPECT_EQ(channel().expected_confirm, 0);
    EXPECT_EQ(channel().sequence, 0);
    ASSERT_EQ(channel().events.size(), 2u);
    EXPECT_FALSE(channel().events.back().reported);
  }
  EXPECT_TRUE(rig.commands.empty());
  // The confirm of the response that went out removes its event only.
  EXPECT_TRUE(ask("c0 00").empty());
  EXPECT_EQ(channel().events.size(), 1u);
}

// A second thread raises events without pause while this one reads, confirms and ticks. The
// outcome depends on timing, so just the limits are checked: fragment size and list length.
TEST_F(Dnp3OutstationTest, EventsFromOtherThreadsWhileTheStackReads) {
  attach();
  testing::binary_input b(rig.os, 0);
  testing::analog_input a(rig.os, 0);
  std::atomic<bool> stop{false};
  std::thread raiser([&] {
    for (int i = 0; !stop; ++i) {
      b.value = i & 1;
      b.new_event();
      a.value = i;
      a.new_event();
    }
  });
  for (int i = 0; i < 300; ++i) {
    std::uint8_t seq = static_cast<std::uint8_t>(i & 0x0F);
    char request[32];
    // 23 characters and the terminator, well inside the buffer. Sequences run through 0 to 15 and
    // start again.
    std::snprintf(request, sizeof request, "%02x 01 3c 02 06 3c 01 06", 0xC0 | seq);
    rig.send(testing::hex(request));
    std::snprintf(request, sizeof request, "%02x 00", 0xC0 | seq);
    // Confirms with the sequence of the read just sent, so events are removed while the other
    // thread adds new ones.
    rig.send(testing::hex(request));
    rig.tick();
  }
  stop = true;
  // Joined before the checks, so the list stands still, and before the points go out of scope,
  // since the thread uses them by reference.
  raiser.join();
  for (auto const& f : rig.responses()) EXPECT_LE(f.size(), transport::MAX_FRAGMENT);
  EXPECT_LE(channel().events.size(), 101u);
}

}  // namespace
}  // namespace zlb::dnp3
