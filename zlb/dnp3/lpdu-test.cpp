// Link frames: CRCs against CRC-16/DNP check values (from python3-crcmod's
// "crc-16-dnp"), frames built byte for byte, assembly from streams that
// split, join and garble frames, and agreement with the serial gateway's
// own frame parser.
#include <gtest/gtest.h>

#include <vector>

#include "zlb/dnp3/lpdu.h"
#include "zlb/dnp3/test-bytes.h"
#include "zlb/serial/dnp3-parser.h"

namespace zlb::dnp3 {
namespace {

using testing::counting;
using testing::hex;

// Master to outstation 1 from 1024.
constexpr char const* REQUEST_LINK_STATUS = "05 64 05 c9 01 00 00 04 a6 57";
// Length byte 0x15 is 21: the 16 user bytes plus 5 for control and addresses. The closing ec 10 is
// the block's CRC 0x10EC, low byte first, which makes 28 bytes in all.
constexpr char const* DATA_16 =
    "05 64 15 44 01 00 00 04 44 b4 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ec 10";
// One byte more than a full block: the 17th user byte, 10, gets a CRC of its own, 94 4d, so the
// frame is 10 + 18 + 3 = 31 bytes.
constexpr char const* DATA_17 =
    "05 64 16 44 01 00 00 04 14 27 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ec 10 10 94 4d";
constexpr char const* DATA_32 =
    "05 64 25 44 01 00 00 04 07 3d 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ec 10 10 11 12 13 14 15 16 17 18 19 "
    "1a 1b 1c 1d 1e 1f 27 03";

// The frame in hex with byte `at` replaced.
std::string with_byte(char const* frame, std::size_t at, unsigned char value) {
  // The position counts from the first start byte with CRC bytes included, so the last CRC byte of
  // DATA_17 is at 30. A position past the end throws instead of giving back an unchanged frame.
  Bytes b = hex(frame);
  b.at(at) = value;
  return hex(b);
}

// Feeds `input` in one piece and returns every frame assembled, checking
// that each call completes a frame or takes a byte.
std::vector<std::string> assemble(Lpdu& frame, Bytes input) {
  // The caller owns `frame`, so a part left in it by one call is continued by the next; the input
  // is a copy and the caller's bytes stay as they were.
  std::vector<std::string> frames;
  while (!input.empty()) {
    std::size_t before = input.size();
    bool complete = frame.buildFromBytes(input);
    if (complete) {
      frames.push_back(hex(frame.getBytes()));
      frame.reset();
    } else if (input.size() == before) {
      ADD_FAILURE() << "a call neither completed a frame nor took a byte";
      break;
    }
  }
  return frames;
}

TEST(Dnp3LinkCrc, MatchesCrc16DnpCheckValues) {
  struct {
    char const* bytes;
    std::uint16_t crc;
  } const cases[] = {
      {"05 64 05 c0 01 00 00 04", 0x21E9},
      {"31 32 33 34 35 36 37 38 39", 0xEA82},  // "123456789"
      {"00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", 0x10EC},
      {"10", 0x4D94},
  };
  for (auto const& c : cases) {
    Bytes b = hex(c.bytes);
    EXPECT_EQ(Lpdu::calculateCrc(b.cbegin(), static_cast<int>(b.size())), c.crc) << c.bytes;
    // checkCrc reads the low byte first, so the CRC is appended in that order; one flipped bit in
    // the high byte must then make the check fail.
    b.push_back(static_cast<unsigned char>(c.crc));
    b.push_back(static_cast<unsigned char>(c.crc >> 8));
    EXPECT_EQ(Lpdu::checkCrc(b.cbegin(), static_cast<int>(b.size())), 1);
    b.back() ^= 0x01;
    EXPECT_EQ(Lpdu::checkCrc(b.cbegin(), static_cast<int>(b.size())), 0);
  }
}

TEST(Dnp3LinkFrame, BuildWritesHeaderBlocksAndCrcs) {
  struct {
    char const* name;
    std::uint8_t dir, prm, fcb, fcv, function;
    int data;
    char const* bytes;
  } const cases[] = {
      {"reset link states, CRC sent as e9 21", 1, 1, 0, 0, 0, 0, "05 64 05 c0 01 00 00 04 e9 21"},
      {"request link status", 1, 1, 0, 0, 9, 0, REQUEST_LINK_STATUS},
      {"16 user bytes: one full block", 0, 1, 0, 0, 4, 16, DATA_16},
      {"17 user bytes: a full block and a short one", 0, 1, 0, 0, 4, 17, DATA_17},
      {"32 user bytes: two full blocks, no short one", 0, 1, 0, 0, 4, 32, DATA_32},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Lpdu frame;
    EXPECT_TRUE(frame.build(c.dir, c.prm, c.fcb, c.fcv, c.function, 1, 1024, counting(c.data)));
    EXPECT_EQ(hex(frame.getBytes()), c.bytes);
  }
}

// Sixteen values of `bits` give each combination of the four flags. The addresses have different
// high and low bytes, so a swap would show, and three user bytes make the length field 3 + 5 = 8.
TEST(Dnp3LinkFrame, FieldReadersGiveBackWhatWasBuilt) {
  for (int bits = 0; bits < 16; ++bits) {
    for (std::uint8_t function : {0, 3, 9, 11, 15}) {
      Lpdu frame;
      std::uint8_t dir = bits & 1, prm = bits >> 1 & 1, fcb = bits >> 2 & 1, fcv = bits >> 3 & 1;
      ASSERT_TRUE(frame.build(dir, prm, fcb, fcv, function, 0xFFFD, 0x1234, counting(3)));
      EXPECT_EQ(frame.getDirectionBit(), dir);
      EXPECT_EQ(frame.getPrimaryBit(), prm);
      EXPECT_EQ(frame.getFcb(), fcb);
      EXPECT_EQ(frame.getFcv(), fcv);
      EXPECT_EQ(frame.getDataFlowControlBit(), fcv);
      EXPECT_EQ(frame.getFunctionCode(), function);
      EXPECT_EQ(frame.getLenField(), 8);
      EXPECT_EQ(frame.getDest(), 0xFFFD);
      EXPECT_EQ(frame.getSrc(), 0x1234);
    }
  }
}

// Each new block adds its CRC to the total: field 21 is one full block, 28 bytes, and 22 opens a
// second, 31 bytes. At 255 there are 250 user bytes in 16 blocks, 255 + 5 + 32 = 292.
TEST(Dnp3LinkFrame, LengthsAndTheUserByteLimit) {
  struct {
    unsigned length_field;
    unsigned total;
  } const cases[] = {{5, 10}, {6, 13}, {20, 27}, {21, 28}, {22, 31}, {37, 46}, {255, 292}};
  for (auto const& c : cases) EXPECT_EQ(Lpdu::expectedLpduLength(c.length_field), c.total) << c.length_field;
  EXPECT_EQ(Lpdu::calculateLengthField(0), 5u);
  EXPECT_EQ(Lpdu::calculateLengthField(250), 255u);

  Lpdu frame;
  ASSERT_TRUE(frame.build(0, 1, 0, 0, 4, 1, 2, counting(250)));
  EXPECT_EQ(frame.getBytes().size(), 292u);
  // 251 bytes would need a length of 256: refused, nothing left to send.
  EXPECT_FALSE(frame.build(0, 1, 0, 0, 4, 1, 2, counting(251)));
  // The frame held 292 bytes from the build before, so this also shows that a refused build drops
  // the old frame.
  EXPECT_TRUE(frame.getBytes().empty());
}

TEST(Dnp3LinkFrame, UserDataComesWithoutBlockCrcs) {
  for (int n : {0, 1, 15, 16, 17, 32, 33, 250}) {
    Lpdu built;
    ASSERT_TRUE(built.build(1, 1, 0, 0, 4, 7, 9, counting(n, 0x40)));
    Lpdu received;
    Bytes input = built.getBytes();
    ASSERT_TRUE(received.buildFromBytes(input)) << n;
    Lpdu::UserData data;
    // A stale byte in the output must be gone afterwards; with n = 0 the result has to be empty,
    // not ff.
    data.data = hex("ff");
    received.getUserData(data);
    EXPECT_EQ(data.data, counting(n, 0x40)) << n;
    EXPECT_EQ(data.source, 9);
    EXPECT_EQ(data.destination, 7);
  }
}

TEST(Dnp3LinkAssembly, AFrameSplitAtEveryByteIsTakenExactlyOnce) {
  for (char const* whole : {REQUEST_LINK_STATUS, DATA_16, DATA_17, DATA_32}) {
    Bytes bytes = hex(whole);
    // A cut at 1 leaves a lone 05 in the frame, one below 10 stops inside the header, and from 10
    // on the header has been checked already. The second part must complete the frame from each of
    // these states.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      Lpdu frame;
      Bytes first(bytes.begin(), bytes.begin() + static_cast<long>(cut));
      Bytes second(bytes.begin() + static_cast<long>(cut), bytes.end());
      EXPECT_TRUE(assemble(frame, first).empty()) << "cut at " << cut;
      EXPECT_EQ(assemble(frame, second), std::vector<std::string>{whole}) << "cut at " << cut;
    }
    // And one byte per call.
    Lpdu frame;
    int frames = 0;
    for (unsigned char b : bytes) {
      Bytes one{b};
      if (frame.buildFromBytes(one)) {
        ++frames;
        EXPECT_EQ(hex(frame.getBytes()), whole);
      }
      // The byte is taken even by the call that completes the frame. That call is the last one, so
      // the loop needs no reset.
      EXPECT_TRUE(one.empty());
    }
    EXPECT_EQ(frames, 1);
  }
}

TEST(Dnp3LinkAssembly, TwoFramesInOneInputComeOnePerCall) {
  Bytes input = hex(DATA_17);
  Bytes second = hex(REQUEST_LINK_STATUS);
  input.insert(input.end(), second.begin(), second.end());
  Lpdu frame;
  ASSERT_TRUE(frame.buildFromBytes(input));
  EXPECT_EQ(hex(frame.getBytes()), DATA_17);
  EXPECT_EQ(hex(input), REQUEST_LINK_STATUS);
  // There is no reset between the calls: the second one drops the finished frame itself before it
  // reads on.
  ASSERT_TRUE(frame.buildFromBytes(input));
  EXPECT_EQ(hex(frame.getBytes()), REQUEST_LINK_STATUS);
  EXPECT_TRUE(input.empty());
}

// A bad header costs its 10 bytes, a bad block the whole expected length, and the search then goes
// on behind them. The damaged data frames therefore keep their full length here; a shorter one
// would take bytes from the good frame that follows.
TEST(Dnp3LinkAssembly, BadInputYieldsNoFrameAndTheNextGoodFrameIsTaken) {
  std::string good = REQUEST_LINK_STATUS;
  struct {
    char const* name;
    std::string input;
    std::vector<std::string> frames;
  } const cases[] = {
      {"noise before", "00 ff 64 05 05 " + good, {good}},
      {"05 05 64: the second 05 starts the frame", "05 " + good, {good}},
      {"lone 05", "05", {}},
      {"05 then not 64", "05 63 " + good, {good}},
      {"05 64 at the very end", good + " 05 64", {good}},
      {"header CRC wrong: its 10 bytes go", "05 64 05 c9 01 00 00 04 a6 58 " + good, {good}},
      {"good-CRC header with length 4", "05 64 04 c9 01 00 00 04 41 e2 " + good, {good}},
      {"good-CRC header with length 0", "05 64 00 c9 01 00 00 04 2f af " + good, {good}},
      {"short block CRC wrong: the whole frame goes", with_byte(DATA_17, 30, 0x4e) + " " + good, {good}},
      {"first block CRC wrong", with_byte(DATA_32, 26, 0xed) + " " + good, {good}},
      {"a data byte wrong", with_byte(DATA_32, 40, 0x00) + " " + good, {good}},
      {"last block CRC wrong", with_byte(DATA_32, 45, 0x04) + " " + good, {good}},
      {"length 5 frame, then a data frame", good + " " + DATA_16, {good, DATA_16}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Lpdu frame;
    EXPECT_EQ(assemble(frame, hex(c.input)), c.frames);
  }
}

TEST(Dnp3LinkAssembly, LengthFiveFrameIsCompleteAfterItsHeader) {
  Lpdu frame;
  Bytes input = hex(REQUEST_LINK_STATUS);
  // This 05 could begin another frame. It must stay in the input, as length 5 says that nothing
  // follows the header.
  input.push_back(0x05);
  ASSERT_TRUE(frame.buildFromBytes(input));
  EXPECT_EQ(frame.getBytes().size(), 10u);
  EXPECT_EQ(hex(input), "05");
  Lpdu::UserData data;
  frame.getUserData(data);
  EXPECT_TRUE(data.data.empty());
}

TEST(Dnp3LinkFrame, TraceHelpers) {
  Lpdu frame;
  frame.build(1, 1, 0, 0, 9, 1, 1024);
  char line[128];
  frame.str(line, sizeof line);
  EXPECT_STREQ(line, "Request Link Status [Dir:1,Prm:1,Fcv:0] Len=5, Dest=1, Src=1024\n");
  frame.build(0, 0, 0, 0, 11, 1024, 1);
  frame.str(line, sizeof line);
  EXPECT_STREQ(line, "Link Status [Dir:0,Prm:0,Fcv:0] Len=5, Dest=1024, Src=1\n");
  frame.build(0, 1, 0, 0, 0, 1024, 1);
  // Primary function 0 is named Undefined; a buffer of 8 takes seven characters of it and the
  // terminator.
  frame.str(line, 8);
  EXPECT_STREQ(line, "Undefin");
  char text[64];
  frame.hex(text, sizeof text);
  EXPECT_STREQ(text, "05 64 05 40 00 04 01 00 a3 96 ");
  // Each byte takes three characters, so 10 places hold three bytes and the terminator.
  frame.hex(text, 10);
  EXPECT_STREQ(text, "05 64 05 ");
}

// Every frame this class builds is one the gateway's parser takes as it is.
TEST(Dnp3LinkFrame, EveryBuiltFrameIsAcceptedByTheGatewayParser) {
  namespace gw = zlb::serial::filter::dnp3;
  Bytes stream;
  std::vector<Bytes> built;
  // The control byte runs with n from 0 to 250, and the addresses change with it: n * 257 puts n
  // in both the high and the low byte, at most 0xFAFA, so the cast cuts nothing off.
  for (int n = 0; n <= Lpdu::MAX_USER_DATA; ++n) {
    int control = n % 256;
    Lpdu frame;
    ASSERT_TRUE(frame.build(control >> 7 & 1, control >> 6 & 1, control >> 5 & 1, control >> 4 & 1, control & 0x0F,
                            static_cast<std::uint16_t>(n * 257), static_cast<std::uint16_t>(0xFFFF - n),
                            counting(n, n)));
    Bytes const& bytes = frame.getBytes();
    std::vector<unsigned char> flat(bytes.begin(), bytes.end());
    gw::dnp_parser parser;
    ASSERT_EQ(parser.data_in(flat.data(), static_cast<int>(flat.size())), static_cast<int>(flat.size())) << n;
    ASSERT_TRUE(parser.complete) << n;
    EXPECT_EQ(parser.frame_size(), static_cast<int>(flat.size()));
    EXPECT_TRUE(std::equal(flat.begin(), flat.end(), parser.frame()));
    EXPECT_EQ(parser.length, frame.getLenField());
    EXPECT_EQ(parser.control, bytes[3]);
    EXPECT_EQ(parser.destination, frame.getDest());
    EXPECT_EQ(parser.source, frame.getSrc());
    built.push_back(bytes);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  // The whole run as one stream: both find the same frames in order.
  std::vector<unsigned char> flat(stream.begin(), stream.end());
  gw::dnp_parser parser;
  std::size_t found = 0;
  // The return value moves `at` past the bytes the parser took, and the parser is reset after each
  // frame. If a frame stays incomplete the loop ends early, and the count after it shows the loss.
  for (std::size_t at = 0; at < flat.size();) {
    at += static_cast<std::size_t>(parser.data_in(flat.data() + at, static_cast<int>(flat.size() - at)));
    if (!parser.complete) break;
    ASSERT_LT(found, built.size());
    EXPECT_TRUE(std::equal(built[found].begin(), built[found].end(), parser.frame()));
    ++found;
    parser.reset();
  }
  EXPECT_EQ(found, built.size());
  Lpdu frame;
  auto ours = assemble(frame, stream);
  // The sizes must match before the loop, which indexes `ours` by the size of `built`.
  ASSERT_EQ(ours.size(), built.size());
  for (std::size_t i = 0; i < built.size(); ++i) EXPECT_EQ(ours[i], hex(built[i]));
}

}  // namespace
}  // namespace zlb::dnp3
