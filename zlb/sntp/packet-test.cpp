// NTP packets: their octets, the checks of a reply in strict and lenient
// mode, and the offset taken from the four timestamps.
#include "zlb/sntp/packet.h"

#include <gtest/gtest.h>

namespace zs = zlb::sntp;

namespace {

zs::ntp_packet_small good_reply() {
  zs::ntp_packet_small r;
  r.li_vn_mode = 0x1c;  // leap 0, version 3, mode 4
  r.stratum = 2;
  r.transmit = {3900000000u, 1};
  return r;
}

// The time `seconds` (may be fractional) after t.
zs::timestamp after(zs::timestamp t, double seconds) {
  std::int64_t fixed = static_cast<std::int64_t>((static_cast<std::uint64_t>(t.seconds) << 32) | t.fraction);
  fixed += static_cast<std::int64_t>(seconds * 4294967296.0);
  return zs::timestamp{static_cast<std::uint32_t>(static_cast<std::uint64_t>(fixed) >> 32),
                       static_cast<std::uint32_t>(fixed)};
}

}  // namespace

TEST(NtpPacket, OctetsInNetworkOrderAndBack) {
  zs::ntp_packet_small p;
  p.li_vn_mode = zs::CLIENT_REQUEST;
  p.stratum = 3;
  p.root_delay = 0x01020304;
  p.originate = {0x11223344, 0x55667788};
  p.transmit = {0xE6000000, 0x80000000};
  unsigned char out[zs::PACKET_SIZE];
  zs::encode(p, out);
  EXPECT_EQ(out[0], 0x1b);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[4], 0x01);
  EXPECT_EQ(out[7], 0x04);
  EXPECT_EQ(out[24], 0x11);
  EXPECT_EQ(out[31], 0x88);
  EXPECT_EQ(out[40], 0xE6);
  EXPECT_EQ(out[44], 0x80);
  zs::ntp_packet_small back;
  ASSERT_TRUE(zs::decode(out, sizeof out, back));
  EXPECT_EQ(back.originate, p.originate);
  EXPECT_EQ(back.transmit, p.transmit);
  EXPECT_EQ(back.root_delay, p.root_delay);
  EXPECT_FALSE(zs::decode(out, zs::PACKET_SIZE - 1, back));
}

TEST(NtpPacket, ReplyChecksStrictAndLenient) {
  struct check_case {
    const char* what;
    unsigned char li_vn_mode;
    unsigned char stratum;
    zs::timestamp transmit;
    bool strict_valid, lenient_valid;
  } cases[] = {
      {"a good reply", 0x1c, 2, {3900000000u, 0}, true, true},
      {"version 4", 0x24, 2, {3900000000u, 0}, false, false},
      {"mode 5 (broadcast)", 0x1d, 2, {3900000000u, 0}, false, false},
      {"stratum 0", 0x1c, 0, {3900000000u, 0}, false, true},
      {"stratum 15", 0x1c, 15, {3900000000u, 0}, false, true},
      {"stratum 14", 0x1c, 14, {3900000000u, 0}, true, true},
      {"unsynchronised (leap 3)", 0xdc, 2, {3900000000u, 0}, false, true},
      {"zero transmit time", 0x1c, 2, {0, 0}, false, false},
      {"transmit time of only a fraction", 0x1c, 2, {0, 5}, true, true},
  };
  for (const auto& c : cases) {
    zs::ntp_packet_small r = good_reply();
    r.li_vn_mode = c.li_vn_mode;
    r.stratum = c.stratum;
    r.transmit = c.transmit;
    EXPECT_EQ(zs::valid_reply(r, false), c.strict_valid) << c.what;
    EXPECT_EQ(zs::valid_reply(r, true), c.lenient_valid) << c.what;
  }
}

TEST(NtpPacket, SmallOffsetsCorrectTheClockLargeOnesAreRefused) {
  const zs::timestamp t1{3900000000u, 0x40000000};
  struct offset_case {
    const char* what;
    double t2, t3, t4;  // seconds after T1
    bool accepted;
    double corrected;  // seconds after T1
  } cases[] = {
      // Clock 3 s slow, server and path instant.
      {"3 s slow", 3, 3, 0, true, 3},
      // theta = ((2 - 0) + (5 - 0)) / 2: the offset, not the server's T3.
      {"offset from both halves", 2, 5, 0, true, 3.5},
      {"1 s fast", -1, -1, 0, true, -1},
      // theta / 2 = -1.5: its seconds are -2.
      {"3 s fast", -3, -3, 0, false, 0},
      {"10 minutes slow", 600, 600, 0, false, 0},
      {"10 minutes fast", -600, -600, 0, false, 0},
  };
  for (const auto& c : cases) {
    zs::ntp_packet_small r = good_reply();
    r.originate = t1;
    r.receive = after(t1, c.t2);
    r.transmit = after(t1, c.t3);
    zs::timestamp corrected;
    ASSERT_EQ(zs::corrected_time(r, after(t1, c.t4), corrected), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(corrected, after(t1, c.corrected)) << c.what;
    }
  }
  // Across the end of the era (2036) the offset is still the small one.
  zs::ntp_packet_small r = good_reply();
  r.originate = {0xFFFFFFFF, 0x80000000};
  r.receive = r.transmit = {0, 0x80000000};
  zs::timestamp corrected;
  ASSERT_TRUE(zs::corrected_time(r, r.originate, corrected));
  EXPECT_EQ(corrected, (zs::timestamp{0, 0x80000000}));
  // A server's times from the far side of the era's middle (before 1968)
  // give no offset, rather than an overflow.
  r.originate = {3900000000u, 0};
  r.receive = r.transmit = {1000, 0};
  EXPECT_FALSE(zs::corrected_time(r, r.originate, corrected));
}

TEST(NtpPacket, LocalTimeAndTimestampsWithTheZone) {
  // 2024-01-01 00:00:00 UTC, read on a clock an hour ahead (zone +60 min).
  const long long utc = 1704067200;
  zs::timestamp t = zs::to_timestamp(utc + 3600, 500000, 3600);
  EXPECT_EQ(t.seconds, static_cast<std::uint32_t>(utc + zs::UNIX_EPOCH));
  EXPECT_EQ(t.fraction, 0x80000000u);
  EXPECT_EQ(zs::to_local_seconds(t, 3600), utc + 3600);
  EXPECT_EQ(zs::to_local_seconds(t, -330 * 60), utc - 330 * 60);
  EXPECT_EQ(zs::to_timestamp(utc, 999999, 0).fraction, 0xFFFFEF39u);
}
