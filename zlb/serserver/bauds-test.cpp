// The speed table against the platform's own termios constants.
#include "zlb/serserver/bauds.h"

#include <termios.h>

#include <gtest/gtest.h>

namespace zs = zlb::serserver;

TEST(Bauds, EveryListedSpeedMapsToItsTermiosCodeAndBack) {
  // The speeds are written out a second time here, so a mistyped pair or a dropped row in the
  // table fails instead of being compared with itself.
  struct {
    unsigned speed;
    speed_t code;
  } const listed[] = {{50, B50},       {75, B75},       {110, B110},       {134, B134},       {150, B150},
                      {200, B200},     {300, B300},     {600, B600},       {1200, B1200},     {2400, B2400},
                      {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},   {57600, B57600},
                      {115200, B115200}, {230400, B230400}, {460800, B460800}};
  for (auto const& row : listed) {
    SCOPED_TRACE(row.speed);
    EXPECT_EQ(zs::get_baud(row.speed), row.code);
    EXPECT_EQ(zs::get_intbaud(row.code), row.speed);
    // What cfgetospeed reports after cfsetospeed is what the table holds.
    termios t{};
    ASSERT_EQ(cfsetospeed(&t, zs::get_baud(row.speed)), 0);
    EXPECT_EQ(zs::get_intbaud(cfgetospeed(&t)), row.speed);
  }
  // Row 0 is read straight from the array, because a look-up of speed 0 gives 0 whether or not the
  // row exists.
  EXPECT_EQ(zs::bauds[0][0], 0u);
  EXPECT_EQ(zs::bauds[0][1], static_cast<std::uint32_t>(B0));
  EXPECT_EQ(zs::bauds[zs::baud_rows - 1][0], 460800u);
}

TEST(Bauds, UnlistedSpeedsAndCodesGiveZero) {
  // 1800 and 921600 have termios codes but no row, and 19201 shows that a near miss is not rounded
  // to 19200.
  for (unsigned speed : {0u, 1800u, 14400u, 921600u, 19201u}) EXPECT_EQ(zs::get_baud(speed), 0u) << speed;
  for (speed_t code : {B0, B1800, B921600, B500000}) EXPECT_EQ(zs::get_intbaud(code), 0u) << code;
}
