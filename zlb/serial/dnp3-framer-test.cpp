// The DNP3 link-frame parser and framer, bytes in and bytes out: check
// values against known frames, whole frames passed in one buffer each,
// frames put together across reads, and what is dropped (noise, short
// lengths, bad checks) without holding up the frames after it.
#include <gtest/gtest.h>

#include "zlb/serial/dnp3-framer.h"
#include "zlb/serial/dnp3-parser.h"
#include "zlb/serial/testing/handler-probe.h"
#include "zlb/serial/testing/hex.h"

namespace zs = zlb::serial;
namespace dnp = zlb::serial::filter::dnp3;
namespace zst = zlb::serial::testing;
using zst::hex;
using zst::to_hex;

namespace {

std::string checked(std::string const& bytes) {
  auto v = dnp::check_value(reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
  return bytes + static_cast<char>(v & 0xFF) + static_cast<char>(v >> 8);
}

// A frame with user data of `size` bytes (0, 1, 2, ...), from 4 to 1.
std::string frame_with(int size, unsigned char control = 0x44) {
  std::string header = hex("05 64");
  header += static_cast<char>(size + 5);
  header += static_cast<char>(control);
  header += hex("04 00 01 00");
  std::string out = checked(header);
  for (int at = 0; at < size; at += 16) {
    std::string block;
    for (int i = at; i < std::min(size, at + 16); ++i) block += static_cast<char>(i);
    out += checked(block);
  }
  return out;
}

// Known frames, their check values from an independent CRC-16/DNP.
std::string const HEADER_ONLY = hex("05 64 05 C0 01 00 00 04 E9 21");
std::string const THREE_BYTES = hex("05 64 08 C4 01 00 00 04 A4 CF C0 C1 01 23 0B");

struct framer_rig {
  zst::handler_probe probe;
  dnp::framer framer{probe.store, "S0", probe.pool};
  framer_rig() { probe.attach(framer); }

  void from_line(std::string const& bytes) {
    auto h = probe.buffer(bytes);
    framer.serial_data_in(*h);
  }
  void from_net(std::string const& bytes) {
    auto h = probe.buffer(bytes);
    framer.net_data_in(*h);
  }
  std::vector<std::string> frames_to_net() const {
    std::vector<std::string> out;
    for (auto const& s : probe.to_net) out.push_back(to_hex(s.bytes));
    return out;
  }
};

}  // namespace

TEST(Dnp3Frames, CheckValuesAndSizes) {
  EXPECT_EQ(checked(HEADER_ONLY.substr(0, 8)), HEADER_ONLY);
  std::string data = THREE_BYTES.substr(10, 3);
  EXPECT_EQ(checked(data), THREE_BYTES.substr(10));
  // 10 + data + 2 per block of 16.
  EXPECT_EQ(dnp::frame_size(5), 10);
  EXPECT_EQ(dnp::frame_size(8), 15);
  EXPECT_EQ(dnp::frame_size(21), 28);
  EXPECT_EQ(dnp::frame_size(22), 31);
  EXPECT_EQ(dnp::frame_size(255), dnp::MAX_FRAME);
  EXPECT_EQ(frame_with(250).size(), 292u);
}

TEST(Dnp3Frames, TheParserStopsAtTheByteThatCompletesAFrame) {
  dnp::dnp_parser parser;
  std::string in = THREE_BYTES + HEADER_ONLY;
  auto bytes = reinterpret_cast<unsigned char const*>(in.data());
  EXPECT_EQ(parser.data_in(bytes, static_cast<int>(in.size())), 15);
  ASSERT_TRUE(parser.complete);
  EXPECT_EQ(parser.length, 8);
  EXPECT_EQ(parser.control, 0xC4);
  EXPECT_EQ(parser.destination, 1);
  EXPECT_EQ(parser.source, 0x400);
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(parser.frame()), 15), THREE_BYTES);
  // Nothing more is taken until it is reset.
  EXPECT_EQ(parser.data_in(bytes + 15, 10), 0);
  parser.reset();
  EXPECT_EQ(parser.data_in(bytes + 15, 10), 10);
  EXPECT_TRUE(parser.complete);
}

