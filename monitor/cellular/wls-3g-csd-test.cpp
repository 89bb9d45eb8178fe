// The CSD pipe against a module on a pseudo-terminal, its ticks run by the
// test on the simulated clock; the records, the AT commands and the PPP
// server's options as bytes and text.
#include "monitor/cellular/wls-3g-csd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/network/diald-manager.h"
#include "monitor/network/interface-data.h"
#include "monitor/service-test-support.h"
#include "monitor/service.h"
#include "monitor/utils.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "platform/testing/temp-root.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/lookup.h"
#include "zlb/serial/controller.h"
#include "zlb/serial/message.h"
#include "zlb/serial/testing/serial-testing.h"

// The pipe reaches the arena, whose services' libraries refer to each other:
// the service object brings them all into the link, as in the daemon.
extern void (zt::qnv::service::*csd_test_links_service)();
void (zt::qnv::service::*csd_test_links_service)() = &zt::qnv::service::request_firewall_reload;

namespace zt::qnv::wls_3g::csd {
namespace {

using namespace std::chrono_literals;

// The radio side reports itself up and registered, so nothing here holds the pipe back. Requests
// the tests care about are counted or recorded, and a test reads the counters directly after
// running ticks.
class fake_host : public host {
 public:
  explicit fake_host(zlb::serial::controller& c) : c_(c) {}
  int PhysicalLayerStatus() const override { return 1; }
  int sim_state() const override { return 1; }
  bool circuit_registered() const override { return true; }
  void rotate_sim(bool) override { ++rotations; }
  void recheck_events() override {}
  void request_reboot() override { ++reboots; }
  void refresh_firewall() override {}
  bool polling_block() override {
    ++blocks;
    return true;
  }
  void update_config() override {}
  zlb::serial::controller* serial_controller() override { return &c_; }
  void get_time(long& now, bool& zone_set, int& zone) override {
    now = 0;
    zone_set = false;
    zone = 0;
  }
  void set_time(long utc, int zone_minutes) override { times.push_back({utc, zone_minutes}); }

  int rotations = 0, reboots = 0, blocks = 0;
  std::vector<std::pair<long, int>> times;

 private:
  zlb::serial::controller& c_;
};

// A pseudo-terminal has no modem control lines, so the test supplies them: setting lines to
// TIOCM_CAR | TIOCM_DSR stands for a call that is up, and 0 for one that has dropped.
class test_pipe : public data_pipe {
 public:
  using data_pipe::data_pipe;
  int lines = 0;

 protected:
  bool read_modem_lines(int& bits) override {
    bits = lines;
    return true;
  }
  void set_dtr(bool) override {}
};

// What the pipe told a port's serial side; its serial stub's line speed
// for the saved-speed messages, which come from the speed worker's thread.
struct port_side {
  std::vector<int> codes;
  std::vector<int> values;
  std::string bytes;
  std::mutex lock;
  int speed = 9600, saved = 9600;
  std::vector<int> speed_ops;
  // Saved-speed messages are handled apart and leave codes untouched, so tests that look at
  // codes.back() see call events alone. The value picks the operation: 0 sets the speed, 1 reads
  // it into value2, 2 saves it and reports in value2 whether that changed anything, 3 goes back to
  // the saved one. The lock is needed because these arrive on another thread.
  int status(zlb::serial::message& m) {
    std::lock_guard<std::mutex> g(lock);
    if (m.code == zlb::serial::msg_saved_speed) {
      speed_ops.push_back(m.value);
      if (m.value == 0) speed = m.value2;
      if (m.value == 1) m.value2 = speed;
      // With 115200 in use and 9600 saved, the first save reports 1 and a second one straight
      // after reports 0.
      if (m.value == 2) {
        m.value2 = speed != saved;
        saved = speed;
      }
      if (m.value == 3) speed = saved;
      return 1;
    }
    codes.push_back(m.code);
    values.push_back(m.value);
    return 1;
  }
  int current() {
    std::lock_guard<std::mutex> g(lock);
    return speed;
  }
  void data(zlb::buffers::handle& h) {
    bytes.append(reinterpret_cast<char const*>(h[0]), static_cast<std::size_t>(h.get_data_fill()));
  }
  void net(zlb::buffers::handle&, zlb::tcpip::address*) {}
};

class CsdPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulated clock goes in before the pipe is set up or started, so that the pipe's timing
    // follows clock_.advance() and not real time.
    zt::platform::use_clock(&clock_);
    // Log lines go to std::cout, so its buffer is swapped for log_ and log() can search them.
    // TearDown() has to put the old buffer back before log_ is destroyed.
    saved_ = std::cout.rdbuf(log_.rdbuf());
    controller_.add_port("S1", "/dev/ttyS0");
    controller_.add_port("S2", "/dev/ttyS1");
    controller_.setup_pool();
    pipe_.set_module_type(5, "WLS-3G");
    pipe_.initialise(2);
    for (int i = 0; i < 2; ++i) {
      auto& s = sides_[i];
      status_cb_[i] = zlb::callbacks::make(&status_cb_[i], s, &port_side::status);
      data_cb_[i] = zlb::callbacks::make(&data_cb_[i], s, &port_side::data);
      net_cb_[i] = zlb::callbacks::make(&net_cb_[i], s, &port_side::net);
      // The callbacks are fixture members because they have to outlive this loop. The two ports
      // get separate recorders, so a test can tell which one the pipe spoke to.
      pipe_.get_pipe(i)->install_callbacks(net_cb_[i], data_cb_[i], status_cb_[i]);
    }
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // Raw mode stops the terminal layer from echoing or translating, so the bytes compared in the
    // tests are exactly those written. The non-blocking master lets drain() stop when nothing is
    // left.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    char name[64];
    ::ttyname_r(slave_, name, sizeof name);
    // The module's data port at its unit path.
    std::filesystem::create_directories(root_("/dev"));
    // The link makes the pipe open the slave end under the device name it is given, so the test
    // holds the other end of the module's port.
    std::filesystem::create_symlink(name, root_("/dev/ttyUSB2"));
    device_ = "/dev/ttyUSB2";
  }
  void TearDown() override {
    // The pipe is stopped while the pseudo-terminal, the log buffer and the simulated clock are
    // still in place.
    pipe_.stop();
    ::close(master_);
    ::close(slave_);
    std::cout.rdbuf(saved_);
    zt::platform::use_clock(nullptr);
  }

