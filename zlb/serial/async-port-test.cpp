// The asynchronous serial port on a pseudo-terminal pair: its record turned
// into terminal settings, the line parameters, the control lines through the
// driver status file, the bounded send queue, the read path and back-off
// holding it.
#include "zlb/serial/async-port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host-record.h"
#include "platform/serial-port.h"
#include "platform/testing/temp-root.h"
#include "zlb/buffers/handle.h"
#include "zlb/configs/agent.h"
#include "zlb/serial/message.h"
#include "zlb/serial/testing/serial-testing.h"

namespace za = zlb::serial::async;
namespace zst = zlb::serial::testing;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

zlb::buffers::pool_setup const POOL[] = {{64, 25}, {512, 80}, {2048, 15}, {-1, 0}};

class test_port : public za::port {
 public:
  using za::port::port;
  std::string read;
  int errors = 0;
  // Backs off from the first read on, as a congested network side does.
  bool back_off_on_read = false;
  bool timeout() override { return true; }

 protected:
  void read_data(zlb::buffers::handle& h) override {
    read.append(reinterpret_cast<char*>(h[0]), static_cast<std::size_t>(h.get_data_fill()));
    if (back_off_on_read) backoff(true);
  }
  void on_error() override {
    ++errors;
    za::port::stop();
  }
};

class AsyncPort : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write(zt::platform::SERIAL_STATUS_8250,
                "serinfo:1.0 driver revision:\n"
                "0: uart:16550A port:000003F8 irq:4 tx:0 rx:0 fe:3 pe:4 brk:5 oe:6 CTS|DSR|CD\n"
                "1: uart:16550A port:000002F8 irq:3 tx:0 rx:0\n");
  }

  // A port on ttyS0 with this record, read as the configuration passes do.
  test_port& port(std::string const& record) {
    port_ = std::make_unique<test_port>(store_, pool_, "S0", "/dev/ttyS0", 40);
    port_->record().set(record.c_str());
    port_->update();
    return *port_;
  }
  // The line's settings as the kernel holds them, with the character size
  // and parity that a pseudo-terminal keeps beside it.
  termios settings() {
    termios t;
    int slave = ::open(device_.slave_path().c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    EXPECT_EQ(zt::platform::serial_get_attributes(slave, "/dev/ttyS0", t), 0);
    ::close(slave);
    return t;
  }
  std::string status_entry() {
    std::string all = root_.read(zt::platform::SERIAL_STATUS_8250);
    auto at = all.find("\n0: ");
    return all.substr(at + 1, all.find('\n', at + 1) - at - 1);
  }

  zt::platform::testing::temp_root root_;
  zlb::configs::agent store_{"/etc/config/qnv", 3, 5000, true, false, false};
  zlb::buffers::pool pool_{"ss", POOL};
  zst::pty_device device_{"/dev/ttyS0"};
  std::unique_ptr<test_port> port_;
};

}  // namespace

TEST_F(AsyncPort, RecordsBecomeTheTerminalSettingsOfTheLine) {
  struct {
    const char* record;
    speed_t speed;
    tcflag_t size;
    bool two_stop, parity, odd, rts_cts, xon;
  } const cases[] = {
      {"b=9600;d=7;s=2;p=1;f=1", B9600, CS7, true, true, true, true, false},
      {"b=115200;d=8;s=1;p=2;f=2", B115200, CS8, false, true, false, false, true},
      {"b=460800;d=5;p=0;f=3", B460800, CS5, false, false, false, true, true},
      {"d=6", B19200, CS6, false, false, false, false, false},
      // Out of range: 8 data bits; parity and flow clamped; s above 2 is 2.
      {"d=9;p=7;f=9;s=3", B19200, CS8, true, true, false, true, true},
      // Unknown keys are ignored.
      {"q=1;b=2400;w=abc", B2400, CS8, false, false, false, false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.record);
    test_port& p = port(c.record);
    ASSERT_TRUE(p.start());
    termios t = settings();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rts_cts);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.xon);
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xon);
    // Raw either way: reads never wait, nothing is translated.
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_TRUE(t.c_oflag & ONOCR);
    EXPECT_TRUE(t.c_iflag & IGNBRK);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    p.stop();
  }
}

