// Transport segments: fragments joined per master with sequence checks and
// the size cap, and fragments cut into segments on a datalink whose frames
// are recorded.
#include <gtest/gtest.h>

#include <vector>

#include "zlb/dnp3/datalink.h"
#include "zlb/dnp3/test-bytes.h"
#include "zlb/dnp3/transport.h"

namespace zlb::dnp3 {
namespace {

using testing::counting;
using testing::hex;

// Checks the transport code in both directions. The receiving tests hand segments, a header byte
// followed by payload, straight to receive and look at its result and at the fragment it keeps.
// The sending tests go through a fixture whose datalink reports its frames to a recorder, and then
// take the recorded frames apart again. One test closes the loop by passing the recorded bytes to
// a second datalink and transport.
struct segment {
  std::uint16_t source;
  std::uint8_t header;
  Bytes data;
  // The fragment completed by this segment, or null for none.
  char const* fragment;
};

// Payloads: three bytes marking the segment.
Bytes p(int mark) { return counting(3, mark * 16); }

// In a header byte 0x80 marks the last segment, 0x40 the first, and the low six bits are the
// sequence. So 0x45, 0x06, 0x87 is a first segment numbered 5, a middle one numbered 6 and a last
// one numbered 7, while 0xC5 is first and last at once.
TEST(Dnp3TransportReceive, JoinsSegmentsAndDropsWhatIsOutOfOrder) {
  constexpr std::uint16_t A = 100, B = 200;
  struct {
    char const* what;
    std::vector<segment> segments;
  } const cases[] = {
      {"FIR and FIN in one", {{A, 0xC5, p(1), "10 11 12"}}},
      {"three in order", {{A, 0x45, p(1), nullptr}, {A, 0x06, p(2), nullptr}, {A, 0x87, p(3), "10 11 12 20 21 22 30 31 32"}}},
      {"sequence wraps at 64", {{A, 0x7F, p(1), nullptr}, {A, 0x80, p(2), "10 11 12 20 21 22"}}},
      {"wrong middle sequence: that one and the last are dropped",
       {{A, 0x45, p(1), nullptr}, {A, 0x07, p(2), nullptr}, {A, 0x88, p(3), nullptr}}},
      {"a repeated segment drops the fragment",
       {{A, 0x45, p(1), nullptr}, {A, 0x06, p(2), nullptr}, {A, 0x06, p(2), nullptr}, {A, 0x87, p(3), nullptr}}},
      {"an orphan middle and last", {{A, 0x03, p(1), nullptr}, {A, 0x84, p(2), nullptr}}},
      {"a new first segment restarts the fragment",
       {{A, 0x41, p(1), nullptr}, {A, 0x49, p(2), nullptr}, {A, 0x8A, p(3), "20 21 22 30 31 32"}}},
      {"a second master mid-fragment drops the first one's",
       {{A, 0x41, p(1), nullptr}, {B, 0xC0, p(5), "50 51 52"}, {A, 0x82, p(2), nullptr}}},
      {"a second master's middle segment drops it too", {{A, 0x41, p(1), nullptr}, {B, 0x02, p(5), nullptr}, {A, 0x82, p(2), nullptr}}},
      {"the second master's fragment is the one completed",
       {{A, 0x41, p(1), nullptr}, {B, 0x41, p(5), nullptr}, {B, 0x82, p(6), "50 51 52 60 61 62"}}},
      {"an empty payload is a segment without data", {{A, 0x41, Bytes(), nullptr}, {A, 0x82, p(2), "20 21 22"}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // One function serves all segments of a case, because the cases are about what earlier
    // segments leave behind; the next case starts with a new one.
    transport::function t;
    for (auto const& s : c.segments) {
      Lpdu::UserData u;
      u.source = s.source;
      u.destination = 1;
      u.data.push_back(s.header);
      appendBytes(u.data, s.data);
      // No case uses source 0, so the check below shows that receive sets this for dropped
      // segments too.
      std::uint16_t from = 0;
      bool complete = t.receive(from, u);
      EXPECT_EQ(from, s.source);
      // On failure this prints the payload alone, since receive has already removed the header
      // byte.
      EXPECT_EQ(complete, s.fragment != nullptr) << hex(u.data);
      if (s.fragment) {
        EXPECT_EQ(hex(t.fragment), s.fragment);
      }
    }
  }
}

// The empty data arrives between a first segment numbered 1 and a last one numbered 2. It must
// leave the assembly as it was, so that the last segment still completes "aa bb".
TEST(Dnp3TransportReceive, EmptyUserDataIsDroppedWithoutAThrow) {
  transport::function t;
  Lpdu::UserData u;
  u.source = 7;
  u.data = hex("41 aa");
  std::uint16_t from = 0;
  EXPECT_FALSE(t.receive(from, u));
  Lpdu::UserData empty;
  empty.source = 7;
  EXPECT_NO_THROW(EXPECT_FALSE(t.receive(from, empty)));
  u.data = hex("82 bb");
  EXPECT_TRUE(t.receive(from, u));
  EXPECT_EQ(hex(t.fragment), "aa bb");
}

TEST(Dnp3TransportReceive, AFragmentPastTheCapIsDroppedUntilTheNextFirstSegment) {
  // 249 bytes a segment: eight make 1992, a ninth of 56 makes 2048 exactly.
  auto feed = [](transport::function& t, std::uint8_t header, int size) {
    Lpdu::UserData u;
    u.source = 3;
    u.data.push_back(header);
    appendBytes(u.data, counting(size));
    // Needs no initial value: receive sets it before any return.
    std::uint16_t from;
    return t.receive(from, u);
  };
  {
    transport::function t;
    EXPECT_FALSE(feed(t, 0x40, 249));
    // Headers 1 to 7 carry neither flag, so these are middle segments following the first one's
    // sequence 0.
    for (int s = 1; s < 8; ++s) EXPECT_FALSE(feed(t, static_cast<std::uint8_t>(s), 249));
    EXPECT_TRUE(feed(t, 0x88, 56));
    EXPECT_EQ(t.fragment.size(), 2048u);
  }
  {
    transport::function t;
    EXPECT_FALSE(feed(t, 0x40, 249));
    for (int s = 1; s < 8; ++s) EXPECT_FALSE(feed(t, static_cast<std::uint8_t>(s), 249));
    // 1992 + 57 is 2049, one byte past the cap, so the whole assembly is discarded and not just
    // this segment.
    EXPECT_FALSE(feed(t, 0x08, 57));
    EXPECT_TRUE(t.fragment.empty());
    // 9 would be the next number in order; it is refused because nothing is being assembled any
    // more.
    EXPECT_FALSE(feed(t, 0x09, 10)) << "the rest of that fragment is dropped";
    EXPECT_FALSE(feed(t, 0x8A, 10));
    EXPECT_TRUE(t.fragment.size() <= 2048u);
    EXPECT_TRUE(feed(t, 0xC0, 4)) << "the next first segment is taken";
    EXPECT_EQ(t.fragment.size(), 4u);
  }
}

// Receives the datalink's transmit callback and keeps a copy of each frame, in sending order.
struct wire {
  void sent(int, Lpdu const& frame) { frames.push_back(frame); }
  std::vector<Lpdu> frames;
};

// The order of the members matters: callback is bound to wire_, and link is given the address of
// callback, so each must be declared after what it uses. The transport holds only a pointer to
// link.
struct Dnp3TransportSend : ::testing::Test {
  Dnp3TransportSend() : link(&callback, 0) {
    link.setup(1, 0, 10, 0, false);
    link.reset(false);
    t.set_datalink(link);
  }
  wire wire_;
  datalink::transmit_functor callback = zlb::callbacks::make(&callback, wire_, &wire::sent);
  datalink link;
  transport::function t;
};

// An empty fragment still makes one segment, a header alone. At 600 bytes the cuts are 233, 233
// and 134, with headers 0x40, 0x01 and 0x82.
TEST_F(Dnp3TransportSend, CutsFragmentsIntoSegmentsOfAtMost233Bytes) {
  struct {
    int size;
    std::vector<std::pair<std::uint8_t, int>> segments;  // header byte, data bytes
  } const cases[] = {
      {0, {{0xC0, 0}}},
      {1, {{0xC0, 1}}},
      {233, {{0xC0, 233}}},
      {234, {{0x40, 233}, {0x81, 1}}},
      {466, {{0x40, 233}, {0x81, 233}}},
      {600, {{0x40, 233}, {0x01, 233}, {0x82, 134}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.size);
    wire_.frames.clear();
    Bytes fragment = counting(c.size);
    t.transmit(1024, fragment);
    // transmit takes the fragment by non-const reference, so this checks that it comes back
    // unchanged.
    EXPECT_EQ(fragment, counting(c.size));
    // Must stop the test on a mismatch, as the loop below indexes the frames by the expected
    // count.
    ASSERT_EQ(wire_.frames.size(), c.segments.size());
    Bytes joined;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      Lpdu const& f = wire_.frames[i];
      EXPECT_EQ(f.getFunctionCode(), 4);
      EXPECT_TRUE(f.getPrimaryBit());
      EXPECT_FALSE(f.getDirectionBit());
      EXPECT_EQ(f.getDest(), 1024);
      EXPECT_EQ(f.getSrc(), 1);
      Lpdu::UserData u;
      f.getUserData(u);
      ASSERT_FALSE(u.data.empty());
      EXPECT_EQ(u.data.front(), c.segments[i].first);
      // One more than the data bytes, for the transport header.
      EXPECT_EQ(u.data.size(), static_cast<std::size_t>(c.segments[i].second + 1));
      u.data.pop_front();
      appendBytes(joined, u.data);
    }
    EXPECT_EQ(joined, fragment);
  }
}

TEST_F(Dnp3TransportSend, SequenceNumbersWrapAndStartAtZeroForEachFragment) {
  // 65 full segments and one of a single byte, 66 in all, which carries the six-bit sequence past
  // 63 to 0 and 1.
  Bytes fragment = counting(233 * 65 + 1);
  t.transmit(1024, fragment);
  ASSERT_EQ(wire_.frames.size(), 66u);
  std::vector<int> sequence;
  for (auto const& f : wire_.frames) {
    Lpdu::UserData u;
    f.getUserData(u);
    sequence.push_back(u.data.front() & 0x3F);
  }
  EXPECT_EQ(sequence[63], 63);
  EXPECT_EQ(sequence[64], 0);
  EXPECT_EQ(sequence[65], 1);
  wire_.frames.clear();
  Bytes small = counting(3);
  t.transmit(1024, small);
  Lpdu::UserData u;
  wire_.frames.at(0).getUserData(u);
  EXPECT_EQ(u.data.front(), 0xC0);
}

TEST_F(Dnp3TransportSend, NothingGoesOutWithoutItsDatalink) {
  // Shares the callback but is another object; clear_datalink compares addresses, so the bound
  // link must stay.
  datalink other(&callback, 1);
  EXPECT_FALSE(t.clear_datalink(other));
  EXPECT_TRUE(t.has_datalink());
  EXPECT_TRUE(t.clear_datalink(link));
  EXPECT_FALSE(t.has_datalink());
  Bytes fragment = counting(10);
  t.transmit(1024, fragment);
  EXPECT_TRUE(wire_.frames.empty());
}

// The segments one side sends, as bytes on the wire, make the same fragment
// on the other side's datalink and transport.
TEST_F(Dnp3TransportSend, SegmentsSentAreJoinedByAReceivingStack) {
  // Takes the address 1024 that the segments are sent to.
  datalink far(nullptr, 0);
  far.setup(1024, 0, 10, 0, false);
  far.reset(false);
  transport::function joined;
  // Makes five segments: four of 233 bytes and one of 68.
  Bytes fragment = counting(1000, 7);
  t.transmit(1024, fragment);
  Bytes wire_bytes;
  for (auto const& f : wire_.frames) appendBytes(wire_bytes, f.getBytes());
  std::string id = "T:127.0.0.1";
  int fragments = 0;
  // Ends only because each receive takes bytes off the front of wire_bytes.
  while (!wire_bytes.empty()) {
    Lpdu::UserData& u = far.receive(wire_bytes, id);
    if (u.data.empty()) continue;
    std::uint16_t from;
    if (joined.receive(from, u)) {
      ++fragments;
      EXPECT_EQ(from, 1);
      EXPECT_EQ(joined.fragment, fragment);
    }
  }
  // Without this count the test would pass even if no fragment were ever completed.
  EXPECT_EQ(fragments, 1);
}

// 70 is 0x46, of which the low six bits leave 6; with the final flag that gives 0x86. Decoding
// takes the byte out of the string, so the second decode finds it empty and throws.
TEST(Dnp3TransportHeader, Fields) {
  transport::header h(true, false, 70);
  Bytes b;
  h.encode(b);
  EXPECT_EQ(hex(b), "86");
  transport::header back;
  back.decode(b);
  EXPECT_TRUE(back.get_final());
  EXPECT_FALSE(back.get_first());
  EXPECT_EQ(back.get_seq_num(), 6);
  EXPECT_THROW(back.decode(b), int);
  EXPECT_EQ(transport::inc_seq_num(63), 0);
  EXPECT_TRUE(transport::header(0x40).get_first());
}

}  // namespace
}  // namespace zlb::dnp3
