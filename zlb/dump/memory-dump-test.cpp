// Memory dumps: layout of values, separators and the character column.
#include "zlb/dump/memory-dump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

std::string dump(std::vector<unsigned char> const& bytes, int width, char const* prefix = "",
                 char const* line_end = "", unsigned bytes_per_line = 16) {
  std::ostringstream out;
  zlb::os::memory_dump(out, bytes_per_line)
      .dump(prefix, line_end, bytes.data(), static_cast<unsigned>(bytes.size()), width, false);
  return out.str();
}

std::vector<unsigned char> counting(unsigned char from, unsigned n) {
  std::vector<unsigned char> v;
  for (unsigned i = 0; i < n; ++i) v.push_back(static_cast<unsigned char>(from + i));
  return v;
}

TEST(MemoryDump, LayoutOfEachWidth) {
  struct {
    std::vector<unsigned char> bytes;
    int width;
    std::string text;
  } const cases[] = {
      {counting(0x41, 16), 1, "00000000 41 42 43 44 45 46 47 48-49 4a 4b 4c 4d 4e 4f 50:ABCDEFGHIJKLMNOP\n"},
      // Two-byte units are little-endian; the character column shows them
      // most significant byte first.
      // A short line is padded by one blank and two per byte of each missing unit.
      {{0x34, 0x12}, 2, "00000000 1234" + std::string(7 * 5, ' ') + ":.4\n"},
      {{0x78, 0x56, 0x34, 0x12}, 4, "00000000 12345678" + std::string(3 * 9, ' ') + ":.4Vx\n"},
      {counting(0x30, 16), 4, "00000000 33323130 37363534-3b3a3938 3f3e3d3c:32107654;:98?>=<\n"},
      // Bytes below 0x20 and from 0x7f up show as dots.
      {{0x00, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff}, 1,
       "00000000 00 1f 20 7e 7f 80 ff" + std::string(9 * 3, ' ') + ":.. ~...\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump(c.bytes, c.width), c.text);
  }
}

TEST(MemoryDump, LinesCarryPrefixOffsetAndLineEndButTheLastHasNoLineEnd) {
  EXPECT_EQ(dump(counting(0x61, 20), 1, "> ", " <"),
            "> 00000000 61 62 63 64 65 66 67 68-69 6a 6b 6c 6d 6e 6f 70:abcdefghijklmnop <\n"
            "> 00000010 71 72 73 74" + std::string(36, ' ') + ":qrst\n");
  // Eight bytes per line put the separator before the fifth byte.
  EXPECT_EQ(dump(counting(0x41, 10), 1, "", "", 8),
            "00000000 41 42 43 44-45 46 47 48:ABCDEFGH\n"
            "00000008 49 4a" + std::string(18, ' ') + ":IJ\n");
}

TEST(MemoryDump, AbsoluteLinesStartWithTheWholeAddress) {
  unsigned char data[20] = {};
  std::ostringstream out;
  zlb::os::memory_dump(out, 16).dump("", "", data, sizeof data, 1, true);
  char first[32], second[32];
  std::snprintf(first, sizeof first, "%08lx ", reinterpret_cast<unsigned long>(data));
  std::snprintf(second, sizeof second, "\n%08lx ", reinterpret_cast<unsigned long>(data + 16));
  EXPECT_EQ(out.str().rfind(first, 0), 0u) << out.str();
  EXPECT_NE(out.str().find(second), std::string::npos) << out.str();
}

TEST(MemoryDump, StreamIsBackToDecimalAfterwards) {
  std::ostringstream out;
  unsigned char data[1] = {0xab};
  zlb::os::memory_dump(out, 16).dump("", "", data, 1, 1, false);
  out << std::setw(3) << 42;
  EXPECT_EQ(out.str(), "00000000 ab" + std::string(45, ' ') + ":.\n 42");
}

TEST(MemoryDump, BadArgumentsNeverReadPastTheData) {
  std::ostringstream captured;
  auto* saved = std::cout.rdbuf(captured.rdbuf());
  // Three bytes in two-byte units: the last byte is not a whole unit.
  std::vector<unsigned char> odd = {0x34, 0x12, 0x99};
  std::string partial = dump(odd, 2);
  std::string bad_width = dump(odd, 3);
  std::string empty = dump({}, 1);
  std::cout.rdbuf(saved);

  EXPECT_EQ(partial, "00000000 1234" + std::string(7 * 5, ' ') + ":.4\n");
  EXPECT_EQ(bad_width, "");
  EXPECT_EQ(empty, "");
  // Both caller faults were reported.
  std::string reports = captured.str();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 2) << reports;
  EXPECT_EQ(reports.rfind("ASSERT FAILED: \t", 0), 0u) << reports;
}

TEST(MemoryDump, PlainFunctionDumpsToStandardOutput) {
  std::ostringstream captured;
  auto* saved = std::cout.rdbuf(captured.rdbuf());
  std::vector<unsigned char> bytes = counting(0x41, 16);
  zlb_os_memory_dump("sms ", "", bytes.data(), 16, 1, false);
  std::cout.rdbuf(saved);
  EXPECT_EQ(captured.str(), "sms 00000000 41 42 43 44 45 46 47 48-49 4a 4b 4c 4d 4e 4f 50:ABCDEFGHIJKLMNOP\n");
}

}  // namespace