// A closed line idles at the record's speed and format, whatever the driver
// left there (a pseudo-terminal pair made in raw mode reads B0), and a saved
// change reaches it while it stays closed.
TEST_F(AsyncPort, TheClosedLineTakesTheRecordsSettingsAndEachSavedChange) {
  {
    termios t;
    int slave = ::open(device_.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    ::cfsetospeed(&t, B0);
    ::cfsetispeed(&t, B0);
    t.c_cflag |= HUPCL;
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
    ::close(slave);
  }
  test_port& p = port("b=9600;d=7;s=1;p=2;f=0");
  p.initial_state_setup();
  termios t = settings();
  EXPECT_EQ(cfgetospeed(&t), B9600);
  EXPECT_EQ(cfgetispeed(&t), B9600);
  EXPECT_EQ(t.c_cflag & CSIZE, CS7);
  EXPECT_TRUE(t.c_cflag & PARENB);
  EXPECT_FALSE(t.c_cflag & PARODD);
  EXPECT_FALSE(t.c_cflag & HUPCL) << "the driver keeps the lines when the device closes";
  EXPECT_FALSE(p.is_open());

  p.data().speed = 38400;
  p.data().parity = za::parity_odd;
  p.data().stop_bits = 2;
  p.data().changed = true;
  p.finalise();
  EXPECT_FALSE(p.is_open());
  t = settings();
  EXPECT_EQ(cfgetospeed(&t), B38400);
  EXPECT_EQ(t.c_cflag & CSIZE, CS7);
  EXPECT_TRUE((t.c_cflag & PARENB) && (t.c_cflag & PARODD));
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_STREQ(p.record().peek(), "e=0;b=38400;d=7;s=2;p=1;f=0;t=0;m=1;x=0;y=0;z=0");
}

TEST_F(AsyncPort, UnlistedSpeedsAreRefusedAndTheSpeedInForceKept) {
  CaptureStdout();
  test_port& p = port("b=115200;b=14400;b=0");
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("zlb::serial::async::port: S0: speed 14400 is not supported, keeping 115200"), std::string::npos);
  EXPECT_NE(out.find("speed 0 is not supported, keeping 115200"), std::string::npos);
  EXPECT_EQ(p.data().speed, 115200u);
  ASSERT_TRUE(p.start());
  termios t = settings();
  EXPECT_EQ(cfgetospeed(&t), B115200);

  // On the open line, and on a closed one.
  CaptureStdout();
  p.set_parameter(za::speed, 921600);
  p.set_parameter(za::speed, 0);
  out = GetCapturedStdout();
  EXPECT_NE(out.find("speed 921600 is not supported, keeping 115200"), std::string::npos);
  EXPECT_NE(out.find("speed 0 is not supported, keeping 115200"), std::string::npos);
  EXPECT_EQ(p.get_parameter(za::speed), 115200u);
  p.stop();
  CaptureStdout();
  p.set_parameter(za::speed, 1800);
  GetCapturedStdout();
  EXPECT_EQ(p.get_parameter(za::speed), 115200u);
}

TEST_F(AsyncPort, ParametersChangeTheOpenLineUntilItOpensAgain) {
  test_port& p = port("b=19200;d=8;p=0;s=1;f=0");
  ASSERT_TRUE(p.start());
  p.set_parameter(za::speed, 9600);
  p.set_parameter(za::data_bits, 7);
  p.set_parameter(za::data_bits, 9);  // nothing changes
  p.set_parameter(za::parity, 1);
  p.set_parameter(za::stop_bits, 2);
  p.set_parameter(za::flow_control, 3);
  EXPECT_EQ(p.get_parameter(za::speed), 9600u);
  EXPECT_EQ(p.get_parameter(za::data_bits), 7u);
  EXPECT_EQ(p.get_parameter(za::parity), 1u);
  EXPECT_EQ(p.get_parameter(za::stop_bits), 2u);
  EXPECT_EQ(p.get_parameter(za::flow_control), 2u);  // both read as software
  termios t = settings();
  EXPECT_EQ(cfgetospeed(&t), B9600);
  EXPECT_TRUE(t.c_cflag & CRTSCTS);
  p.set_parameter(za::parity, 5);  // any other value is even
  EXPECT_EQ(p.get_parameter(za::parity), 2u);
  p.set_parameter(za::flow_control, 1);
  EXPECT_EQ(p.get_parameter(za::flow_control), 1u);

  // The record is not changed: the next open is at its settings again.
  p.stop();
  ASSERT_TRUE(p.start());
  EXPECT_EQ(p.get_parameter(za::speed), 19200u);
  EXPECT_EQ(p.get_parameter(za::data_bits), 8u);
  EXPECT_EQ(p.get_parameter(za::flow_control), 0u);
  p.stop();
  // A closed line keeps what it is given until it opens.
  p.set_parameter(za::data_bits, 6);
  EXPECT_EQ(p.get_parameter(za::data_bits), 6u);
}

