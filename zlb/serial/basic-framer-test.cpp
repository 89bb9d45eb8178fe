// The basic framer on its own: packets by size, send size, match
// characters with trailing bytes, silence and session end, its record; and
// on a real port, the idle time counted from the last read on a clock the
// test moves.
#include "zlb/serial/basic-framer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zlb/serial/controller.h"
#include "zlb/serial/testing/handler-probe.h"
#include "zlb/serial/testing/serial-testing.h"
#include "zlb/tcpip/testing/peers.h"

using namespace std::chrono_literals;
namespace zs = zlb::serial;
namespace zst = zlb::serial::testing;

namespace {

// An input: bytes from the line; "" is the filter timer expiring, END a
// session end (code 205).
constexpr char const* END = "<205>";

// One row of the rule table: the record's text, the reads fed in order, and the packets expected
// at the network side. Bytes still held in an unfinished packet at the end are not listed, so {}
// means that nothing left the framer.
struct framer_case {
  char const* name;
  char const* record;
  std::vector<std::string> inputs;
  std::vector<std::string> packets;
};

// A framer wired to a probe. The probe stands first because the framer is built from its store and
// pool, and must be destroyed before them.
struct framed {
  zst::handler_probe probe;
  zs::filter::basic_framer framer{probe.store, "S0", probe.pool};
  std::vector<int> timers;

  explicit framed(char const* record) {
    // Notes the value of each timer request the framer sends out. The lambda holds this, so a
    // framed object must stay where it was built.
    probe.answer = [this](zs::message& m) {
      if (m.code == zs::msg_filter_timer) timers.push_back(m.value);
      return 1;
    };
    probe.attach(framer);
    // The framer's constructor has already inserted the record with an empty default. The text
    // must be set before update() reads it, and start() then limits the sizes to what the pool
    // offers.
    probe.store.get("ss-basic-framer-S0")->set(record);
    framer.update();
    framer.start();
  }
  // Plays one input. An empty string becomes a buffer with a fill of 0, which serial_data_in()
  // takes as the timer's expiry; END bypasses the data path and reaches the framer as a status
  // message.
  void feed(std::string const& input) {
    if (input == END) {
      zs::message m(zs::msg_session_end);
      framer.status_message_in(m);
      return;
    }
    auto h = probe.buffer(input);
    framer.serial_data_in(*h);
  }
  std::vector<std::string> packets() const {
    std::vector<std::string> out;
    for (auto const& s : probe.to_net) out.push_back(s.bytes);
    return out;
  }
};

std::string bytes(int n, char c = 'x') { return std::string(static_cast<std::size_t>(n), c); }

class Framing : public ::testing::TestWithParam<framer_case> {};

}  // namespace

TEST_P(Framing, PacketsLeaveWhenTheirRuleFires) {
  framed f(GetParam().record);
  for (auto const& input : GetParam().inputs) f.feed(input);
  EXPECT_EQ(f.packets(), GetParam().packets);
  // The mark must be there on both ways out: a read sent as it came is marked on entry, a built
  // packet when its buffer is taken.
  for (auto const& s : f.probe.to_net) EXPECT_TRUE(s.flags & zs::filter::DATA_FLAG) << "not marked as data";
}