  // One pass of the loop: the pipe's output to the module, the module's
  // answer back, then the timer.
  std::string tick(std::string const& reply = "") {
    // Output is collected before the timer runs, so what the timer queues shows up in the return
    // value of the next tick. That is why a test may expect an empty string first and the text one
    // tick later.
    pipe_.writable();
    std::string seen = drain();
    if (!reply.empty()) module(reply);
    clock_.advance(100ms);
    pipe_.timeout();
    return seen;
  }
  void module(std::string const& text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The pipe reads 128 bytes at a time, as the loop would call it.
    int queued = 0;
    // The first read happens whatever the queue holds; further reads follow until the slave's
    // input is empty, so a test can check the result as soon as this returns.
    do {
      pipe_.readable();
    } while (::ioctl(slave_, FIONREAD, &queued) == 0 && queued > 0);
  }
  std::string drain() {
    std::string out;
    char b[512];
    ssize_t n;
    while ((n = ::read(master_, b, sizeof b)) > 0) out.append(b, static_cast<std::size_t>(n));
    return out;
  }
  // Runs ticks, answering "OK" to every command line, until initialised.
  std::string initialise() {
    // Returns the sent commands joined together, for comparison as one string. The loop is bounded
    // at 200 ticks, 20 simulated seconds, so a pipe that stalls fails the test's own check instead
    // of hanging it.
    std::string sent;
    pipe_.start(device_);
    pipe_.timeout();  // phase 1: the port opens
    for (int i = 0; i < 200 && pipe_.init_step() < 14; ++i) {
      pipe_.writable();
      std::string seen = drain();
      sent += seen;
      // A command line is recognised by its carriage return. The escape +++ has none and gets no
      // OK.
      if (seen.find('\r') != std::string::npos && seen != "+++") module("\r\nOK\r\n");
      clock_.advance(100ms);
      pipe_.timeout();
    }
    return sent;
  }
  void run(int ticks) {
    for (int i = 0; i < ticks; ++i) tick();
  }
  std::string log() const { return log_.str(); }

  // Members are built in this order and destroyed in reverse. The pipe is given the host and the
  // store, and the host keeps a reference to the controller, so pipe_ has to stay below all three.
  zt::platform::simulated_clock clock_{true};
  zt::platform::testing::temp_root root_;
  std::ostringstream log_;
  std::streambuf* saved_ = nullptr;
  zlb::configs::agent store_{"/etc/config/qnv", 3, 5000, true, false, false};
  zlb::serial::controller controller_{store_};
  fake_host host_{controller_};
  test_pipe pipe_{nullptr, host_, store_};
  port_side sides_[2];
  zlb::serial::status_callback status_cb_[2];
  zlb::serial::data_callback data_cb_[2];
  zlb::serial::datagram_callback net_cb_[2];
  int master_ = -1, slave_ = -1;
  std::string device_;
};

TEST_F(CsdPipe, InitialisesThePortWithTheCommandsInOrder) {
  std::string sent = initialise();
  EXPECT_EQ(pipe_.init_step(), 14);
  // Type 5: no "&S1".
  EXPECT_EQ(sent, "+++AT\rAT\rATH0\rATZ\rATE1&C1S0=40&D2\r");
  EXPECT_EQ(pipe_.DataLinkLayerStatus(), 1);
}

TEST_F(CsdPipe, FiveSilentInitialisationsRotateTheSim) {
  pipe_.start(device_);
  pipe_.timeout();
  // No "OK" ever: 15 s per attempt, five failures.
  for (int i = 0; i < 5 * 160 && host_.rotations == 0; ++i) tick();
  EXPECT_EQ(host_.rotations, 1);
  EXPECT_NE(log().find("WLS-3G / CSD: repeated failed initialisation, restarting RF"), std::string::npos);
  EXPECT_EQ(host_.reboots, 0);
}

TEST_F(CsdPipe, IncomingDataCallInModeZeroRingsAnsweredAndCarriesBytes) {
  initialise();
  tick("\r\nRING\r\n");
  EXPECT_EQ(pipe_.line_state(), 2);
  // The ringing transition, then 30 ticks without a caller ID.
  run(31 + 30);
  ASSERT_FALSE(sides_[0].codes.empty());
  EXPECT_EQ(sides_[0].codes.back(), zlb::serial::msg_ring);
  pipe_.event(0, ev_answer);
  // The answer only queues the command; the flush at the start of this tick sends it.
  EXPECT_EQ(tick(), "ATA\r");
  // Carrier and data-set-ready stand for the module going online. The next timer call sees them,
  // and that is when the port hears of the session.
  pipe_.lines = TIOCM_CAR | TIOCM_DSR;
  tick();
  EXPECT_EQ(pipe_.line_state(), 4);
  EXPECT_EQ(sides_[0].codes.back(), zlb::serial::msg_session_start);
  // The module's CONNECT line is stripped from the first chunk.
  module("\r\nCONNECT 9600\r\nhello");
  EXPECT_EQ(sides_[0].bytes, "hello");
  unsigned char const up[] = "world";
  pipe_.payload_data_in(0, up, 5);
  EXPECT_EQ(tick(), "world");
  // The caller's NO CARRIER is held back 5 ticks.
  module("tail\r\nNO CARRIER\r\n");
  // The text before the caller's NO CARRIER is passed on at once, and just the ending is held.
  // Five ticks later the held text arrives too, since the lines still show a call.
  EXPECT_EQ(sides_[0].bytes, "hellotail");
  run(5);
  EXPECT_EQ(sides_[0].bytes, "hellotail\r\nNO CARRIER\r\n");
  // Dropping the lines is what ends the call and writes the duration to the log; the NO CARRIER
  // text above did not.
  pipe_.lines = 0;
  tick();
  EXPECT_EQ(pipe_.line_state(), 0);
  EXPECT_NE(log().find("WLS-3G / CSD: offline: duration "), std::string::npos);
  EXPECT_EQ(pipe_.call_count(), 1);
}