TEST_F(AsyncPort, ReadTimesAreClampedAndSavedAfterTheFirstOpen) {
  test_port& p = port("m=0;t=0;x=1;z=9");
  ASSERT_TRUE(p.start());
  p.finalise();
  EXPECT_STREQ(p.record().peek(), "e=0;b=19200;d=8;s=1;p=0;f=0;t=0;m=1;x=1;y=0;z=0");
  test_port& q = port("m=300;t=-4;e=1");
  q.finalise();
  EXPECT_STREQ(q.record().peek(), "e=1;b=19200;d=8;s=1;p=0;f=0;t=0;m=255;x=0;y=0;z=0");
}

// The record read and written back without opening the line: every letter
// held as given, and the texts a reader may get wrong (signs, nothing,
// blanks, numbers past an int, unknown letters) held to what the line takes.
TEST_F(AsyncPort, TheRecordIsReadAndWrittenBackLetterForLetter) {
  struct {
    const char* in;
    const char* out;
  } const cases[] = {
      {"e=1;b=115200;d=7;s=2;p=2;f=3;t=10;m=5;x=1;y=1;z=2", "e=1;b=115200;d=7;s=2;p=2;f=3;t=10;m=5;x=1;y=1;z=2"},
      {"z=3;y=0;x=1;m=0;t=255;f=1;p=1;s=1;d=5;b=300;e=0", "e=0;b=300;d=5;s=1;p=1;f=1;t=255;m=0;x=1;y=0;z=3"},
      {"e=-1;b=-1;d=-1;s=-1;p=-1;f=-1;t=-1;m=-1;x=-1;y=-1;z=-1", "e=1;b=19200;d=8;s=1;p=0;f=0;t=0;m=0;x=1;y=1;z=0"},
      {"e=;b=;d=;s=;p=;f=;t=;m=;x=;y=;z=", "e=0;b=19200;d=8;s=1;p=0;f=0;t=0;m=0;x=0;y=0;z=0"},
      {"e= 1;b= 9600;d= 7;s= 2;p= 1;f= 2;t= 9;m= 4;x= 1;y= 1;z= 3", "e=1;b=9600;d=7;s=2;p=1;f=2;t=9;m=4;x=1;y=1;z=3"},
      // Past an int: never wrapped into a value the line takes.
      {"e=4294967296;b=4294967296;d=4294967301;s=4294967298;p=4294967297;f=-4294967295;t=4294967296;"
       "m=99999999999999999999;x=4294967296;z=4294967297",
       "e=1;b=19200;d=8;s=2;p=2;f=0;t=255;m=255;x=1;y=0;z=0"},
      {"b=9600;d=6;b=abc;d=9;q=1;w=abc", "e=0;b=9600;d=8;s=1;p=0;f=0;t=0;m=1;x=0;y=0;z=0"},
  };
  CaptureStdout();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.in);
    test_port& p = port(c.in);
    p.finalise();
    EXPECT_STREQ(p.record().peek(), c.out);
  }
  GetCapturedStdout();
}