// A match or send size never cuts a read; only the maximum does. With s=10, reads of 5, 4 and 3
// bytes leave as 12. With w=2, "c" and "d" are the trailing bytes, yet "e" goes too because it
// came in the same read. With p=100, 60 and 50 bytes give one packet of 100 and leave 10 waiting.
INSTANTIATE_TEST_SUITE_P(
    Rules, Framing,
    ::testing::Values(
        framer_case{"NoMaximumSendsEveryReadAsItCame", "p=0;u=50;o=1;a=13", {"abc", "d\re", ""}, {"abc", "d\re"}},
        framer_case{"ShortMessagesWaitForMore", "p=100", {"hello", "world"}, {}},
        framer_case{"AFullPacketLeavesAndTheRestWaits", "p=100", {bytes(60), bytes(50, 'y')},
                    {bytes(60) + bytes(40, 'y')}},
        framer_case{"SilenceSendsWhatWasBuilt", "p=100;u=50", {bytes(10), bytes(20), ""}, {bytes(30)}},
        framer_case{"TheSendSizeSendsOnceReached", "p=100;s=10", {"01234", "5678", "9ab", "c"}, {"0123456789ab"}},
        framer_case{"TrailingBytesAfterTheMatchCharacterAcrossReads", "p=100;o=1;a=13;w=2",
                    {"ab\r", "c", "de"}, {"ab\rcde"}},
        framer_case{"EitherMatchCharacterInModeOne", "p=100;o=1;a=13;b=10", {"one\n", "two", "\rthree"},
                    {"one\n", "two\rthree"}},
        framer_case{"ASequenceEndsEachRead", "p=100;o=2;a=13;b=10", {"x\r\n", "\r\n"}, {"x\r\n", "\r\n"}},
        framer_case{"ASequenceSplitAcrossReads", "p=100;o=2;a=13;b=10", {"ab\r", "\ncd"}, {"ab\r\ncd"}},
        framer_case{"ABrokenSequenceMayBeginAgain", "p=100;o=2;a=13;b=10", {"ab\r\r\n"}, {"ab\r\r\n"}},
        framer_case{"ASequenceWithTrailingBytes", "p=100;o=2;a=1;b=2;w=1", {"\x01\x02", "z"}, {"\x01\x02z"}},
        framer_case{"NoFirstCharacterNeverMatches", "p=100;o=2;a=-1;b=10", {"\r\n", "\n"}, {}},
        framer_case{"AnUnknownModeNeverMatches", "p=100;o=7;a=13", {"a\r", "\r"}, {}},
        framer_case{"ASessionEndDropsThePacket", "p=100;u=50", {"abc", END, ""}, {}}),
    [](auto const& info) { return std::string(info.param.name); });

// Each read ends with a timer request: 50 while a packet is held after "abc", then 0 once the
// expiry has sent it.
TEST(Framer, TheIdleTimerRunsOnlyWhileAPacketIsBuilt) {
  framed f("p=100;u=50");
  f.feed("abc");
  f.feed("");
  EXPECT_EQ(f.timers, (std::vector<int>{50, 0}));
}

TEST(Framer, RecordsReadAndWrittenBack) {
  // saved is the whole record in the order of the field table. The keys t and z are missing from
  // it: t is read but not written, and z is no field.
  struct record_case {
    char const* in;
    char const* saved;
  } const cases[] = {
      // The defaults.
      {"", "p=0;s=0;u=0;a=-1;b=-1;o=0;w=0;d=0"},
      // An idle time below 10 ms is none.
      {"p=10;u=5", "p=10;s=0;u=0;a=-1;b=-1;o=0;w=0;d=0"},
      // The older read time wins, wherever it stands.
      {"t=3;u=1000", "p=0;s=0;u=300;a=-1;b=-1;o=0;w=0;d=0"},
      {"u=1000;t=3", "p=0;s=0;u=300;a=-1;b=-1;o=0;w=0;d=0"},
      // Limited by the pool's largest buffer; the send size by the packet.
      {"p=4096;s=3000", "p=2048;s=2048;u=0;a=-1;b=-1;o=0;w=0;d=0"},
      {"p=100;s=300", "p=100;s=100;u=0;a=-1;b=-1;o=0;w=0;d=0"},
      // No size below zero, whatever the text.
      {"p=-5;s=-1;w=-2;u=-40;a=13;b=-1;o=1;d=1;z=9", "p=0;s=0;u=0;a=13;b=-1;o=1;w=0;d=1"},
  };
  for (auto const& c : cases) {
    zst::handler_probe probe;
    zs::filter::basic_framer framer(probe.store, "S1", probe.pool);
    auto* record = probe.store.get("ss-basic-framer-S1");
    ASSERT_NE(record, nullptr);
    record->set(c.in);
    framer.update();
    // Sizes are limited here, not in update(), so the record saved shows the limited values: s=300
    // with p=100 is written as s=100.
    framer.finalise();
    EXPECT_STREQ(record->peek(), c.saved) << c.in;
  }
}