TEST(Dnp3Frames, OnlyWholeCorrectFramesPass) {
  std::string bad_header = HEADER_ONLY;
  bad_header[9] ^= 1;
  std::string bad_block = frame_with(20);
  bad_block[30] ^= 0x80;
  std::string longest = frame_with(250);
  struct {
    char const* what;
    std::vector<std::string> reads;
    std::vector<std::string> frames;
    int failures;
  } const cases[] = {
      // Header only (length 5): passed as soon as its check is right.
      {"header only", {HEADER_ONLY}, {HEADER_ONLY}, 0},
      {"user data", {THREE_BYTES}, {THREE_BYTES}, 0},
      // Length 255: 292 bytes, 16 blocks, the last with 10 data bytes.
      {"longest", {longest}, {longest}, 0},
      // 05 05 64: the frame starts at the second 05.
      {"second start byte", {hex("05") + HEADER_ONLY}, {HEADER_ONLY}, 0},
      {"noise around", {hex("00 FF 64 05 00") + THREE_BYTES + hex("64 64 05")}, {THREE_BYTES}, 0},
      // A length below 5 is no frame; one that starts right after is found.
      {"short length", {hex("05 64 04") + HEADER_ONLY}, {HEADER_ONLY}, 0},
      {"bad header check", {bad_header + THREE_BYTES}, {THREE_BYTES}, 1},
      {"bad block check", {bad_block + HEADER_ONLY}, {HEADER_ONLY}, 1},
      {"two in one read", {THREE_BYTES + longest}, {THREE_BYTES, longest}, 0},
      {"split", {longest.substr(0, 1), longest.substr(1, 9), longest.substr(10, 100), longest.substr(110)}, {longest}, 0},
      {"one frame spans reads with another's end",
       {THREE_BYTES.substr(0, 7), THREE_BYTES.substr(7) + HEADER_ONLY.substr(0, 3), HEADER_ONLY.substr(3)},
       {THREE_BYTES, HEADER_ONLY},
       0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    framer_rig rig;
    for (auto const& r : c.reads) rig.from_line(r);
    std::vector<std::string> want;
    for (auto const& f : c.frames) want.push_back(to_hex(f));
    EXPECT_EQ(rig.frames_to_net(), want);
    EXPECT_EQ(rig.framer.serial_parser().check_failures(), c.failures);
    EXPECT_TRUE(rig.probe.to_serial.empty());
    EXPECT_TRUE(rig.probe.messages.empty());
  }
}

TEST(Dnp3Frames, EveryByteSplitStillGivesTheFrame) {
  std::string both = frame_with(37) + HEADER_ONLY;
  for (std::size_t cut = 1; cut < both.size(); ++cut) {
    framer_rig rig;
    rig.from_line(both.substr(0, cut));
    rig.from_line(both.substr(cut));
    ASSERT_EQ(rig.frames_to_net(), (std::vector<std::string>{to_hex(frame_with(37)), to_hex(HEADER_ONLY)})) << cut;
  }
}

TEST(Dnp3Frames, TheNetworkSideHasItsOwnParserAndASessionEndResetsBoth) {
  framer_rig rig;
  rig.from_net(hex("FF") + THREE_BYTES.substr(0, 12));
  rig.from_line(HEADER_ONLY.substr(0, 4));
  rig.from_net(THREE_BYTES.substr(12));
  ASSERT_EQ(rig.probe.to_serial.size(), 1u);
  EXPECT_EQ(to_hex(rig.probe.to_serial[0]), to_hex(THREE_BYTES));
  EXPECT_TRUE(rig.probe.to_net.empty());

  // Halves held when a session ends are not finished by the next one's bytes.
  rig.from_net(THREE_BYTES.substr(0, 12));
  zs::message end(zs::msg_session_end);
  EXPECT_EQ(rig.framer.status_message_in(end), 1);
  zs::message other(zs::msg_session_start);
  EXPECT_EQ(rig.framer.status_message_in(other), 1);
  rig.from_net(THREE_BYTES.substr(12));
  rig.from_line(HEADER_ONLY.substr(4));
  EXPECT_EQ(rig.probe.to_serial.size(), 1u);
  EXPECT_TRUE(rig.probe.to_net.empty());
  rig.from_line(HEADER_ONLY);
  EXPECT_EQ(rig.frames_to_net(), (std::vector<std::string>{to_hex(HEADER_ONLY)}));
}

TEST(Dnp3Frames, TheRecordKeepsItsTwoValues) {
  framer_rig rig;
  rig.framer.update();
  rig.framer.finalise();
  EXPECT_STREQ(rig.probe.store.get("ss-dnp-framer-S0")->get(), "a=0;b=65535");
  rig.probe.store.get("ss-dnp-framer-S0")->set("b=7;x=1;a=-3");
  rig.framer.update();
  rig.framer.finalise();
  EXPECT_STREQ(rig.probe.store.get("ss-dnp-framer-S0")->get(), "a=-3;b=7");
}
