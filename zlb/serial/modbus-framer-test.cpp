// The Modbus framer, bytes in and bytes out, its serial stub played by a
// probe that records the frames written to the line and the filter timer it
// asks for (an empty buffer stands for the timer running out): requests to
// RTU and ASCII frames, answers ended by their length or by the gap, checks,
// retries and the exceptions, MBAP headers it must not take, the held
// limit, broadcasts, sessions and its record.
#include <gtest/gtest.h>

#include <random>

#include "zlb/serial/modbus-checks.h"
#include "zlb/serial/modbus-framer.h"
#include "zlb/serial/testing/handler-probe.h"
#include "zlb/serial/testing/hex.h"

namespace zs = zlb::serial;
namespace mb = zlb::serial::filter::modbus;
namespace zst = zlb::serial::testing;
using zst::hex;
using zst::to_hex;

namespace {

// The Modbus CRC one bit at a time, low byte first, as the check of the
// table-driven one.
std::string with_crc(std::string const& bytes) {
  unsigned crc = 0xFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return bytes + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

// A Modbus TCP request: transaction, protocol 0, length, unit, PDU.
std::string request(unsigned tid, unsigned unit, std::string const& pdu_hex) {
  std::string pdu = hex(pdu_hex);
  std::string out;
  out += static_cast<char>(tid >> 8);
  out += static_cast<char>(tid & 0xFF);
  out += hex("00 00");
  out += static_cast<char>((pdu.size() + 1) >> 8);
  out += static_cast<char>((pdu.size() + 1) & 0xFF);
  out += static_cast<char>(unit);
  return out + pdu;
}

struct framer_rig {
  zst::handler_probe probe;
  mb::framer framer{probe.store, "S0", probe.pool};

  explicit framer_rig(char const* record = "") {
    probe.attach(framer);
    probe.store.get("ss-modbus-framer-S0")->set(record);
    framer.update();
    zs::message start(zs::msg_session_start);
    framer.status_message_in(start);
    probe.clear();
  }
  void from_net(std::string const& bytes) {
    auto h = probe.buffer(bytes);
    framer.net_data_in(*h);
  }
  void from_line(std::string const& bytes) {
    auto h = probe.buffer(bytes);
    framer.serial_data_in(*h);
  }
  // The filter timer runs out.
  void expire() { from_line(""); }
  std::vector<std::string> line() const {
    std::vector<std::string> out;
    for (auto const& s : probe.to_serial) out.push_back(to_hex(s));
    return out;
  }
  std::vector<std::string> responses() const {
    std::vector<std::string> out;
    for (auto const& s : probe.to_net) out.push_back(to_hex(s.bytes));
    return out;
  }
  // The last period the filter timer was set to.
  int timer() const {
    for (auto m = probe.messages.rbegin(); m != probe.messages.rend(); ++m)
      if (m->code == zs::msg_filter_timer) return m->value;
    return -1;
  }
};

std::vector<std::string> hexes(std::initializer_list<char const*> list) {
  std::vector<std::string> out;
  for (auto s : list) out.push_back(to_hex(hex(s)));
  return out;
}

}  // namespace

TEST(ModbusChecks, CrcFromTheTablesAndLrc) {
  auto crc = [](std::string const& s) {
    return mb::compute_crc(reinterpret_cast<unsigned char const*>(s.data()), static_cast<int>(s.size()));
  };
  // Read one holding register of unit 1: the frame ends 84 0A.
  EXPECT_EQ(crc(hex("01 03 00 00 00 01")), 0x840A);
  std::mt19937 random(7);
  for (int n = 0; n < 300; ++n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(random());
    std::uint16_t v = crc(s);
    ASSERT_EQ(s + static_cast<char>(v >> 8) + static_cast<char>(v & 0xFF), with_crc(s)) << n;
  }
  std::string pdu = hex("01 03 00 00 00 01");
  EXPECT_EQ(mb::compute_lrc(reinterpret_cast<unsigned char const*>(pdu.data()), 6), 0xFB);
}

TEST(ModbusFramer, ExpectedAnswerLengths) {
  struct {
    char const* start;
    int length;
  } const cases[] = {
      {"", -1},           {"01", -1},          {"01 83", 5},       {"01 03", -1},      {"01 03 04", 9},
      {"01 01 00", 5},    {"01 18 02", 7},     {"01 05", 8},       {"01 10", 8},       {"01 0B", 8},
      {"01 07", 5},       {"01 16", 10},       {"01 08 00 00", -1}, {"01 11 05", 10},  {"01 00 03", -1},
      {"01 19 03", -1},   {"01 0D 03", -1},
  };
  for (auto const& c : cases) {
    std::string b = hex(c.start);
    EXPECT_EQ(mb::framer::modbus_response_estimate_length(reinterpret_cast<unsigned char const*>(b.data()),
                                                           static_cast<int>(b.size())),
              c.length)
        << c.start;
  }
}

TEST(ModbusFramer, RtuAnswersEndedByTheirLengthOrByTheGap) {
  std::string const fc3 = request(0x0102, 1, "03 00 00 00 02");
  struct {
    char const* what;
    std::string request;
    std::vector<std::string> answer_reads;
    bool needs_gap;
    std::string response;
  } const cases[] = {
      // Two registers: done at the ninth byte (byte count 4 + 5), no gap.
      {"FC3", fc3, {hex("01 03 04 00"), hex("0A 00 0B 9B F6")}, false,
       hex("01 02 00 00 00 07 01 03 04 00 0A 00 0B")},
      // The slave's exception answer: done at 5 bytes, passed on as it is.
      {"exception", fc3, {hex("01 83 02 C0 F1")}, false, hex("01 02 00 00 00 03 01 83 02")},
      // Diagnostics: only the gap tells where it ends.
      {"FC8", request(7, 1, "08 00 00 12 34"), {hex("01 08 00 00 12 34 ED 7C")}, true,
       hex("00 07 00 00 00 06 01 08 00 00 12 34")},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    framer_rig rig;
    rig.from_net(c.request);
    std::string frame = with_crc(c.request.substr(6));
    ASSERT_EQ(rig.line(), (std::vector<std::string>{to_hex(frame)}));
    EXPECT_EQ(rig.timer(), 1000);
    for (auto const& r : c.answer_reads) {
      rig.from_line(r);
      // Every piece waits the gap for more.
      if (rig.responses().empty()) {
        EXPECT_EQ(rig.timer(), 50);
      }
    }
    if (c.needs_gap) {
      EXPECT_TRUE(rig.responses().empty());
      rig.expire();
    }
    EXPECT_EQ(rig.responses(), (std::vector<std::string>{to_hex(c.response)}));
    EXPECT_EQ(rig.timer(), 0);
    EXPECT_EQ(rig.framer.packets_in_queue(), 0);
    EXPECT_EQ(rig.framer.free_packets(), 1);
  }
}

TEST(ModbusFramer, ASilentOrWrongSlaveCostsTheRetriesThenException11) {
  std::string const fc3 = request(0x0A0B, 1, "03 00 00 00 02");
  std::string const exception11 = to_hex(hex("0A 0B 00 00 00 03 01 83 0B"));
  struct {
    char const* what;
    // What the slave says to each send (empty: nothing); the wait then runs
    // out, except where the answer itself fails at once.
    std::string reply;
    bool wait_runs_out;
  } const cases[] = {
      {"silent", "", true},
      {"bad CRC", hex("01 03 04 00 0A 00 0B 9B F7"), true},
      // Another unit's answer, one to another function or of another size:
      // the late answer to an earlier request never answers this one.
      {"other unit", with_crc(hex("02 03 04 00 0A 00 0B")), true},
      {"other function", with_crc(hex("01 04 04 00 0A 00 0B")), true},
      {"other quantity", with_crc(hex("01 03 02 00 0A")), true},
      {"too short", hex("01 03"), true},
      {"over 255 bytes", std::string(300, '\x01'), false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // a=2: three sends.
    framer_rig rig;
    rig.from_net(fc3);
    for (int send = 0; send < 3; ++send) {
      ASSERT_EQ(rig.line().size(), static_cast<std::size_t>(send + 1));
      EXPECT_EQ(rig.line().back(), to_hex(with_crc(hex("01 03 00 00 00 02"))));
      EXPECT_EQ(rig.timer(), 1000);
      if (!c.reply.empty()) rig.from_line(c.reply);
      if (c.wait_runs_out) rig.expire();
    }
    EXPECT_EQ(rig.line().size(), 3u);
    EXPECT_EQ(rig.responses(), (std::vector<std::string>{exception11}));
    EXPECT_EQ(rig.timer(), 0);
  }
  // a=0: one send only.
  framer_rig once("a=0");
  once.from_net(fc3);
  once.expire();
  EXPECT_EQ(once.line().size(), 1u);
  EXPECT_EQ(once.responses(), (std::vector<std::string>{exception11}));
}

TEST(ModbusFramer, AWrongAnswerIsDroppedAndTheRequestsOwnStillTaken) {
  // A late answer to an earlier read of one register, then this read's own
  // answer, in one read and in two: no second send.
  std::string const stale = with_crc(hex("01 03 02 00 63"));
  std::string const own = with_crc(hex("01 03 04 00 0A 00 0B"));
  for (bool one_read : {true, false}) {
    SCOPED_TRACE(one_read);
    framer_rig rig;
    rig.from_net(request(5, 1, "03 00 00 00 02"));
    if (one_read) {
      rig.from_line(stale + own);
    } else {
      rig.from_line(stale);
      EXPECT_EQ(rig.timer(), 1000);
      rig.from_line(own);
    }
    EXPECT_EQ(rig.responses(), hexes({"00 05 00 00 00 07 01 03 04 00 0A 00 0B"}));
    EXPECT_EQ(rig.line().size(), 1u);
  }
  // A write's echo must be of this write.
  framer_rig write("a=0");
  write.from_net(request(3, 1, "06 00 05 00 07"));
  write.from_line(with_crc(hex("01 06 00 04 00 07")) + with_crc(hex("01 06 00 05 00 07")));
  EXPECT_EQ(write.responses(), hexes({"00 03 00 00 00 06 01 06 00 05 00 07"}));
  // In ASCII the same.
  framer_rig ascii("m=1");
  ascii.from_net(request(6, 1, "03 00 00 00 01"));
  ascii.from_line(":0203020001F8\r\n:0103020001F9\r\n");
  EXPECT_EQ(ascii.responses(), hexes({"00 06 00 00 00 05 01 03 02 00 01"}));
  // A line that keeps giving wrong answers fails after a + 1 of them: with
  // a=2, the fourth brings the second send.
  framer_rig flood;
  flood.from_net(request(7, 1, "03 00 00 00 02"));
  flood.from_line(stale + stale + stale);
  EXPECT_EQ(flood.line().size(), 1u);
  flood.from_line(stale);
  EXPECT_EQ(flood.line().size(), 2u);
  flood.from_line(own);
  EXPECT_EQ(flood.responses(), hexes({"00 07 00 00 00 07 01 03 04 00 0A 00 0B"}));
}

TEST(ModbusFramer, AnAnswerAfterARetryIsTakenAndLineInputBeforeASendIsNot) {
  framer_rig rig;
  // Bytes with nothing asked are dropped.
  rig.from_line(hex("01 03 02 00 07 F9 86"));
  rig.from_net(request(1, 1, "03 00 00 00 01"));
  // Half an answer, then silence: a retry, and the half is forgotten.
  rig.from_line(hex("01 03 02"));
  rig.expire();
  ASSERT_EQ(rig.line().size(), 2u);
  rig.from_line(with_crc(hex("01 03 02 00 07")));
  EXPECT_EQ(rig.responses(), hexes({"00 01 00 00 00 05 01 03 02 00 07"}));
  // What follows a complete answer in the same read is no answer to the
  // next request.
  rig.from_net(request(2, 1, "03 00 00 00 01"));
  rig.from_net(request(3, 1, "03 00 01 00 01"));
  rig.from_line(with_crc(hex("01 03 02 00 08")) + with_crc(hex("01 03 02 00 09")));
  EXPECT_EQ(rig.responses(), hexes({"00 01 00 00 00 05 01 03 02 00 07", "00 02 00 00 00 05 01 03 02 00 08"}));
  rig.from_line(with_crc(hex("01 03 02 00 0A")));
  EXPECT_EQ(rig.responses().back(), to_hex(hex("00 03 00 00 00 05 01 03 02 00 0A")));
}

TEST(ModbusFramer, HeadersItDoesNotTake) {
  std::string const good = request(9, 1, "03 00 00 00 01");
  struct {
    char const* what;
    std::string header;
  } const cases[] = {
      // Protocol 1: no answer at all; the next byte starts a new header.
      {"protocol 1", hex("00 05 00 01 00 06 01")},
      // Lengths 0 and 1 leave no function code.
      {"length 0", hex("00 05 00 00 00 00 01")},
      {"length 1", hex("00 05 00 00 00 01 01")},
      {"length 261", hex("00 05 00 00 01 05 01")},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    framer_rig rig;
    rig.from_net(c.header);
    EXPECT_TRUE(rig.line().empty());
    EXPECT_TRUE(rig.responses().empty());
    rig.from_net(good);
    EXPECT_EQ(rig.line(), (std::vector<std::string>{to_hex(with_crc(hex("01 03 00 00 00 01")))}));
  }
  // The longest PDU that fits: length 260.
  framer_rig rig;
  std::string pdu = "10 00 00 00 7F FE";
  for (int i = 0; i < 253; ++i) pdu += " 00";
  rig.from_net(request(1, 1, pdu));
  ASSERT_EQ(rig.probe.to_serial.size(), 1u);
  EXPECT_EQ(rig.probe.to_serial[0].size(), 262u);
}

TEST(ModbusFramer, ElevenRequestsAreHeldAndTheTwelfthIsBusy) {
  framer_rig rig;
  std::string twelve;
  for (unsigned tid = 1; tid <= 12; ++tid) twelve += request(tid, 1, "03 00 00 00 01");
  rig.from_net(twelve);
  EXPECT_EQ(rig.line().size(), 1u);
  EXPECT_EQ(rig.framer.packets_in_queue(), 11);
  EXPECT_EQ(rig.responses(), hexes({"00 0C 00 00 00 03 01 83 06"}));
  // Answered one by one, in order; packets are reused, not made anew.
  for (unsigned tid = 1; tid <= 11; ++tid) {
    rig.from_line(with_crc(hex("01 03 02 00") + static_cast<char>(tid)));
    ASSERT_EQ(rig.responses().size(), tid + 1);
    EXPECT_EQ(rig.responses().back().substr(0, 5), to_hex(std::string{0, static_cast<char>(tid)}));
  }
  EXPECT_EQ(rig.line().size(), 11u);
  EXPECT_EQ(rig.framer.packets_in_queue(), 0);
  int made = rig.framer.packets_made();
  EXPECT_LE(made, 12);
  rig.from_net(twelve);
  EXPECT_EQ(rig.framer.packets_made(), made);
}

TEST(ModbusFramer, ABroadcastIsWrittenOnceAndAnsweredByNobody) {
  framer_rig rig;
  rig.from_net(request(5, 0, "06 00 01 00 03"));
  rig.from_net(request(6, 1, "03 00 00 00 01"));
  EXPECT_EQ(rig.line(), (std::vector<std::string>{to_hex(with_crc(hex("00 06 00 01 00 03")))}));
  // Whatever the line says meanwhile is no answer.
  rig.from_line(with_crc(hex("00 06 00 01 00 03")));
  EXPECT_TRUE(rig.responses().empty());
  EXPECT_EQ(rig.line().size(), 1u);
  // The wait over, the next request goes; the broadcast got no response.
  rig.expire();
  EXPECT_EQ(rig.line().size(), 2u);
  EXPECT_TRUE(rig.responses().empty());
  rig.from_line(with_crc(hex("01 03 02 00 01")));
  EXPECT_EQ(rig.responses(), hexes({"00 06 00 00 00 05 01 03 02 00 01"}));
}

TEST(ModbusFramer, AsciiFramesBothWays) {
  framer_rig rig("m=1");
  rig.from_net(request(0x11, 1, "03 00 00 00 01"));
  ASSERT_EQ(rig.probe.to_serial.size(), 1u);
  EXPECT_EQ(rig.probe.to_serial[0], ":010300000001FB\r\n");
  EXPECT_EQ(rig.timer(), 1000);
  // Noise before the colon is skipped; every piece restarts the wait.
  rig.from_line(std::string("\n\0junk:010302", 13));
  EXPECT_EQ(rig.timer(), 1000);
  rig.from_line("0001f9\r");
  EXPECT_TRUE(rig.responses().empty());
  rig.from_line("\n");
  EXPECT_EQ(rig.responses(), hexes({"00 11 00 00 00 05 01 03 02 00 01"}));
  EXPECT_EQ(rig.timer(), 0);

  struct {
    char const* what;
    std::string reply;
  } const bad[] = {
      {"bad LRC", ":0103020001F8\r\n"},
      {"odd digits", ":0103020001F\r\n"},
      {"not hex", ":01030200G1F9\r\n"},
      {"no line feed", ":0103020001F9\r\r"},
      {"other unit", ":0203020001F8\r\n"},
  };
  for (auto const& b : bad) {
    SCOPED_TRACE(b.what);
    framer_rig one("m=1;a=1");
    one.from_net(request(0x12, 1, "03 00 00 00 01"));
    one.from_line(b.reply);
    // Sent again at once, or (another unit's answer) once the wait is over.
    if (one.probe.to_serial.size() == 1) one.expire();
    EXPECT_EQ(one.probe.to_serial.size(), 2u);
    EXPECT_TRUE(one.responses().empty());
    // And the retry is answered by silence.
    one.expire();
    EXPECT_EQ(one.responses(), hexes({"00 12 00 00 00 03 01 83 0B"}));
  }
}

TEST(ModbusFramer, SessionsDropWhatIsHeld) {
  framer_rig rig;
  rig.from_net(request(1, 1, "03 00 00 00 01") + request(2, 1, "03 00 00 00 01"));
  rig.from_net(request(3, 1, "03 00 00 00 01").substr(0, 9));
  EXPECT_EQ(rig.framer.packets_in_queue(), 2);
  zs::message end(zs::msg_session_end);
  EXPECT_EQ(rig.framer.status_message_in(end), 1);
  EXPECT_EQ(rig.framer.packets_in_queue(), 0);
  EXPECT_EQ(rig.timer(), 0);
  // The answer of the dropped request is not passed on.
  rig.from_line(with_crc(hex("01 03 02 00 01")));
  rig.expire();
  EXPECT_TRUE(rig.responses().empty());

  // A new session starts clean: the half request before it is forgotten,
  // and so is what the last client still had held.
  rig.from_net(request(4, 1, "03 00 00 00 01") + request(5, 1, "03 00 00 00 01"));
  rig.from_net(request(6, 1, "03 00 00 00 01").substr(0, 9));
  zs::message start(zs::msg_session_start);
  rig.framer.status_message_in(start);
  EXPECT_EQ(rig.framer.packets_in_queue(), 0);
  rig.probe.clear();
  rig.from_net(request(7, 1, "03 00 00 00 01"));
  rig.from_line(with_crc(hex("01 03 02 00 01")));
  EXPECT_EQ(rig.responses(), hexes({"00 07 00 00 00 05 01 03 02 00 01"}));
}

TEST(ModbusFramer, TheRecordAndItsMinimums) {
  framer_rig rig;
  rig.framer.finalise();
  EXPECT_STREQ(rig.probe.store.get("ss-modbus-framer-S0")->get(), "m=0;r=1000;f=50;a=2");
  framer_rig low("r=0;f=1;a=1;m=0");
  low.from_net(request(1, 1, "03 00 00 00 01"));
  EXPECT_EQ(low.timer(), 100);
  low.from_line(hex("01"));
  EXPECT_EQ(low.timer(), 10);
  low.framer.finalise();
  EXPECT_STREQ(low.probe.store.get("ss-modbus-framer-S0")->get(), "m=0;r=100;f=10;a=1");
}