TEST_F(CsdPipe, DialStringsReachTheModuleOnlyAsDialCharacters) {
  initialise();
  struct {
    char const* number;
    // A semicolon could let another command follow the number on the same AT line, and a carriage
    // return would end the line early, so both are refused and not stripped. An empty number is
    // refused as well.
    bool dialled;
  } const cases[] = {{"123", true}, {"123;+CFUN=0", false}, {"12\r3", false}, {"", false},
                     {"+61*99#,W", true}, {"1234567890123456789012345678901234567890X", false}};
  for (auto const& c : cases) {
    sides_[0].codes.clear();
    sides_[0].values.clear();
    // A refusal is reported during this call: one failure message with value 4 reaches the port,
    // the line stays at state 0 and nothing is sent to the module.
    pipe_.dial_request(0, c.number);
    if (!c.dialled) {
      EXPECT_EQ(pipe_.line_state(), 0) << c.number;
      ASSERT_EQ(sides_[0].codes.size(), 1u) << c.number;
      EXPECT_EQ(sides_[0].codes[0], zlb::serial::msg_call_failed);
      EXPECT_EQ(sides_[0].values[0], 4);
      EXPECT_EQ(tick(), "") << c.number;
      continue;
    }
    std::string sent;
    // The bearer command goes out ahead of the dial command, so the ticks are added up and the two
    // are compared as one string.
    for (int i = 0; i < 60; ++i) sent += tick();
    EXPECT_EQ(sent, std::string("AT+CBST=0,0,1\rATD") + c.number + "\r");
    // BUSY ends the attempt and reaches the port as result 7.
    tick("\r\nBUSY\r\n");
    EXPECT_EQ(pipe_.line_state(), 0);
    EXPECT_EQ(sides_[0].codes.back(), zlb::serial::msg_call_failed);
    EXPECT_EQ(sides_[0].values.back(), 7);
    // The refused numbers in the table expect an empty tick(), so whatever this attempt still has
    // to send is drained before the next row.
    run(60);
  }
}

TEST_F(CsdPipe, MuxHoldsBytesForTheDefaultPort) {
  struct {
    char const* mux;
    int first, second;
    // These are port indexes counted from 0, with -1 for no port chosen yet. In the first row 40
    // bytes stay under the threshold of 50 and are held; 20 more make 60 and index 1 is selected.
    int selected_after_first, selected_after_second;
  } const cases[] = {
      // Threshold 50: 60 bytes in two chunks reach port 2 whole.
      {"p=1;d=0;c=63;e=2;m=1;n=50;o=15", 40, 20, -1, 1},
      // Threshold 8192: the 256-byte hold buffer selects the default port.
      {"p=1;d=0;c=63;e=2;m=0;n=8192;o=15", 200, 100, -1, 0},
      // A default port the unit does not have is none.
      {"p=1;d=0;c=63;e=2;m=7;n=50;o=15", 40, 20, -1, -1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.mux);
    sides_[0].bytes.clear();
    sides_[1].bytes.clear();
    // The records are written to the store first and then taken up by update(). The pipe is
    // stopped and initialised again for each row, so no row starts with the selection of the one
    // before.
    zlb::configs::GetOrCreateElement(store_, "csd-config", "")->set("m=1;i=0;s=0");
    zlb::configs::GetOrCreateElement(store_, "csd-mux-params", "")->set(c.mux);
    pipe_.update();
    pipe_.lines = 0;
    pipe_.stop();
    initialise();
    pipe_.lines = TIOCM_CAR | TIOCM_DSR;
    // The timer of the first tick sees the call and queues the prompt, which the second tick
    // sends.
    EXPECT_EQ(tick(), "");
    EXPECT_EQ(tick(), "\r\nZT Mux > ");
    std::string bytes(static_cast<std::size_t>(c.first + c.second), 'x');
    module(bytes.substr(0, static_cast<std::size_t>(c.first)));
    EXPECT_EQ(pipe_.selected(), c.selected_after_first);
    module(bytes.substr(static_cast<std::size_t>(c.first)));
    EXPECT_EQ(pipe_.selected(), c.selected_after_second);
    if (c.selected_after_second >= 0) {
      // The port receives the held bytes as well as the later chunk, in order: in the second row
      // that is 200 and then 100, 300 in all.
      EXPECT_EQ(sides_[c.selected_after_second].bytes, bytes);
    }
    // Ends the call, so the next row begins without one.
    pipe_.lines = 0;
    tick();
  }
}