TEST_F(AsyncPort, ControlLinesGoThroughTheStatusFileAndTheBoardHooks) {
  test_port& p = port("z=1;x=0;y=1");
  ASSERT_TRUE(p.start());
  // Opening raises RTS and DTR.
  EXPECT_EQ(status_entry(), "0: uart:16550A port:000003F8 irq:4 tx:0 rx:0 fe:3 pe:4 brk:5 oe:6 RTS|CTS|DTR|DSR|CD");
  EXPECT_EQ(p.get_modem_signals(), zlb::serial::line_rts | zlb::serial::line_cts | zlb::serial::line_dtr |
                                       zlb::serial::line_dsr | zlb::serial::line_dcd_in);
  // Back-off on RTS only (z=1), and off again.
  p.backoff(true);
  EXPECT_EQ(status_entry().substr(status_entry().rfind(' ') + 1), "CTS|DTR|DSR|CD");
  p.backoff(false);
  EXPECT_EQ(status_entry().substr(status_entry().rfind(' ') + 1), "RTS|CTS|DTR|DSR|CD");
  p.data().backoff_lines = 0;
  p.backoff(true);
  EXPECT_EQ(status_entry().substr(status_entry().rfind(' ') + 1), "RTS|CTS|DTR|DSR|CD");
  p.data().backoff_lines = 2;
  p.backoff(true);
  EXPECT_EQ(status_entry().substr(status_entry().rfind(' ') + 1), "RTS|CTS|DSR|CD");

  p.update_counters_and_state();
  EXPECT_EQ(p.data().framing.load(), 3u);
  EXPECT_EQ(p.data().parity_errors.load(), 4u);
  EXPECT_EQ(p.data().breaks.load(), 5u);
  EXPECT_EQ(p.data().overrun.load(), 6u);

  // Closing leaves the idle levels: RTS down (x=0), DTR up (y=1).
  p.stop();
  EXPECT_EQ(status_entry().substr(status_entry().rfind(' ') + 1), "CTS|DTR|DSR|CD");
  EXPECT_EQ(p.get_modem_signals(), 0u);
  EXPECT_NE(root_.read(zt::platform::HOST_RECORD_PATH).find("serial ttyS0 lines CTS|DTR|DSR|CD"), std::string::npos);
}

namespace {

// A board that forces RI and drives DCD itself, as a DCE port's would.
struct board_hooks {
  unsigned long raised = 0, dropped = 0;
  void read(char const* name, unsigned long& on, unsigned long& off) {
    EXPECT_STREQ(name, "S0");
    on = zlb::serial::line_ri_out;
    off = zlb::serial::line_cts;
  }
  void write(char const*, unsigned long& raise, unsigned long& drop) {
    raised = raise;
    dropped = drop;
    raise &= ~zlb::serial::line_dtr;  // the board keeps DTR down
  }
};

}  // namespace

TEST_F(AsyncPort, BoardHooksForceAndFilterTheLines) {
  board_hooks board;
  za::control_line_callback read, write;
  read = zlb::callbacks::make(&read, board, &board_hooks::read);
  write = zlb::callbacks::make(&write, board, &board_hooks::write);
  test_port& p = port("");
  p.register_control_line_callbacks(&read, &write);
  ASSERT_TRUE(p.start());
  EXPECT_EQ(board.raised, zlb::serial::line_rts | zlb::serial::line_dtr | zlb::serial::line_dcd_out);
  EXPECT_EQ(board.dropped, zlb::serial::line_ri_out);
  // The word: the file's lines without CTS, with RI out forced on; DTR was
  // held down by the board.
  EXPECT_EQ(p.get_modem_signals(), zlb::serial::line_rts | zlb::serial::line_dsr | zlb::serial::line_dcd_in |
                                       zlb::serial::line_ri_out);
  p.stop();
}

TEST_F(AsyncPort, TheSendQueueTakesFortyOneBuffersAndDropsTheRest) {
  test_port& p = port("");
  zlb::buffers::handle h(pool_);
  // Closed: dropped.
  h.copy(std::string(512, 'c').data(), 512);
  p.write_data(h);
  EXPECT_FALSE(h.holds_buffer());
  EXPECT_EQ(p.queued(), 0);
  EXPECT_TRUE(p.accepts_data());

  ASSERT_TRUE(p.start());
  std::string sent;
  for (int i = 0; i < 45; ++i) {
    std::string block(512, static_cast<char>('a' + i % 26));
    h.copy(block.data(), 512);
    if (i < 41) sent += block;
    if (i == 39) {
      EXPECT_TRUE(p.accepts_data());
    }
    if (i == 40) {
      EXPECT_FALSE(p.accepts_data());
    }
    p.write_data(h);
    EXPECT_FALSE(h.holds_buffer());
  }
  EXPECT_EQ(p.queued(), 41);
  // Small writes pack into the last buffer with room.
  h.copy("x", 1);
  p.write_data(h);
  EXPECT_EQ(p.queued(), 41);

  std::string got;
  while (p.queued() > 0) {
    p.writable();
    got += device_.receive(1, std::chrono::milliseconds(50));
  }
  got += device_.receive(sent.size() - got.size(), std::chrono::seconds(2));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(p.data().tx_bytes.load(), sent.size());
  p.stop();
}

