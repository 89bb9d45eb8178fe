// The outstation's data link: master frames in, the frames it sends and the
// user data it delivers out, the keepalive on ticks of its own.
#include <gtest/gtest.h>

#include <vector>

#include "zlb/dnp3/datalink.h"
#include "zlb/dnp3/test-bytes.h"

namespace zlb::dnp3 {
namespace {

using testing::counting;
using testing::hex;

// Plays the master against one outstation link and checks what comes out: frames handed to the
// transmit callback, user data returned by receive(), and the link's public state. The fixture
// builds the frames of both directions with Lpdu, so expected replies are compared as whole
// frames. State carries over from step to step within a test, which makes the order of the steps
// part of the check. Time passes only through calls to tick(), so no clock is involved.
constexpr std::uint16_t LOCAL = 1;
constexpr std::uint16_t MASTER = 1024;

// Collects what the datalink sends.
struct wire {
  // Keeps a copy of the bytes, because the link builds its next frame in the same Lpdu.
  void sent(int index, Lpdu const& frame) {
    indexes.push_back(index);
    frames.push_back(frame.getBytes());
  }
  std::vector<int> indexes;
  std::vector<Bytes> frames;
};

struct Dnp3DatalinkTest : ::testing::Test {
  // The remote address set here is not MASTER, so a reply that reaches MASTER must have taken its
  // address from the received frame. The index 3 has to come back in each callback.
  Dnp3DatalinkTest() : link(&callback, 3) { link.setup(LOCAL, 0x0FFF, 10, 30000, false); }

  // A master frame (DIR 1) from `source`.
  static Bytes master(std::uint8_t prm, std::uint8_t fcb, std::uint8_t fcv, std::uint8_t function,
                      std::uint16_t destination = LOCAL, std::uint16_t source = MASTER, Bytes data = Bytes()) {
    Lpdu frame;
    frame.build(1, prm, fcb, fcv, function, destination, source, data);
    return frame.getBytes();
  }
  // A frame this outstation sends (DIR 0).
  static std::string reply(std::uint8_t prm, std::uint8_t function, std::uint16_t destination = MASTER,
                           Bytes data = Bytes()) {
    Lpdu frame;
    // The outstation's own frames carry FCB and FCV as 0, whichever PRM value they have.
    frame.build(0, prm, 0, 0, function, destination, LOCAL, data);
    return hex(frame.getBytes());
  }

  // Feeds the bytes; returns what was delivered (all of it, in order).
  Bytes feed(Bytes input) {
    // Works on its own copy of the input, since receive() takes frames off the front. The loop
    // relies on each call shortening the input, including a call that ends with an incomplete
    // frame.
    Bytes delivered;
    std::string id = "T:10.0.0.2";
    while (!input.empty()) appendBytes(delivered, link.receive(input, id).data);
    return delivered;
  }
  // Hands out the frames recorded since the last call and forgets them, so each check sees only
  // its own step. The indexes are not cleared.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto const& f : wire_.frames) out.push_back(hex(f));
    wire_.frames.clear();
    return out;
  }

