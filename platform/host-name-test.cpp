// The host name: recorded, never set on the host.
#include "platform/host-name.h"

#include "platform/host-record.h"
#include "platform/testing/temp-root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace zp = zt::platform;

TEST(HostName, IsRecordedAndTheHostKeepsItsOwn) {
  zp::testing::temp_root root;
  char before[256] = {};
  ASSERT_EQ(gethostname(before, sizeof before - 1), 0);
  EXPECT_TRUE(zp::set_host_name("prefix-0a-1b-2c"));
  EXPECT_FALSE(zp::set_host_name(std::string(65, 'n')));
  EXPECT_EQ(root.read(zp::HOST_RECORD_PATH), "sethostname prefix-0a-1b-2c\n");
  char after[256] = {};
  ASSERT_EQ(gethostname(after, sizeof after - 1), 0);
  EXPECT_STREQ(after, before);
}
