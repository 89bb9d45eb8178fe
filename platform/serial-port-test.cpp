// The serial ioctls of a pseudo-terminal answered from the driver status
// file under the root, as the board and the tests see it.
#include "platform/serial-port.h"

#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/host-record.h"
#include "platform/testing/temp-root.h"

namespace zp = zt::platform;

namespace {

// Both ends stay open for the whole test, because a slave whose master is closed is hung up. The
// tests pass the slave, as its device number is what marks a pseudo-terminal.
struct pty_pair {
  int master = -1, slave = -1;
  pty_pair() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~pty_pair() {
    close(master);
    close(slave);
  }
};

// The first line is no entry and must survive a rewrite unchanged. The counters of entry 0 all
// differ, so a field read into the wrong counter shows.
const char serial_file[] =
    "serinfo:1.0 driver revision:\n"
    "0: uart:16550A port:000003F8 irq:4 tx:10 rx:20 fe:1 pe:2 brk:3 oe:4 CTS|DSR\n"
    "1: uart:16550A port:000002F8 irq:3 tx:0 rx:0 fe:0 pe:0 brk:0 oe:0 RTS|DTR\n";

}  // namespace

TEST(SerialLines, DevicesNameTheirEntry) {
  struct {
    const char* device;
    bool known;
    const char* file;
    int entry;
  } const cases[] = {{"/dev/ttyS0", true, zp::SERIAL_STATUS_8250, 0},
                     {"/dev/ttyS1", true, zp::SERIAL_STATUS_8250, 1},
                     {"/dev/ttyAM0", true, zp::SERIAL_STATUS_KS8695, 0},
                     {"/dev/ttyUSB0", false, "", 0},
                     {"/dev/ttyS", false, "", 0},
                     {"/dev/ttyS1x", false, "", 0}};
  for (auto const& c : cases) {
    std::string file;
    // Starts at a value no entry has, so a call that forgets to set it cannot pass for entry 0.
    int entry = -1;
    EXPECT_EQ(zp::serial_status_entry(c.device, file, entry), c.known) << c.device;
    if (c.known) {
      EXPECT_EQ(file, c.file);
      EXPECT_EQ(entry, c.entry);
    }
  }
}

TEST(SerialLines, PseudoTerminalReadsAndRewritesItsEntry) {
  zp::testing::temp_root root;
  root.write(zp::SERIAL_STATUS_8250, serial_file);
  pty_pair p;

  int bits = 0;
  ASSERT_EQ(zp::serial_get_modem_lines(p.slave, "/dev/ttyS0", bits), 0);
  EXPECT_EQ(bits, TIOCM_CTS | TIOCM_DSR);
  ASSERT_EQ(zp::serial_get_modem_lines(p.slave, "/dev/ttyS1", bits), 0);
  EXPECT_EQ(bits, TIOCM_RTS | TIOCM_DTR);

  // Only the port's own outputs change; the entry keeps its other fields.
  ASSERT_EQ(zp::serial_raise_modem_lines(p.slave, "/dev/ttyS0", TIOCM_RTS | TIOCM_CTS | TIOCM_RNG), 0);
  ASSERT_EQ(zp::serial_drop_modem_lines(p.slave, "/dev/ttyS1", TIOCM_RTS), 0);
  // RTS is printed before CTS although it was raised later, since the names follow the kernel's
  // order. CTS was set already, and RI is not an output, so asking for it changes nothing.
  EXPECT_EQ(root.read(zp::SERIAL_STATUS_8250),
            "serinfo:1.0 driver revision:\n"
            "0: uart:16550A port:000003F8 irq:4 tx:10 rx:20 fe:1 pe:2 brk:3 oe:4 RTS|CTS|DSR\n"
            "1: uart:16550A port:000002F8 irq:3 tx:0 rx:0 fe:0 pe:0 brk:0 oe:0 DTR\n");
  ASSERT_EQ(zp::serial_drop_modem_lines(p.slave, "/dev/ttyS1", TIOCM_DTR), 0);
  // With its last line dropped, the entry ends right after its last field, without a trailing
  // blank. Only entry 1 can match, as entry 0 has "oe:4".
  EXPECT_NE(root.read(zp::SERIAL_STATUS_8250).find("oe:0\n"), std::string::npos);
  // A change is recorded; one that changes nothing is not.
  ASSERT_EQ(zp::serial_drop_modem_lines(p.slave, "/dev/ttyS1", TIOCM_DTR), 0);
  EXPECT_EQ(root.read(zp::HOST_RECORD_PATH),
            "serial ttyS0 lines RTS|CTS|DSR\nserial ttyS1 lines DTR\nserial ttyS1 lines none\n");

  serial_icounter_struct counts{};
  ASSERT_EQ(zp::serial_get_counters(p.slave, "/dev/ttyS0", counts), 0);
  EXPECT_EQ(counts.tx, 10);
  EXPECT_EQ(counts.rx, 20);
  EXPECT_EQ(counts.frame, 1);
  EXPECT_EQ(counts.parity, 2);
  EXPECT_EQ(counts.brk, 3);
  EXPECT_EQ(counts.overrun, 4);

  serial_struct info{};
  ASSERT_EQ(zp::serial_get_info(p.slave, "/dev/ttyS1", info), 0);
  EXPECT_EQ(info.type, PORT_16550A);
  EXPECT_EQ(info.line, 1);
  // The port field is hexadecimal: "000002F8" reads as 0x2F8.
  EXPECT_EQ(info.port, 0x2F8u);
  EXPECT_EQ(info.irq, 3);
  // Closing waits are kept in the process and not in the status file, so the default is seen only
  // while nothing in this run has set one for ttyS1.
  EXPECT_EQ(info.closing_wait, 3000);
  info.closing_wait = 20;
  ASSERT_EQ(zp::serial_set_info(p.slave, "/dev/ttyS1", info), 0);
  ASSERT_EQ(zp::serial_get_info(p.slave, "/dev/ttyS1", info), 0);
  EXPECT_EQ(info.closing_wait, 20);
}