  wire wire_;
  // The functor calls into wire_ and the link keeps a pointer to the functor. Members are built in
  // declaration order and destroyed in reverse, so these three must stay in this order.
  datalink::transmit_functor callback = zlb::callbacks::make(&callback, wire_, &wire::sent);
  datalink link;
};

struct step {
  char const* what;
  Bytes frame;
  std::vector<std::string> replies;
  // Whether the five payload bytes of data_frame come out. A frame can be acknowledged and still
  // deliver nothing, so this is separate from the replies.
  bool delivered;
};

// Replays the steps on one link without resetting it in between. An empty replies list demands
// silence, because sent() is compared in full.
void run(Dnp3DatalinkTest& t, std::vector<step> const& steps) {
  for (auto const& s : steps) {
    SCOPED_TRACE(s.what);
    Bytes payload = s.delivered ? counting(5, 0xC0) : Bytes();
    Bytes got = t.feed(s.frame);
    EXPECT_EQ(hex(got), hex(payload));
    EXPECT_EQ(t.sent(), s.replies);
  }
}

Bytes data_frame(std::uint8_t fcb, std::uint8_t fcv, std::uint8_t function, std::uint16_t destination = LOCAL) {
  return Dnp3DatalinkTest::master(1, fcb, fcv, function, destination, MASTER, counting(5, 0xC0));
}

// After the reset the link expects FCB 1, and 1, 0, 1 are delivered, which leaves 0 expected. The
// repeated 1 changes nothing, the test link with 0 toggles to 1, and the next data frame brings it
// back to 0. The ignored broadcast leaves that alone, so only the second reset makes FCB 0 a
// repeat.
TEST_F(Dnp3DatalinkTest, ConfirmedDataNeedsALinkResetThenAlternatesTheFcb) {
  link.reset(true);
  std::string ack = reply(0, 0), nack = reply(0, 1);
  run(*this, {
                 {"confirmed data before a reset: NACK", data_frame(1, 1, 3), {nack}, false},
                 {"test link before a reset: NACK", master(1, 0, 1, 2), {nack}, false},
                 {"reset with FCV set is ignored", master(1, 0, 1, 0), {}, false},
                 {"still not reset", data_frame(1, 1, 3), {nack}, false},
                 {"reset link states: ACK", master(1, 0, 0, 0), {ack}, false},
                 {"FCB 1", data_frame(1, 1, 3), {ack}, true},
                 {"FCB 0", data_frame(0, 1, 3), {ack}, true},
                 {"FCB 1", data_frame(1, 1, 3), {ack}, true},
                 {"the same again: acknowledged only", data_frame(1, 1, 3), {ack}, false},
                 {"confirmed data without FCV is ignored", data_frame(0, 0, 3), {}, false},
                 {"test link, wrong FCB: no answer", master(1, 1, 1, 2), {}, false},
                 {"test link, right FCB", master(1, 0, 1, 2), {ack}, false},
                 {"which toggled it", data_frame(1, 1, 3), {ack}, true},
                 {"confirmed data as a broadcast is ignored", data_frame(0, 1, 3, 0xFFFF), {}, false},
                 {"a new reset starts again at FCB 1", master(1, 0, 0, 0), {ack}, false},
                 {"FCB 0 is now a repeat", data_frame(0, 1, 3), {ack}, false},
             });
}

TEST_F(Dnp3DatalinkTest, UnconfirmedDataLinkStatusAndIgnoredFunctions) {
  link.reset(true);
  std::string status = reply(0, 11);
  run(*this, {
                 {"unconfirmed data needs no reset", data_frame(0, 0, 4), {}, true},
                 {"unconfirmed data with FCV is ignored", data_frame(0, 1, 4), {}, false},
                 {"unconfirmed data as a broadcast", data_frame(0, 0, 4, 0xFFFE), {}, true},
                 {"request link status", master(1, 0, 0, 9), {status}, false},
                 {"request link status to 0xFFFF is answered", master(1, 0, 0, 9, 0xFFFF), {status}, false},
                 {"and to 0xFFFD", master(1, 0, 0, 9, 0xFFFD), {status}, false},
                 {"request link status with FCV is ignored", master(1, 0, 1, 9), {}, false},
                 {"reset user process is ignored", master(1, 0, 0, 1), {}, false},
                 {"function 5", master(1, 0, 0, 5), {}, false},
                 {"function 10", master(1, 0, 0, 10), {}, false},
                 {"function 15", master(1, 0, 0, 15), {}, false},
                 {"a secondary ACK from the master", master(0, 0, 0, 0), {}, false},
                 {"a secondary LINK STATUS from the master", master(0, 0, 0, 11), {}, false},
                 {"a broadcast reset resets without an ACK", master(1, 0, 0, 0, 0xFFFF), {}, false},
                 {"so confirmed data is taken", data_frame(1, 1, 3), {reply(0, 0)}, true},
             });
  // Counts the data to 0xFFFE, the two status requests to 0xFFFF and 0xFFFD, and the reset to
  // 0xFFFF. Broadcasts are counted whether or not they are answered.
  EXPECT_EQ(link.broadcasts_received, 4);
}

TEST_F(Dnp3DatalinkTest, OnlyFramesForThisStationOrEveryoneTeachTheMastersAddress) {
  link.reset(true);
  feed(master(1, 0, 0, 9, LOCAL, 77));
  EXPECT_EQ(link.remote_address, 77);
  EXPECT_EQ(link.association.address, 77);
  EXPECT_EQ(link.association.id, "T:10.0.0.2");
  // Discards the status reply to 77, so that the later check for silence covers the neighbour's
  // frames alone.
  sent();

  // A neighbour's traffic on a shared line: dropped, and it redirects nothing.
  feed(master(1, 0, 0, 9, 2, 88));
  feed(data_frame(0, 0, 4, 2));
  EXPECT_EQ(link.remote_address, 77);
  EXPECT_EQ(link.association.address, 77);
  EXPECT_TRUE(sent().empty());

  // A broadcast names its sender but is no reason to send elsewhere.
  feed(master(1, 0, 0, 4, 0xFFFF, 99));
  EXPECT_EQ(link.association.address, 99);
  EXPECT_EQ(link.remote_address, 77);
}

TEST_F(Dnp3DatalinkTest, TransmitSendsUnconfirmedUserDataThroughTheCallback) {
  link.reset(false);
  Bytes data = counting(20);
  link.transmit(MASTER, data);
  EXPECT_EQ(sent(), std::vector<std::string>{reply(1, 4, MASTER, counting(20))});
  EXPECT_EQ(wire_.indexes, std::vector<int>{3});
  // The data is passed by non-const reference, but the caller's bytes must survive the call.
  EXPECT_EQ(data, counting(20));

  // One byte more than a frame can carry: the data is neither split nor cut, and the callback is
  // not called.
  Bytes too_long = counting(251);
  link.transmit(MASTER, too_long);
  EXPECT_TRUE(sent().empty());

  link.send_request_link_status(MASTER);
  EXPECT_EQ(sent(), std::vector<std::string>{reply(1, 9)});
}

TEST_F(Dnp3DatalinkTest, ReceiveTakesOneFramePerCall) {
  link.reset(false);
  Bytes input = data_frame(0, 0, 4);
  Bytes second = master(1, 0, 0, 9);
  // Two frames in one buffer, as a stream may deliver them. The first yields data and no reply,
  // the second a reply and no data, hence one frame sent in the end.
  input.insert(input.end(), second.begin(), second.end());
  std::string id = "U:10.0.0.2:20000";
  EXPECT_EQ(link.receive(input, id).data, counting(5, 0xC0));
  EXPECT_EQ(input, second);
  EXPECT_TRUE(link.receive(input, id).data.empty());
  EXPECT_TRUE(input.empty());
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Dnp3DatalinkTest, ANewConnectionStartsWithoutTheFrameTheLastOneLeftHalfWay) {
  link.reset(false);
  Bytes whole = data_frame(0, 0, 4);
  // Cut inside the header and inside the user data: the peer went away.
  for (std::size_t cut : {std::size_t(1), std::size_t(6), whole.size() - 3}) {
    SCOPED_TRACE(cut);
    EXPECT_TRUE(feed(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut))).empty());
    // Without the reset the kept part would be joined to the new connection's first bytes, and
    // that frame would be lost or garbled.
    link.reset(true);
    // The next master's first frame is its own, delivered once.
    EXPECT_EQ(feed(whole), counting(5, 0xC0));
  }
}