TEST(Framer, WithoutABufferOfThePacketsSizeTheRestGoesOutUnframed) {
  framed f("p=2048");
  // Every 2048-byte buffer is taken.
  std::vector<std::unique_ptr<zlb::buffers::handle>> held;
  for (;;) {
    auto h = std::make_unique<zlb::buffers::handle>(f.probe.pool);
    h->request(2048, false);
    // A smaller buffer in answer means that those of 2048 bytes have run out. The handles in held
    // keep them taken while the framer asks for its packet.
    if (!h->holds_buffer() || h->get_data_size() < 2048) break;
    held.push_back(std::move(h));
  }
  f.feed("unframed");
  EXPECT_EQ(f.packets(), (std::vector<std::string>{"unframed"}));
}

// The carriage return is the match character here, but only data from the line is scanned, so it
// neither splits this text nor starts a packet.
TEST(Framer, DataFromTheNetworkPassesUnchangedAsData) {
  framed f("p=100;o=1;a=13");
  auto h = f.probe.buffer("to the\rline");
  f.framer.net_data_in(*h);
  EXPECT_EQ(f.probe.serial_bytes(), "to the\rline");
  EXPECT_TRUE(f.packets().empty());
}

TEST(Framer, TraceLinesWhenAsked) {
  testing::internal::CaptureStdout();
  {
    // With p=4 the last read of 6 bytes sends 4 and keeps "ef", which gets no trace line. A packet
    // that left by its size is also traced as "(match)".
    framed f("p=4;d=1;u=20");
    f.feed("ab");
    f.feed("");
    f.feed("abcdef");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "FRAMER: start\n"
            "FRAMER: Data from serial, size 2\n"
            "FRAMER: Data from serial, size 0\n"
            "FRAMER: Buffered data to network (timeout), size 2\n"
            "FRAMER: Data from serial, size 6\n"
            "FRAMER: Buffered data to network (match), size 4\n");
}

// The framer on a port's real line and a UDP peer, the idle timer on the
// test's clock: reads close together make one datagram once the line has
// been silent for the idle time.
TEST(FramerOnALine, SilenceIsCountedFromTheLastRead) {
  ASSERT_TRUE(zlb::tcpip::testing::private_loopback());
  zst::serial_rig rig(1, true);
  rig.c->initialise_function("S0", zs::function_raw);
  rig.set_function(0, zs::function_raw);
  rig.store->get("ss-basic-framer-S0")->set("p=100;u=50");
  // Port 5202 is the one the peer socket binds below, so the framer's packets arrive there.
  rig.store->get("serser-raw-net-S0")->set("s=2;d=1;l=127.0.0.1;m=5201;c=127.0.0.1;f=5202");
  int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5202);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  rig.start();
  rig.run_for(10ms, 1ms);
  auto* stub = rig.c->get_serial_stub(0);
  ASSERT_TRUE(zst::eventually([&] { return stub->is_open(); }));

  // The line's receive count is cumulative, so the loop waits for 10, 20 and then 30.
  unsigned long read = 0;
  for (char const* part : {"0123456789", "abcdefghij", "ABCDEFGHIJ"}) {
    rig.devices[0]->send(part);
    read += 10;
    // The clock may move only after the part has been read; otherwise the 40 ms would not count
    // from that read.
    ASSERT_TRUE(zst::eventually([&] { return stub->data().rx_bytes.load() == read; }));
    // Each pause stays under the idle time of 50 ms, but the three add up to 120 ms: a timer not
    // restarted by each read would have expired on the way.
    rig.run_for(40ms, 10ms);
  }
  pollfd p{peer, POLLIN, 0};
  // This waits 100 ms of real time, while the test's clock stands at 40 ms after the last read.
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "sent before the line was silent";
  // Now 60 ms have passed since the last read, beyond the 50 ms of idle time.
  rig.run_for(20ms, 10ms);
  char got[256];
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // One recv takes one datagram, so finding the 30 bytes together shows that the three reads left
  // as a single packet.
  ssize_t n = ::recv(peer, got, sizeof got, 0);
  // A failed recv gives -1, which as a size would be huge; it is raised to 0 so that the
  // comparison simply fails.
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "0123456789abcdefghijABCDEFGHIJ");
  ::close(peer);
}
