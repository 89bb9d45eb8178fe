// Control lines read from the drivers' status files, and the names of the
// port roles.
#include "hardware/serial-port.h"

#include "platform/serial-port.h"
#include "platform/testing/temp-root.h"

#include <gtest/gtest.h>

#include <string>

namespace zs = zthw::Serial;
namespace zp = zt::platform;

namespace {

// The lines 2 to 7 of a port as a bit word (bit n for line n), as the
// serial service keeps them.
unsigned lines_of(const std::string& file, int index) {
  unsigned word = 0;
  for (int l = zs::LINE_RTS; l <= zs::LINE_RI; ++l) {
    bool state = false;
    EXPECT_TRUE(zs::ReadLineStateFromProc(file, index, static_cast<zs::SerialPortLine>(l), state));
    if (state) word |= 1u << l;
  }
  return word;
}

constexpr unsigned RTS = 1u << zs::LINE_RTS, CTS = 1u << zs::LINE_CTS, DTR = 1u << zs::LINE_DTR,
                   DSR = 1u << zs::LINE_DSR, DCD = 1u << zs::LINE_DCD, RI = 1u << zs::LINE_RI;

TEST(ReadLineStateFromProc, LinesOfEachPortFromTheKernelsForm) {
  zp::testing::temp_root root;
  struct row {
    const char* content;
    int index;
    unsigned lines;
  };
  const row rows[] = {
      // Only port 1 listed: its lines, and none for port 0.
      {"1: uart:16550A port:000002F8 irq:3 tx:0 rx:0 RTS|CTS|DTR\n", 1, RTS | CTS | DTR},
      {"1: uart:16550A port:000002F8 irq:3 tx:0 rx:0 RTS|CTS|DTR\n", 0, 0},
      // The kernel's whole file: header, then a line per port.
      {"serinfo:1.0 driver revision:\n"
       "0: uart:16550A port:000003F8 irq:4 tx:1234 rx:99 RTS|DTR|DSR|CD|RI\n"
       "1: uart:16550A port:000002F8 irq:3 tx:0 rx:0\n",
       0, RTS | DTR | DSR | DCD | RI},
      {"serinfo:1.0 driver revision:\n"
       "0: uart:16550A port:000003F8 irq:4 tx:1234 rx:99 RTS|DTR|DSR|CD|RI\n"
       "1: uart:16550A port:000002F8 irq:3 tx:0 rx:0\n",
       1, 0},
      // The console driver's file; lines may end in CR LF or run into the
      // end of the file.
      {"0: uart:KS8695 mmio:0x03FFE000 irq:29 tx:5 rx:0 CTS|CD\r\n", 0, CTS | DCD},
      {"0: uart:KS8695 mmio:0x03FFE000 irq:29 tx:5 rx:0 DSR", 0, DSR},
      {"", 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.content) + " port " + std::to_string(r.index));
    root.write(zp::SERIAL_STATUS_8250, r.content);
    EXPECT_EQ(lines_of(zp::SERIAL_STATUS_8250, r.index), r.lines);
  }
}

TEST(ReadLineStateFromProc, CountersAndUnknownLinesNeverMatchAndStateIsOnlySet) {
  zp::testing::temp_root root;
  // A long line, read in several chunks; the counters are lower case.
  root.write(zp::SERIAL_STATUS_KS8695, "0: uart:KS8695 mmio:0x03FFE000 irq:29 " + std::string(200, ' ') +
                                           "tx:123456 rx:654321 RTS|DTR\n");
  for (zs::SerialPortLine l : {zs::LINE_TX, zs::LINE_RX, static_cast<zs::SerialPortLine>(8),
                               static_cast<zs::SerialPortLine>(-1)}) {
    bool state = false;
    EXPECT_TRUE(zs::ReadLineStateFromProc(zp::SERIAL_STATUS_KS8695, 0, l, state));
    EXPECT_FALSE(state) << l;
  }
  bool state = false;
  EXPECT_TRUE(zs::ReadLineStateFromProc(zp::SERIAL_STATUS_KS8695, 0, zs::LINE_DTR, state));
  EXPECT_TRUE(state);
  // An inactive line leaves what the caller preset.
  state = true;
  EXPECT_TRUE(zs::ReadLineStateFromProc(zp::SERIAL_STATUS_KS8695, 0, zs::LINE_CTS, state));
  EXPECT_TRUE(state);
  // No file: false, state untouched.
  state = false;
  EXPECT_FALSE(zs::ReadLineStateFromProc(zp::SERIAL_STATUS_8250, 0, zs::LINE_RTS, state));
  EXPECT_FALSE(state);
}

TEST(SerialPortClassStr, RolesAndAnythingElse) {
  EXPECT_STREQ(zs::SerialPortClassStr(zs::DTE), "dte");
  EXPECT_STREQ(zs::SerialPortClassStr(zs::DCE), "dce");
  EXPECT_STREQ(zs::SerialPortClassStr(static_cast<zs::SerialPortClass>(2)), "Unknown");
}

}  // namespace