TEST_F(AsyncPort, ReadsHandOnDataAndAVanishedDeviceClosesTheLine) {
  test_port& p = port("");
  ASSERT_TRUE(p.start());
  // As the loop calls it: once the line is readable.
  auto read_when_ready = [&] {
    int fd = -1, events = 0;
    ASSERT_TRUE(p.get_event_set(fd, events));
    ASSERT_TRUE(events & zlb::async::readable_event);
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    p.readable();
  };
  device_.send("hello");
  while (p.read.size() < 5 && p.errors == 0) read_when_ready();
  EXPECT_EQ(p.read, "hello");
  EXPECT_TRUE(p.is_open());
  EXPECT_EQ(p.data().rx_bytes.load(), 5u);
  device_.vanish();
  read_when_ready();
  EXPECT_EQ(p.errors, 1);
  EXPECT_FALSE(p.is_open());
  // The device is gone: opening fails and reports it.
  CaptureStdout();
  EXPECT_FALSE(p.start());
  EXPECT_NE(GetCapturedStdout().find("zlb::serial::async::port: S0:  serial open failed."), std::string::npos);
  EXPECT_EQ(p.errors, 2);
}

TEST_F(AsyncPort, TheDriverClosingWaitIsShortenedOnOpen) {
  test_port& p = port("");
  ASSERT_TRUE(p.start());
  serial_struct info{};
  int fd = ::open(device_.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_EQ(zt::platform::serial_get_info(fd, "/dev/ttyS0", info), 0);
  ::close(fd);
  EXPECT_EQ(info.closing_wait, 20);
  p.stop();
  // A line with no entry in the status file reports both calls.
  auto q = std::make_unique<test_port>(store_, pool_, "S1", "/dev/ttyS9", 40);
  zst::pty_device other("/dev/ttyS9");
  CaptureStdout();
  ASSERT_TRUE(q->start());
  EXPECT_NE(GetCapturedStdout().find("serserver: cannot TIOCGSERIAL on fd "), std::string::npos);
  q->stop();
}

TEST_F(AsyncPort, BackOffHoldsTheReadsUntilLiftedAndEndsAPassAtOnce) {
  // No back-off lines (z=0): reading is held all the same.
  test_port& p = port("");
  ASSERT_TRUE(p.start());
  auto watched = [&] {
    int fd = -1, events = 0;
    return p.get_event_set(fd, events) ? events : 0;
  };
  auto read_when_ready = [&] {
    int fd = -1, events = 0;
    ASSERT_TRUE(p.get_event_set(fd, events));
    ASSERT_TRUE(events & zlb::async::readable_event);
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    p.readable();
  };
  EXPECT_EQ(watched(), zlb::async::readable_event);
  p.backoff(true);
  device_.send("held");
  EXPECT_EQ(watched(), 0);
  // Writing goes on meanwhile.
  zlb::buffers::handle h(pool_);
  h.copy("out", 3);
  p.write_data(h);
  EXPECT_EQ(watched(), zlb::async::writable_event);
  p.writable();
  EXPECT_EQ(device_.receive(3), "out");
  EXPECT_EQ(p.read, "");
  p.backoff(false);
  while (p.read.size() < 4 && p.errors == 0) read_when_ready();
  EXPECT_EQ(p.read, "held");

  // A read that brings the back-off on is the pass's last, though the
  // driver holds more.
  p.read.clear();
  p.back_off_on_read = true;
  device_.send(std::string(8 * 512, 'm'));
  read_when_ready();
  EXPECT_GT(p.read.size(), 0u);
  EXPECT_LE(p.read.size(), 512u);
  EXPECT_EQ(watched(), 0);
  // The next session of the line starts without it.
  p.stop();
  ASSERT_TRUE(p.start());
  EXPECT_EQ(watched(), zlb::async::readable_event);
  p.stop();
}
