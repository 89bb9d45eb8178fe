// Writing files for outside programs: content, modes, and one message per
// failure with later writes skipped.
#include "monitor/file-writer.h"

#include "platform/testing/temp-root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace zq = zt::qnv;
namespace zp = zt::platform;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Each test gets a fresh fixture and so its own temporary root. Paths such as "/etc/config/f" are
// unit paths that the writer resolves beneath it, and the tests look at the result through the
// same root.
class FileWriterTest : public ::testing::Test {
 protected:
  // Open makes no directories, so without this one every open below "/etc/config" would fail.
  void SetUp() override { std::filesystem::create_directories(root("/etc/config")); }
  // Gives the permission bits, or 0 when the file cannot be examined, so a missing file fails
  // every mode check here.
  mode_t mode_of(const std::string& unit_path) {
    struct stat st;
    return stat(root(unit_path).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  zp::testing::temp_root root;
};

// Mixes every kind of write on one writer, in call order, and expects silence on standard output
// when nothing fails.
TEST_F(FileWriterTest, WritesLinesAndFormattedTextOwnerOnly) {
  zq::FileWriter w("RIP", "/etc/config/ripd.conf", false);
  CaptureStdout();
  ASSERT_TRUE(w.Open(true));
  w.WriteLine("hostname ripd");
  w.WriteFormattedLine("password %s", "x y");
  w.WriteFormatted("%d-%s", 7, "end");
  w.Write("!");
  w.WriteBinary("\0z", 2);
  w.Close();
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_FALSE(w.HasError());
  // The length is given because the content holds a zero byte: 14 + 13 + 5 + 1 + 2 = 35. Built
  // from the literal alone, the expected string would end after "!".
  EXPECT_EQ(root.read("/etc/config/ripd.conf"), std::string("hostname ripd\npassword x y\n7-end!\0z", 35));
  EXPECT_EQ(mode_of("/etc/config/ripd.conf"), 0700u);
}

TEST_F(FileWriterTest, ExecutableScriptsAreNotWritableByOthers) {
  zq::FileWriter w("EmailCmdFile", "/tmp/send-mail", true);
  // The directory can be made after the writer, since the constructor only stores its arguments
  // and Open is the first to touch the path.
  std::filesystem::create_directories(root("/tmp"));
  ASSERT_TRUE(w.Open(true));
  w.WriteLine("#!/bin/sh");
  w.Close();
  EXPECT_EQ(mode_of("/tmp/send-mail"), 0755u);
}

// The mode passed when opening counts only for a file being created, so "/tmp/was-there" with its
// 0666 shows that the mode is also set afterwards.
TEST_F(FileWriterTest, AGivenModeHoldsForNewAndEarlierFiles) {
  std::filesystem::create_directories(root("/tmp"));
  root.write("/tmp/was-there", "old");
  ::chmod(root("/tmp/was-there").c_str(), 0666);
  for (const char* path : {"/tmp/new", "/tmp/was-there"}) {
    SCOPED_TRACE(path);
    zq::FileWriter secret("EmailBodyFile", path, false, 0600);
    ASSERT_TRUE(secret.Open(true));
    secret.Close();
    EXPECT_EQ(mode_of(path), 0600u);
    // The file now exists with 0600. The given mode wins over the executable flag, which alone
    // would yield 0755.
    zq::FileWriter script("EmailCmdFile", path, true, 0700);
    ASSERT_TRUE(script.Open(true));
    script.Close();
    EXPECT_EQ(mode_of(path), 0700u);
  }
}

TEST_F(FileWriterTest, FormattedTextStopsAt399Characters) {
  zq::FileWriter w("T", "/etc/config/long", false);
  ASSERT_TRUE(w.Open(true));
  std::string big(1000, 'x');
  w.WriteFormattedLine("%s", big.c_str());
  w.Close();
  // The 400-byte buffer keeps one byte for the terminator, so 399 of the 1000 characters remain.
  // The newline is written separately and is not cut off.
  EXPECT_EQ(root.read("/etc/config/long"), std::string(399, 'x') + "\n");
}

TEST_F(FileWriterTest, WithoutTruncateWritingStartsOverTheOldContent) {
  root.write("/etc/config/f", "abcdef");
  zq::FileWriter w("T", "/etc/config/f", false);
  ASSERT_TRUE(w.Open(false));
  w.Write("XY");
  w.Close();
  // Two bytes land at offset 0 and the other four of "abcdef" stay.
  EXPECT_EQ(root.read("/etc/config/f"), "XYcdef");
  // A closed writer can be opened again; this time the old content is emptied first.
  ASSERT_TRUE(w.Open(true));
  w.Write("1");
  w.Close();
  EXPECT_EQ(root.read("/etc/config/f"), "1");
}

TEST_F(FileWriterTest, EachFailureIsReportedOnceUntilTheNextOpen) {
  struct Case {
    const char* path;
    // Whether Open itself succeeds. The full device opens normally and fails only at the first
    // write, so both places of failure are covered.
    bool opens;
    std::string message;
  };
  // The host's devices below the root: a full device, reached through a
  // directory (only a link in the file's own place is refused).
  std::filesystem::create_directory_symlink("/dev", root("/etc/config/devices"));
  root.write("/etc/config/kept", "kept");
  std::filesystem::create_symlink(root("/etc/config/kept"), root("/etc/config/planted"));
  const Case cases[] = {
      {"/no/such/dir/file", false, "T: error opening file /no/such/dir/file : No such file or directory\n"},
      {"/etc/config/devices/full", true,
       "T: error writing file /etc/config/devices/full : No space left on device\n"},
      {"/etc/config/planted", false, "T: error opening file /etc/config/planted : Too many levels of symbolic links\n"},
  };
  for (const Case& c : cases) {
    zq::FileWriter w("T", c.path, false);
    CaptureStdout();
    EXPECT_EQ(w.Open(true), c.opens);
    w.WriteLine("one");
    w.WriteFormattedLine("%s", "two");
    // The earlier error makes the copy return before it looks at its source or descriptor;
    // otherwise the cases that failed to open would print a second message.
    w.CopyFromFile("/etc/config/devices/full");
    EXPECT_EQ(GetCapturedStdout(), c.message);
    EXPECT_TRUE(w.HasError());
  }
  // Truncation was requested through the link, yet the target keeps its content because the open
  // was refused.
  EXPECT_EQ(root.read("/etc/config/kept"), "kept");
  // Writing before any open.
  zq::FileWriter w("T", "/etc/config/new", false);
  CaptureStdout();
  // The first write reports the missing open and sets the error; the second is then skipped in
  // silence.
  w.Write("x");
  w.Write("y");
  EXPECT_EQ(GetCapturedStdout(), "T: error writing file /etc/config/new : file not opened\n");
  // A new open clears the error.
  ASSERT_TRUE(w.Open(true));
  EXPECT_FALSE(w.HasError());
  w.Write("ok");
  w.Close();
  EXPECT_EQ(root.read("/etc/config/new"), "ok");
}

TEST_F(FileWriterTest, CopiesAnotherFileInPieces) {
  std::string content;
  // The bytes run from 0 to 250 and repeat, so zeros and newlines must survive. With a 400-byte
  // buffer the copy takes several reads, and as 251 does not divide 400, a repeated or misplaced
  // piece would show.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>(i % 251);
  root.write("/etc/config/src", content);
  zq::FileWriter w("T", "/etc/config/dst", false);
  ASSERT_TRUE(w.Open(true));
  w.Write("head:");
  w.CopyFromFile("/etc/config/src");
  w.Close();
  EXPECT_EQ(root.read("/etc/config/dst"), "head:" + content);

  struct Case {
    const char* source;
    std::string message;
  };
  // The absent file fails at open, while a directory opens for reading and fails only at the read.
  const Case failures[] = {
      {"/etc/config/absent", "T: error opening file /etc/config/absent : No such file or directory\n"},
      {"/etc/config", "T: error reading file /etc/config : Is a directory\n"},
  };
  for (const Case& c : failures) {
    // Clears the error left by the previous case and empties the destination, which is why "" is
    // expected below.
    ASSERT_TRUE(w.Open(true));
    CaptureStdout();
    w.CopyFromFile(c.source);
    // A failure of the source also stops writes to the destination.
    w.Write("skipped");
    EXPECT_EQ(GetCapturedStdout(), c.message);
    w.Close();
    EXPECT_EQ(root.read("/etc/config/dst"), "");
  }
  zq::FileWriter closed("T", "/etc/config/dst", false);
  CaptureStdout();
  // The source is readable here; the message names the destination, which was never opened.
  closed.CopyFromFile("/etc/config/src");
  EXPECT_EQ(GetCapturedStdout(), "T: error writing file /etc/config/dst : file not opened\n");
}

TEST_F(FileWriterTest, OpeningTwiceIsAnAssertionAndReopens) {
  zq::FileWriter w("T", "/etc/config/twice", false);
  ASSERT_TRUE(w.Open(true));
  w.Write("first");
  CaptureStdout();
  // The second open reports the assertion, closes the first descriptor and carries on, so it still
  // returns true. Truncation then discards "first".
  EXPECT_TRUE(w.Open(true));
  std::string out = GetCapturedStdout();
  EXPECT_EQ(out.rfind("ASSERT FAILED: \t", 0), 0u) << out;
  EXPECT_NE(out.find("file-writer.cpp"), std::string::npos) << out;
  w.Write("second");
  w.Close();
  EXPECT_EQ(root.read("/etc/config/twice"), "second");
}

TEST_F(FileWriterTest, APrivateFileIsOwnerOnlyAndNeverWrittenThroughALink) {
  root.write("/etc/config/was-there", "an older and longer text");
  ::chmod(root("/etc/config/was-there").c_str(), 0644);
  // One path exists with a wider mode and longer text, the other lacks even its directories; both
  // must end up the same.
  for (const char* path : {"/etc/config/was-there", "/var/vpn/new/secret"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(zq::write_private_file(path, "psk"));
    EXPECT_EQ(root.read(path), "psk");
    EXPECT_EQ(mode_of(path), 0600u);
  }
  root.write("/etc/config/kept", "kept");
  std::filesystem::create_symlink(root("/etc/config/kept"), root("/etc/config/planted"));
  // The link in the file's own place makes the open fail, so the call returns false and the target
  // stays as it was.
  EXPECT_FALSE(zq::write_private_file("/etc/config/planted", "psk"));
  EXPECT_EQ(root.read("/etc/config/kept"), "kept");
}

// A file made afresh: what stood in its place goes, a planted link too (its
// target is never touched), and the mode holds whatever the umask.
TEST_F(FileWriterTest, ANewFileReplacesWhatStoodInItsPlaceAndNeverWritesThroughALink) {
  root.write("/tmp/was-there", "an older and longer text");
  ::chmod(root("/tmp/was-there").c_str(), 0666);
  root.write("/etc/config/kept", "kept");
  std::filesystem::create_symlink(root("/etc/config/kept"), root("/tmp/planted"));
  // This umask would narrow a created 0644 file to 0600, so the check below passes only if the
  // mode is set again after creation. It applies to the whole process and is therefore put back
  // after the loop.
  const mode_t mask = ::umask(077);
  for (const char* path : {"/tmp/was-there", "/tmp/planted", "/tmp/made/for/it"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(zq::write_new_file(path, "options\n", 0644));
    EXPECT_EQ(root.read(path), "options\n");
    EXPECT_EQ(mode_of(path), 0644u);
    EXPECT_FALSE(std::filesystem::is_symlink(root(path)));
  }
  ::umask(mask);
  EXPECT_EQ(root.read("/etc/config/kept"), "kept");
  // A directory in the file's place is not removed: nothing is written.
  std::filesystem::create_directories(root("/tmp/a-directory"));
  // Unlinking a directory fails with an error other than "no such file", which ends the call
  // before anything is created.
  EXPECT_FALSE(zq::write_new_file("/tmp/a-directory", "x", 0644));
}

}  // namespace