TEST_F(CsdPipe, MuxMenuLines) {
  zlb::configs::GetOrCreateElement(store_, "csd-config", "")->set("m=1;i=0;s=0");
  pipe_.update();
  initialise();
  pipe_.lines = TIOCM_CAR | TIOCM_DSR;
  tick();
  tick();
  // Menu numbers count from 1 while selected() counts from 0, so port=0 is an error and port=2
  // selects index 1. The menu also echoes what was typed, which is why the expected text begins
  // with the input line.
  module("port=0\r");
  EXPECT_EQ(tick(), "port=0\r\r\nZT Mux: Error: bad port: 0\r\n\r\nZT Mux > ");
  module("port=2\r");
  EXPECT_EQ(tick(), "port=2\r\r\nZT Mux: Connected to port 2\r\n");
  EXPECT_EQ(pipe_.selected(), 1);
  // Not emulating: the line opens at once.
  EXPECT_EQ(sides_[1].codes.back(), zlb::serial::msg_session_start);
}

TEST_F(CsdPipe, ClipCutsTheAnswerCountdownToOneTick) {
  zlb::configs::GetOrCreateElement(store_, "csd-config", "")->set("m=1;i=0;s=0");
  pipe_.update();
  initialise();
  tick("\r\nRING\r\n");
  tick("\r\n+CLIP: \"0412345678\",129\r\n");
  // With the two ticks above, this makes 32 timer calls from the RING. The mode zero test, which
  // sends no caller ID, runs 62 before it looks for its ring.
  run(30);
  // 1 tick after the transition, not 30.
  EXPECT_EQ(pipe_.line_state(), 3);
  EXPECT_NE(log().find("incoming caller ID is 0412345678"), std::string::npos);
}

TEST_F(CsdPipe, VoiceCallIsAnsweredAndHungUpInModeOne) {
  zlb::configs::GetOrCreateElement(store_, "csd-config", "")->set("m=1;i=0;s=0");
  pipe_.update();
  initialise();
  tick("\r\n+CRING: VOICE\r\n");
  std::string sent;
  for (int i = 0; i < 70; ++i) sent += tick();
  // The replies are joined over 70 ticks because the answer and the hang-up go out at different
  // times; the search then shows that nothing was sent between them.
  EXPECT_NE(sent.find("ATA\rATH0\r"), std::string::npos);
  EXPECT_EQ(pipe_.line_state(), 0);
  EXPECT_NE(log().find("incoming call is a voice call"), std::string::npos);
}

TEST_F(CsdPipe, BearerAndClockCommands) {
  // The rows share one pipe and depend on their order: the query in the second row reads back the
  // 71 set by the first, and the refused rows after it must leave that value alone.
  struct {
    char const* name;
    char const* text;
    // On success a handler returns the number of characters it used, and these commands are used
    // whole: the 6 for +CBST? is simply its length.
    int result;  // -1 error, 0 whole length
    char const* response;
  } const cases[] = {
      {"+CBST", "+CBST=71", 0, ""},
      {"+CBST", "+CBST?", 6, "\r\n+CBST: 71,0,1\r\n"},
      {"+CBST", "+CBST=72", -1, ""},
      {"+CBST", "+CBST=71,,0", -1, ""},
      {"+CBST", "+CBST=71,0,0", -1, ""},
      {"+CBST", "+CBST=7,0,1,4", -1, ""},
      {"+CBST", "+CBST=?", 0, "\r\n+CBST: (),(0),(1)\r\n"},
      {"+CBST", "+CBST", -1, ""},
      {"+CCLK", "+CCLK=\"24/02/29,23:59:30+04\"", 0, ""},
      {"+CCLK", "+CCLK=\"75/01/01,00:00:00\"", 0, ""},
      {"+CCLK", "+CCLK=\"24/02/29,23:59\"", -1, ""},
      {"+CCLK", "+CCLK=?", 0, "\r\n"},
  };
  for (auto const& c : cases) {
    zlb::serial::modem::command_context ctx;
    std::strcpy(ctx.port, "S1");
    ctx.text = c.text;
    ctx.length = static_cast<int>(std::strlen(c.text));
    int r = std::string(c.name) == "+CBST" ? pipe_.at_command_set_cbst(ctx) : pipe_.ATCommandCCLK(ctx);
    EXPECT_EQ(r, c.result == 0 ? ctx.length : c.result) << c.text;
    EXPECT_EQ(ctx.response, c.response) << c.text;
  }
  EXPECT_EQ(pipe_.settings.bearer.current, 71);
  // Setting the bearer by command changes the current value alone; the saved one keeps its 0.
  EXPECT_EQ(pipe_.settings.bearer.saved, 0);
  // Only the 2024 setting reached the clock: as UTC, zone +60 minutes.
  ASSERT_EQ(host_.times.size(), 1u);
  EXPECT_EQ(host_.times[0].first, 1709251170L);
  // The zone in the command counts quarter hours, so +04 is 4 times 15, or 60 minutes. The row
  // with year 75 is accepted with no error, yet sets no clock, so one entry is expected.
  EXPECT_EQ(host_.times[0].second, 60);
}

