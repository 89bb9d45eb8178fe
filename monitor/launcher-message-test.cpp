// The launcher's messages, byte for byte.
#include "monitor/launcher-message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zt::qnv::launcher {
namespace {

TEST(LauncherMessage, StartRequestLaysOutTypeIdAndTerminatedCommand) {
  message m;
  m.fill(0xee);
  ASSERT_TRUE(start_request(0x01020304, "ls -l", m));
  // 's', reserved 0, id in the unit's (little-endian) order, the text and its NUL.
  const unsigned char head[] = {0x73, 0x00, 0x04, 0x03, 0x02, 0x01, 'l', 's', ' ', '-', 'l', 0x00};
  EXPECT_EQ(0, std::memcmp(m.data(), head, sizeof head));
  // The rest of the command field is zero, not what was in the buffer.
  for (std::size_t i = sizeof head; i < MESSAGE_SIZE; ++i) ASSERT_EQ(0, m[i]) << "byte " << i;
}

TEST(LauncherMessage, CommandMustFitItsFieldWithTheTerminator) {
  message m{};
  std::string longest(MAX_COMMAND_LENGTH, 'x');
  ASSERT_TRUE(start_request(1, longest, m));
  EXPECT_EQ('x', m[6 + 254]);
  EXPECT_EQ(0, m[6 + 255]);  // the last byte is still the terminator

  message untouched{};
  untouched[0] = 0x42;
  EXPECT_FALSE(start_request(1, longest + "x", untouched));
  EXPECT_FALSE(start_request(1, std::string("a\0b", 3), untouched));
  EXPECT_EQ(0x42, untouched[0]);
}

TEST(LauncherMessage, CancelCarriesOnlyTypeAndId) {
  message m = cancel_request(7);
  const unsigned char head[] = {0x64, 0x00, 0x07, 0x00, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(m.data(), head, sizeof head));
  for (std::size_t i = sizeof head; i < MESSAGE_SIZE; ++i) ASSERT_EQ(0, m[i]);
}

TEST(LauncherMessage, RepliesAreReadFromTheirFields) {
  message m{};
  // Result of request 5: status 0, return value -2; the reserved tail is not read.
  const unsigned char result[] = {0x72, 0xff, 0x05, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff};
  std::memcpy(m.data(), result, sizeof result);
  m[200] = 0x99;
  reply r = parse_reply(m);
  EXPECT_EQ(RESULT, r.type);
  EXPECT_EQ(5u, r.id);
  EXPECT_EQ(0, r.value);
  EXPECT_EQ(-2, r.retval);

  // Acknowledgement of request 0x10000: pid 4660.
  const unsigned char ack[] = {0x61, 0x00, 0x00, 0x00, 0x01, 0x00, 0x34, 0x12, 0x00, 0x00};
  m.fill(0);
  std::memcpy(m.data(), ack, sizeof ack);
  r = parse_reply(m);
  EXPECT_EQ(ACKNOWLEDGEMENT, r.type);
  EXPECT_EQ(0x10000u, r.id);
  EXPECT_EQ(4660, r.value);
}

}  // namespace
}  // namespace zt::qnv::launcher