TEST(SerialLines, MissingEntriesAndOtherDescriptorsFailAsTheKernelWould) {
  zp::testing::temp_root root;
  pty_pair p;
  int bits = 0;
  // No status file, or no entry for the port.
  EXPECT_EQ(zp::serial_get_modem_lines(p.slave, "/dev/ttyS1", bits), -1);
  EXPECT_EQ(errno, ENOTTY);
  root.write(zp::SERIAL_STATUS_8250, "serinfo:1.0 driver revision:\n0: uart:16550A port:000003F8 irq:4 tx:0 rx:0\n");
  // The file now exists but holds entry 0 only, so port 1 still fails.
  EXPECT_EQ(zp::serial_raise_modem_lines(p.slave, "/dev/ttyS1", TIOCM_RTS), -1);
  EXPECT_EQ(zp::serial_get_modem_lines(p.slave, "/dev/ttyUSB0", bits), -1);
  // An entry without any line set reads as none.
  ASSERT_EQ(zp::serial_get_modem_lines(p.slave, "/dev/ttyS0", bits), 0);
  // The last word, "rx:0", has a colon and so stays a field.
  EXPECT_EQ(bits, 0);
  // A descriptor that is not a pseudo-terminal gets the real ioctl.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe is no character device, so the entry that ttyS0 has in the file is not looked at and
  // the kernel answers.
  EXPECT_EQ(zp::serial_get_modem_lines(fds[0], "/dev/ttyS0", bits), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(fds[0]);
  close(fds[1]);
}

TEST(SerialLines, UsbFunctionReadsTheLinesItsFarEndKeeps) {
  zp::testing::temp_root root;
  pty_pair p;
  struct {
    const char* text;
    int bits;
  } const cases[] = {{"CD|DSR\n", TIOCM_CAR | TIOCM_DSR}, {"DSR", TIOCM_DSR}, {"", 0}, {"CD|BOGUS\n", 0}};
  for (auto const& c : cases) {
    root.write(std::string(zp::SERIAL_LINES_DIR) + "/ttyUSB2", c.text);
    // Set to -1 so that the cases expecting 0 prove that the call wrote the result.
    int bits = -1;
    // An empty file still succeeds, with no lines set. One unknown name spoils the whole word, so
    // "CD|BOGUS" does not report CD either.
    ASSERT_EQ(zp::serial_get_modem_lines(p.slave, "/dev/ttyUSB2", bits), 0) << c.text;
    EXPECT_EQ(bits, c.bits) << c.text;
  }
  // Another function without a file has no lines to read.
  int bits = 0;
  EXPECT_EQ(zp::serial_get_modem_lines(p.slave, "/dev/ttyUSB1", bits), -1);
  EXPECT_EQ(errno, ENOTTY);
}