TEST_F(CsdPipe, LineSpeedChangesAfterTheAnswer) {
  auto ipr = [&](char const* text) {
    zlb::serial::modem::command_context ctx;
    std::strcpy(ctx.port, "S2");
    ctx.text = text;
    ctx.length = static_cast<int>(std::strlen(text));
    int r = pipe_.at_command_set_ipr(ctx);
    return std::make_pair(r, ctx.response);
  };
  // The change is made by a worker thread that the simulated clock does not drive, so this waits
  // in real time, up to 500 steps of 10 ms, and returns the last speed seen for the caller to
  // compare.
  auto settled = [&](int speed) {
    for (int i = 0; i < 500 && sides_[1].current() != speed; ++i) std::this_thread::sleep_for(10ms);
    return sides_[1].current();
  };
  EXPECT_EQ(ipr("+IPR?"), std::make_pair(5, std::string("\r\n+IPR: 9600\r\n")));
  // Refused: not in the baud-rate table, or not a number.
  EXPECT_EQ(ipr("+IPR=1800").first, -1);
  EXPECT_EQ(ipr("+IPR=abc").first, -1);
  EXPECT_EQ(ipr("+IPR").first, -1);
  // The return value is the length used, 11 for this text. It comes back before the port has
  // changed speed, so settled() has to follow before the next query.
  EXPECT_EQ(ipr("+IPR=115200").first, 11);
  EXPECT_EQ(settled(115200), 115200);
  EXPECT_EQ(ipr("+IPR?").second, "\r\n+IPR: 115200\r\n");
  // The emulator's save and reset reach the stub.
  EXPECT_TRUE(pipe_.get_pipe(1)->saved_speed().SaveCurrentAsPersistent());
  EXPECT_FALSE(pipe_.get_pipe(1)->saved_speed().SaveCurrentAsPersistent());
  EXPECT_EQ(ipr("+IPR=0").first, 6);
  EXPECT_EQ(settled(0), 0);
  // The speed was just set to 0 without a save, so the reset brings back 115200 and not the 9600
  // the port started with.
  pipe_.get_pipe(1)->saved_speed().Reset();
  EXPECT_EQ(sides_[1].current(), 115200);
  // A port name the controller does not have.
  zlb::serial::modem::command_context ctx;
  std::strcpy(ctx.port, "S9");
  ctx.text = "+IPR?";
  ctx.length = 5;
  EXPECT_EQ(pipe_.at_command_set_ipr(ctx), -1);
}

TEST_F(CsdPipe, PortHandlerMessages) {
  initialise();
  ext_pipe& p = *pipe_.get_pipe(0);
  // A dial from the port's emulator, refused: the port hears ERROR.
  zlb::serial::message dial(zlb::serial::msg_dial);
  dial.text = "1;H";
  EXPECT_EQ(p.status_message_in(dial), 1);
  EXPECT_EQ(sides_[0].codes.back(), zlb::serial::msg_call_failed);
  EXPECT_EQ(sides_[0].values.back(), 4);
  // The pipe's events as the port's status messages.
  struct {
    events e;
    int code;
    int message, value;
  } const cases[] = {{ev_ring, -1, 200, 0},    {ev_no_answer, -1, 201, 0}, {ev_busy, -1, 201, 7},
                     {ev_connected, -1, 204, 0}, {ev_hangup, -1, 201, 0},  {ev_hangup, 8, 201, 8}};
  for (auto const& c : cases) {
    p.event(c.e, c.code);
    EXPECT_EQ(sides_[0].codes.back(), c.message);
    EXPECT_EQ(sides_[0].values.back(), c.value);
  }
  // A session on a port without emulate opens at once; with it, it rings.
  p.set_emulate(false);
  p.session_start();
  EXPECT_EQ(sides_[0].codes.back(), 204);
  p.set_emulate(true);
  p.session_start();
  EXPECT_EQ(sides_[0].codes.back(), 200);
  p.session_stop();
  EXPECT_EQ(sides_[0].codes.back(), 205);
}