TEST_F(Dnp3DatalinkTest, KeepaliveAsksOnceThenFails) {
  link.setup(LOCAL, MASTER, 10, 30000, false);
  link.reset(true);
  EXPECT_EQ(link.keepalive_countdown, 300);
  // At 10 ticks a second a tick is 100 ms, so 30000 ms are 300 ticks. After 299 the countdown
  // stands at 1 and nothing may have been sent.
  for (int i = 0; i < 299; ++i) link.tick();
  EXPECT_TRUE(sent().empty());
  link.tick();
  EXPECT_EQ(sent(), std::vector<std::string>{reply(1, 9)});
  EXPECT_FALSE(link.failed);

  // Any frame keeps the link up, even the master's own secondary answer.
  feed(master(0, 0, 0, 11));
  // The received frame restarts the period and clears the miss count. Tick 300 therefore asks
  // again, and tick 600 is the first that may fail the link, so 599 stops one short.
  for (int i = 0; i < 599; ++i) link.tick();
  EXPECT_FALSE(link.failed);
  EXPECT_EQ(sent().size(), 1u);
  link.tick();
  EXPECT_TRUE(link.failed);

  // A new connection starts afresh; stop() ends it.
  link.reset(true);
  EXPECT_FALSE(link.failed);
  link.stop();
  EXPECT_TRUE(link.failed);
}

TEST_F(Dnp3DatalinkTest, LinksThatNeverFailByKeepalive) {
  struct {
    char const* what;
    int ticks_per_second, keepalive_ms;
    bool keepalive;
  } const cases[] = {
      {"keepalive 0 ms", 10, 0, true},
      {"keepalive off for this connection", 10, 30000, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    link.setup(LOCAL, MASTER, c.ticks_per_second, c.keepalive_ms, false);
    link.reset(c.keepalive);
    // Far beyond the 600 ticks after which a 30-second keepalive would fail at this rate.
    for (int i = 0; i < 100000; ++i) link.tick();
    EXPECT_FALSE(link.failed);
    EXPECT_TRUE(sent().empty());
  }
}

// Rates of 0 and -5 count as 1000 ms per tick, so 50 ms round down to 0 and are raised to 1 tick.
// At 2000 a tick is taken as 1 ms, giving 50. Two periods are then at most 100 ticks, within the
// 200 allowed.
TEST_F(Dnp3DatalinkTest, OddTickRatesStillCountDown) {
  for (int ticks : {0, -5, 2000}) {
    link.setup(LOCAL, MASTER, ticks, 50, false);
    link.reset(true);
    EXPECT_GE(link.keepalive_countdown, 1) << ticks;
    for (int i = 0; i < 200 && !link.failed; ++i) link.tick();
    EXPECT_TRUE(link.failed) << ticks;
    sent();
  }
}

TEST(Dnp3Association, IdsAndEquality) {
  // The top byte of the host-order value is printed first: 0x0A000102 is 10.0.1.2.
  EXPECT_EQ(generate_tcp_id(0x0A000102), "T:10.0.1.2");
  EXPECT_EQ(generate_udp_id(0xC0A80101, 20000), "U:192.168.1.1:20000");
  EXPECT_EQ(generate_serial_id("S1"), "S:S1");
  association a{"T:10.0.1.2", 5}, b = a;
  EXPECT_EQ(a, b);
  b.address = 6;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(association().address, 0xFFFF);
}

}  // namespace
}  // namespace zlb::dnp3
