// The OS layer's exception as it is written to a log.
#include "zlb/os/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

TEST(OsError, WritesWhereThenWhatAndCarriesTheSystemText) {
  zlb::os::error e("os::delay", zlb::os::system_error_text(EINVAL));
  std::ostringstream out;
  out << e;
  EXPECT_EQ(out.str(), "os::delay: Invalid argument");
  zlb::os::error copy = e;
  EXPECT_EQ(copy.where(), "os::delay");
  EXPECT_EQ(copy.what(), "Invalid argument");
}
