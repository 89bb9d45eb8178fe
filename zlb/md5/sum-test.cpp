// MD5 against the RFC 1321 test suite and Debian's md5sum.
#include "zlb/md5/sum.h"

#include "platform/testing/temp-root.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

// Checks the digest against fixed strings and against the system's md5sum program. The fixture
// writes a message to a file below its temporary root and md5sum_of() runs the program on it,
// while hex_digest() feeds the same octets to the library in one append. The Md5Api tests need
// neither file nor program and cover the binary form, refused calls and reuse after init().
extern char** environ;

namespace {

std::string hex_digest(const std::string& message) {
  zlb::md5::sum s;
  s.append(message.data(), static_cast<int>(message.size()));
  char out[33];
  EXPECT_TRUE(s.finish(out, sizeof out));
  return std::string(out);
}

// md5sum's digest of a file, run with an argument vector (no shell).
std::string md5sum_of(const std::string& path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string program = "md5sum";
  std::vector<char*> argv = {program.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "md5sum", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's own write end must go before the loop: while it stays open, read() would never
  // report end of file and the test would hang.
  close(pipe_fds[1]);
  std::string output;
  char buf[256];
  ssize_t n;
  while (rc == 0 && (n = read(pipe_fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  if (rc != 0) return "md5sum could not start";
  int status = 0;
  waitpid(pid, &status, 0);
  // None of the failure texts is 32 characters long, so a failed run can't be mistaken for a
  // digest.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.size() < 32) return "md5sum failed";
  return output.substr(0, 32);
}

class Md5 : public ::testing::Test {
 protected:
  std::string md5sum(const std::string& message) {
    root_.write("/tmp/message", message);
    return md5sum_of(root_("/tmp/message"));
  }
  zt::platform::testing::temp_root root_;
};

TEST_F(Md5, Rfc1321TestSuiteAndMd5sumAgree) {
  struct {
    const char* message;
    const char* digest;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(hex_digest(c.message), c.digest);
    EXPECT_EQ(md5sum(c.message), c.digest);
  }
}

// Lengths 119 and 120 meet the same boundary one block later: 119 + 1 of padding + 8 of bit count
// gives 128, but 120 needs 64 of padding and ends at 192.
TEST_F(Md5, LengthsAroundThePaddingBoundaryAgreeWithMd5sum) {
  // 55 and 56 octets need one and two blocks of padding.
  for (size_t length : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    SCOPED_TRACE(length);
    std::string message(length, '\0');
    // The values run from 0xff down to 0x80 at the longest length, so each octet has its top bit
    // set and a sign-extended char would alter the digest.
    for (size_t i = 0; i < length; ++i) message[i] = static_cast<char>(0xff - i);
    EXPECT_EQ(hex_digest(message), md5sum(message));
  }
}

TEST_F(Md5, MultiMegabyteFileInPiecesAgreesWithMd5sum) {
  std::mt19937 random(12345);
  // The 17 extra octets leave a partly filled block for finish() to pad.
  std::string data(5 * 1024 * 1024 + 17, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  const std::string expected = md5sum(data);
  // Stops here if md5sum_of() returned a failure text.
  ASSERT_EQ(expected.size(), 32u);

  EXPECT_EQ(hex_digest(data), expected);
  // Pieces of any size, including ones that fill the block buffer exactly.
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 1000u, 65536u}) {
    SCOPED_TRACE(piece);
    zlb::md5::sum s;
    const size_t limit = piece == 1 ? 300000 : data.size();  // a byte at a time over a prefix only
    for (size_t at = 0; at < limit; at += piece)
      s.append(data.data() + at, static_cast<int>(std::min(piece, limit - at)));
    char out[33];
    ASSERT_TRUE(s.finish(out, sizeof out));
    // The md5sum digest covers the whole data, so the byte-at-a-time run is compared with a single
    // append of its 300000-octet prefix.
    EXPECT_EQ(std::string(out), limit == data.size() ? expected : hex_digest(data.substr(0, limit)));
  }
}

TEST(Md5Api, BinaryDigestIsTheStateLittleEndian) {
  zlb::md5::sum s;
  s.append("abc", 3);
  unsigned char out[16];
  ASSERT_TRUE(s.finish(out, sizeof out));
  // The first state word is 0x98500190 and goes out low octet first, as 90 01 50 98.
  const unsigned char expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                      0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(std::memcmp(out, expected, 16), 0);
}

TEST(Md5Api, ShortOutputsAndEmptyAppendsChangeNothing) {
  zlb::md5::sum s;
  s.append("abc", 0);
  s.append("abc", -5);
  char hex[33];
  std::memset(hex, 'x', sizeof hex);
  // 32 octets would hold the digits but not the NUL.
  EXPECT_FALSE(s.finish(hex, 32));
  EXPECT_EQ(std::string(hex, 33), std::string(33, 'x'));
  unsigned char bin[16];
  std::memset(bin, 0xaa, sizeof bin);
  EXPECT_FALSE(s.finish(bin, 15));
  EXPECT_EQ(bin[0], 0xaa);
  EXPECT_EQ(bin[15], 0xaa);
  // The refused finishes padded nothing: the digest is still the empty one.
  ASSERT_TRUE(s.finish(hex, sizeof hex));
  EXPECT_STREQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5Api, InitMakesAFinishedObjectReusable) {
  zlb::md5::sum s;
  s.append("message digest", 14);
  char first[33], again[33];
  ASSERT_TRUE(s.finish(first, sizeof first));
  // The first finish() left 64 octets counted, 14 + 42 of padding + 8 of bit count, which would
  // otherwise run into the next message.
  s.init();
  s.append("abc", 3);
  ASSERT_TRUE(s.finish(again, sizeof again));
  EXPECT_STREQ(first, "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_STREQ(again, "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