// A stand-in pppd under the server's own command line: it ends on SIGTERM
// unless told to ignore it, and the test reaps it.
struct fake_pppd {
  pid_t pid = -1;
  // exec -a gives the shell the server's whole command line as its own name, which is how
  // check_process() comes to find it. The trap uses double quotes because the script around it is
  // already inside single quotes. The call returns once the process is visible, or after about 5
  // s.
  void start(bool ignore_term) {
    std::string line = zt::platform::unit_path("/bin/pppd") + " file /tmp/config/options.csd";
    std::string script = std::string("exec -a '") + line + "' /bin/bash -c '" +
                         (ignore_term ? "trap \"\" TERM; " : "") + "while :; do sleep 0.02; done'";
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Seen once its command line is the server's.
    for (int i = 0; i < 500 && zt::qnv::check_process(line.c_str()) != pid; ++i) ::usleep(10000);
  }
  // Waits up to about 5 s for the child to end. On success pid becomes -1, so the destructor does
  // not signal a number the system may have given to another process.
  bool reaped() {
    if (pid < 0) return true;
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      ::usleep(10000);
    }
    return false;
  }
  ~fake_pppd() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(CsdPipe, PppServerStatesFromStartToEnd) {
  pipe_.settings.auth = 2;
  pipe_.settings.user = "dialin";
  pipe_.settings.password = "s3cret";
  struct {
    const char* name;
    bool runs;          // a pppd is there at the first check
    bool dies;          // it ends before the second
    const char* logged; // what the server says
  } const cases[] = {{"never starts", false, false, "PPP server failed to start"},
                     {"starts, then dies", true, true, "PPP server died"}};
  for (auto const& c : cases) {
    log_.str("");
    ppp_client server(pipe_, nullptr);
    EXPECT_EQ(server.state(), ppp_client::idle) << c.name;
    server.start();
    ASSERT_EQ(server.state(), ppp_client::starting) << c.name;
    // The options are the owner's alone and hold no login.
    struct stat st {};
    ASSERT_EQ(::stat(root_(ppp_client::options_path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string options = root_.read(ppp_client::options_path);
    EXPECT_NE(options.find("require-chap\n"), std::string::npos);
    EXPECT_EQ(options.find("dialin"), std::string::npos);
    EXPECT_EQ(options.find("s3cret"), std::string::npos);
    fake_pppd pppd;
    if (c.runs) pppd.start(false);
    server.timeout();
    if (c.runs) {
      EXPECT_EQ(server.state(), ppp_client::waiting) << c.name;
      // A second check with pppd alive but no link stays in waiting; this state has no limit on
      // the number of checks.
      server.timeout();
      EXPECT_EQ(server.state(), ppp_client::waiting) << c.name;
      if (c.dies) {
        ::kill(pppd.pid, SIGKILL);
        ASSERT_TRUE(pppd.reaped());
      }
      server.timeout();
    }
    EXPECT_EQ(server.state(), ppp_client::ended) << c.name;
    EXPECT_NE(log().find(std::string("WLS-3G / CSD: ") + c.logged), std::string::npos) << c.name << log();
    EXPECT_EQ(log().find("s3cret"), std::string::npos);
  }
}

TEST_F(CsdPipe, PppServerStopsWithSigtermThenSigkillAfterTenChecks) {
  pipe_.settings.auth = 0;
  for (bool ignores : {false, true}) {
    ppp_client server(pipe_, nullptr);
    server.start();
    fake_pppd pppd;
    pppd.start(ignores);
    server.timeout();
    ASSERT_EQ(server.state(), ppp_client::waiting);
    // False means the session has not ended yet: pppd has been told to stop, but ended is reached
    // through the timer calls below.
    EXPECT_FALSE(server.stop(false));
    EXPECT_EQ(server.state(), ppp_client::stopping);
    if (!ignores) {
      // SIGTERM ends it; the next check finds it gone.
      ASSERT_TRUE(pppd.reaped());
      server.timeout();
      EXPECT_EQ(server.state(), ppp_client::ended);
      continue;
    }
    // The countdown starts at 10 and these nine checks bring it to 1. The tenth, after the loop,
    // brings it to 0 and sends SIGKILL.
    for (int i = 0; i < 9; ++i) {
      server.timeout();
      EXPECT_EQ(server.state(), ppp_client::stopping) << i;
    }
    // This spends the full wait of about 5 s, to show that SIGTERM alone did not end the process.
    EXPECT_FALSE(pppd.reaped());
    server.timeout();
    EXPECT_EQ(server.state(), ppp_client::ended);
    EXPECT_TRUE(pppd.reaped());
  }
}

TEST_F(CsdPipe, PppServerWithAuthenticationAndNoLoginStartsNothing) {
  struct {
    const char* user;
    const char* password;
  } const cases[] = {{"", "s3cret"}, {"dialin", ""}, {"two words", "s3cret"}};
  for (int auth : {1, 2}) {
    for (auto const& c : cases) {
      log_.str("");
      // A file left by an earlier test or row would spoil the check below that none was written.
      std::filesystem::remove(root_(ppp_client::options_path));
      pipe_.settings.auth = auth;
      pipe_.settings.user = c.user;
      pipe_.settings.password = c.password;
      ppp_client server(pipe_, nullptr);
      server.start();
      // The failure is settled inside start(): no timer call is needed to reach ended.
      EXPECT_EQ(server.state(), ppp_client::ended) << c.user;
      EXPECT_FALSE(std::filesystem::exists(root_(ppp_client::options_path))) << c.user;
      EXPECT_NE(log().find("WLS-3G / CSD: PPP authentication needs a user name and a password"), std::string::npos);
    }
  }
}

TEST(CsdRecords, MuxClampsAndPppDefaults) {
  data d;
  // Out-of-range numbers are replaced as they are read: n=0 becomes 50 and o=-4 becomes 15. The
  // default port 100 is kept as it is, since the record does not know how many ports the unit has.
  read_mux("p=0;d=1;c=35;e=3;m=100;n=0;o=-4", d);
  EXPECT_EQ(mux_text(d), "p=0;d=1;c=35;e=3;m=100;n=50;o=15");
  // A field missing from the text keeps its earlier value, so this changes n alone, and 9000 is
  // cut to 8192.
  read_mux("n=9000", d);
  EXPECT_EQ(mux_text(d), "p=0;d=1;c=35;e=3;m=100;n=8192;o=15");
  // No stored choice: CHAP; an explicit 0 stays.
  read_ppp("l=10.1.1.1;r=0.0.0.0", d);
  EXPECT_EQ(ppp_text(d), "l=10.1.1.1;r=10.100.100.2;p=0;a=2;e=0;f=0");
  read_ppp("a=0", d);
  EXPECT_EQ(d.auth, 0);
  // The password is the last field and takes the rest of the text, so a semicolon or an equals
  // sign inside it does not end it.
  read_userpass("u=bob;p=se;cr=et", d);
  EXPECT_EQ(d.user, "bob");
  EXPECT_EQ(d.password, "se;cr=et");
  // A bearer speed that is not known is read as 0, while the other two fields are still taken.
  read_config("m=2;i=1;s=72", d);
  EXPECT_EQ(config_text(d), "m=2;i=1;s=0");
  EXPECT_STREQ(CbstSpeedsStr(72), "INVALILD SPEED");
  EXPECT_STREQ(CbstSpeedsStr(83), "V.110 56000bps");
}

TEST(CsdRecords, OptionsFilePerAuthentication) {
  data d;
  std::string const common =
      "/dev/pts/9\n19200\nipcp-accept-local\nipcp-accept-remote\nname csddialup\nlocal\nnoccp\nnovj\nnovjccomp\n"
      "10.100.100.1:10.100.100.2\nms-dns 10.100.100.1\nunit 6\nipcp-max-configure 15\nipcp-max-failure 15\n"
      "ipcp-restart 10\nlcp-max-configure 15\nlcp-max-failure 15\nlcp-restart 10\n";
  struct {
    int auth;
    // The last row shows that a value other than 0 and 1 still asks for CHAP, so an odd record
    // does not switch authentication off.
    char const* tail;
  } const cases[] = {{0, ""}, {1, "require-pap\n"}, {2, "require-chap\n"}, {5, "require-chap\n"}};
  for (auto const& c : cases) {
    d.auth = c.auth;
    d.user = "bob";
    d.password = "secret";
    std::string text = ppp_client::options_text(d, "/dev/pts/9");
    EXPECT_EQ(text, common + c.tail) << c.auth;
    EXPECT_EQ(text.find("secret"), std::string::npos);
  }
}

// ---- inside a unit: the PPP server's interface, the secrets files, diald ----

// The unit's diald and pppd as these tests play them: each notes its
// arguments, diald writes its pid file naming the PPP device; both run
// until killed.
constexpr char const* FAKE_DIALD = R"SH(#!/bin/bash
dev=${2##*.}
echo "$*" >> "$ZT_ROOT/var/lib/fake/diald"
printf '%s\nppp6\n' "$$" > "$ZT_ROOT/var/run/diald.pid.$dev"
exec -a "$0 $*" /bin/bash -c 'while :; do sleep 0.05; done'
)SH";
// The script's path and arguments become the name of the process left running, which matches the
// command line the server searches for. The note of the arguments is appended, so a second launch
// would show as a second line.
constexpr char const* FAKE_PPPD = R"SH(#!/bin/bash
echo "$*" >> "$ZT_ROOT/var/lib/fake/pppd"
exec -a "$0 $*" /bin/bash -c 'while :; do sleep 0.05; done'
)SH";

// The pipe with the unit's arena, so that its PPP server and dial-out
// controller exist. Nothing runs the loop: the test calls the timers.
class CsdInUnit : public zt::qnv::testing::unit_fixture {
 protected:
  CsdInUnit() {
    namespace fs = std::filesystem;
    fs::create_directories(root("/var/run"));
    // The scripts append their notes here and diald writes its pid file in /var/run, so both
    // directories exist before either script can run.
    fs::create_directories(root("/var/lib/fake"));
    fs::create_directories(root("/etc/config"));
    for (auto [path, text] : {std::pair{"/bin/diald", FAKE_DIALD}, std::pair{"/bin/pppd", FAKE_PPPD}}) {
      root.write(path, text);
      fs::permissions(root(path), fs::perms::owner_all);
    }
    // The service owns the arena and its store, which the controller and the pipe are built on, so
    // it is made first and released last.
    service_ = std::make_unique<zt::qnv::service>("/web");
    controller_ = std::make_unique<zlb::serial::controller>(a().store);
    controller_->add_port("S1", "/dev/ttyS0");
    controller_->setup_pool();
    host_ = std::make_unique<fake_host>(*controller_);
    pipe_ = std::make_unique<test_pipe>(&a(), *host_, a().store);
    pipe_->set_module_type(5, "WLS-3G");
    pipe_->initialise(1);
  }
  ~CsdInUnit() override {
    for (std::string const& line : {dialer().get_command(), zt::platform::unit_path("/bin/pppd") +
                                                                " file /tmp/config/options.csd"})
      if (int pid = zt::qnv::check_process(line.c_str())) ::kill(pid, SIGKILL);
    pipe_.reset();
    host_.reset();
    controller_.reset();
    service_.reset();
  }
  zt::qnv::arena& a() { return service_->get_arena(); }
  test_pipe& pipe() { return *pipe_; }
  diald::manager& dialer() { return *pipe_->get_dialer(); }
  void record(char const* key, char const* value) { zlb::configs::GetOrCreateElement(a().store, key, "")->set(value); }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) pipe().timeout();
  }
  // What diald says on its monitor FIFO, as the manager's loop would read it.
  void monitor_says(std::string const& text) {
    // Opening a FIFO for writing without blocking fails when nobody is reading it, so the check
    // below also proves that the manager has its end open.
    int fd = ::open(root("/var/run/diald.monitor.ttyUSB2").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    dialer().readable();
  }
  bool runs(std::string const& line) {
    return zlb::serial::testing::eventually([&] { return zt::qnv::check_process(line.c_str()) != 0; });
  }

  std::unique_ptr<zt::qnv::service> service_;
  std::unique_ptr<zlb::serial::controller> controller_;
  std::unique_ptr<fake_host> host_;
  std::unique_ptr<test_pipe> pipe_;
};

TEST_F(CsdInUnit, DialOutHandsTheDataPortToDialdAndFollowsItsLink) {
  record("csd-config", "m=3;i=0;s=0");
  record("csd-ppp-userpass", "u=dialin;p=s3cret");
  record("diald-WLS-CSD", "m=3");
  record("diald-nums-WLS-CSD", "0123456");
  // The records are only in the store until this call makes the pipe read them, so it comes after
  // them and before start().
  pipe().update();
  ::testing::internal::CaptureStdout();
  pipe().start("/dev/ttyUSB2");
  // Two timer calls are enough to reach step 14 here, with no module to answer, because dial-out
  // leaves the port to diald.
  ticks(2);
  ASSERT_EQ(pipe().mode(), 3);
  ASSERT_EQ(pipe().init_step(), 14);
  ASSERT_TRUE(dialer().is_running());
  // CHAP, written both ways round for the peer that asks.
  std::string secrets = root.read("/etc/config/chap-secrets");
  EXPECT_NE(secrets.find("\"dialin\" \"csddialup\" \"s3cret\" *\n"), std::string::npos) << secrets;
  EXPECT_NE(secrets.find("\"csddialup\" \"dialin\" \"s3cret\" *\n"), std::string::npos) << secrets;

  // The controller's first timer launches diald on the data port.
  dialer().timeout();
  ASSERT_EQ(dialer().get_process_state(), diald::PROCESS_LAUNCHED);
  EXPECT_EQ(dialer().get_command(), zt::platform::unit_path("/bin/diald") + " -f /tmp/diald.ttyUSB2");
  ASSERT_TRUE(runs(dialer().get_command()));
  std::string config = root.read("/tmp/diald.ttyUSB2");
  EXPECT_NE(config.find("device /dev/ttyUSB2\n"), std::string::npos) << config;
  EXPECT_NE(config.find("-buffer-packets\n"), std::string::npos) << "always connected: " << config;
  std::string options = root.read("/tmp/pppd.dialout.ttyUSB2");
  EXPECT_EQ(options.rfind("unit 6\nname dialin\nremotename csddialup\n", 0), 0u) << options;
  EXPECT_EQ(options.find("s3cret"), std::string::npos);
  // The whole note is compared, so this also shows that diald was launched just once.
  EXPECT_EQ(root.read("/var/lib/fake/diald"), "-f /tmp/diald.ttyUSB2\n");

  // Through its device wait and the monitor request to monitoring.
  dialer().timeout();
  ASSERT_EQ(dialer().get_process_state(), diald::PROCESS_WAIT_DEVICE);
  dialer().timeout();
  ASSERT_EQ(dialer().get_process_state(), diald::PROCESS_CONNECT_MONITOR);
  dialer().timeout();
  monitor_says("STATE\nDOWN\n0\n");
  ASSERT_EQ(dialer().get_process_state(), diald::PROCESS_MONITORING);
  // The pipe takes up the link's state on its own timer, so each monitor message is followed by
  // pipe ticks before the result is checked. While the link is down, polling is left alone.
  ticks(10);
  EXPECT_EQ(pipe().line_state(), 0);
  EXPECT_EQ(host_->blocks, 0);

  // Dialling holds the module: the status port stops polling.
  monitor_says("STATE\nCONNECT\n0\n");
  ticks(10);
  EXPECT_EQ(host_->blocks, 1);
  EXPECT_EQ(pipe().line_state(), 0);
  // What the status port's block reads.
  EXPECT_EQ(pipe().diald_process_state(), diald::PROCESS_MONITORING);
  EXPECT_EQ(pipe().diald_link_state(), diald::STATE_CONNECT);
  monitor_says("STATE\nUP\n0\n");
  ticks(10);
  // A link that is up counts as a call on the line: state 4, with the call counter raised once and
  // left alone when the link drops.
  EXPECT_EQ(pipe().line_state(), 4);
  EXPECT_EQ(pipe().call_count(), 1);
  EXPECT_EQ(pipe().diald_link_state(), diald::STATE_UP);
  monitor_says("STATE\nDOWN\n0\n");
  ticks(10);
  EXPECT_EQ(pipe().line_state(), 0);
  EXPECT_EQ(pipe().call_count(), 1);
  EXPECT_EQ(host_->blocks, 1) << "one request per hold";
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WLS-3G / CSD: online\n"), std::string::npos) << out;
  EXPECT_NE(out.find("WLS-3G / CSD: offline: duration "), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

TEST_F(CsdInUnit, PppServerConnectsWhenItsInterfaceComesUp) {
  pipe().settings.auth = 2;
  pipe().settings.user = "dialin";
  pipe().settings.password = "s3cret";
  ppp_client& server = *pipe().get_ppp();
  interface::data& iface = *server.get_interface();
  EXPECT_EQ(iface.id, 6);
  EXPECT_EQ(iface.label, "WLS CSD");
  EXPECT_EQ(iface.device, "ppp6");
  EXPECT_EQ(iface.if_class, interface::CLASS_DIAL);
  ::testing::internal::CaptureStdout();
  server.start();
  ASSERT_EQ(server.state(), ppp_client::starting);
  std::string const line = zt::platform::unit_path("/bin/pppd") + " file /tmp/config/options.csd";
  // With an arena the server launches pppd itself, through a shell in the background, so the test
  // has to wait in real time for the script to appear.
  ASSERT_TRUE(runs(line));
  EXPECT_NE(root.read("/etc/config/chap-secrets").find("\"dialin\" \"csddialup\" \"s3cret\" *\n"),
            std::string::npos);
  server.timeout();
  EXPECT_EQ(server.state(), ppp_client::waiting);
  server.timeout();
  EXPECT_EQ(server.state(), ppp_client::waiting) << "the link is not up yet";
  // The registry reports the link as it reads ppp6.
  {
    zlb::os::mutex_guard g(iface.lock);
    // The addresses are in place before link_up is set, because the server logs them at the first
    // check that sees the link up.
    iface.current_address = zlb::tcpip::address("10.100.100.1");
    iface.peer_address = zlb::tcpip::address("10.100.100.2");
  }
  iface.link_up = 1;
  server.timeout();
  EXPECT_EQ(server.state(), ppp_client::connected);
  // Once connected, a check with pppd still running changes nothing.
  server.timeout();
  EXPECT_EQ(server.state(), ppp_client::connected);
  ::kill(zt::qnv::check_process(line.c_str()), SIGKILL);
  // The killed process may linger for a moment, and a check made too early would still find it and
  // stay connected.
  ASSERT_TRUE(zlb::serial::testing::eventually([&] { return zt::qnv::check_process(line.c_str()) == 0; }));
  server.timeout();
  EXPECT_EQ(server.state(), ppp_client::ended);
  iface.link_up = 0;
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WLS-3G / CSD: PPP server connected: L: 10.100.100.1, R: 10.100.100.2\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("WLS-3G / CSD: PPP server died\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  // One line means one launch, with the options path as the argument and no login on the command
  // line.
  EXPECT_EQ(root.read("/var/lib/fake/pppd"), "file /tmp/config/options.csd\n");
}

}  // namespace
}  // namespace zt::qnv::wls_3g::csd
