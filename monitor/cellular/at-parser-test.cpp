// The status-port driver against a module double on a pseudo-terminal, on
// the simulated clock. The test runs the driver's loop passes itself: a pass
// serves what is ready, and when nothing is, the clock moves on to the
// driver's next time-out, so every verdict follows the driver's own times.
#include "monitor/cellular/at-parser.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "monitor/cellular/at-parser-test-support.h"
#include "monitor/cellular/at-secrets.h"
#include "zlb/log/debug-log.h"
#include "platform/clock.h"
#include "platform/testing/temp-root.h"
#include "zlb/async/core.h"

namespace {

using namespace std::chrono_literals;
using zt::qnv::wls_3g::at_parser;
using zt::qnv::wls_3g::testing::recording_manager;

// Takes at_parser through whole poll cycles and checks the commands it sends, its log text, the
// manager's record and the simulated times. A test sets the module's answers in replies, stores or
// body_replies, then calls start() and run_for(), which lets module_step() and the driver's
// pre_process and post_process take turns on the test's own thread. What the driver writes lands
// in commands with its time, and its log lands in log_ through std::cout. SmsDriver adds the
// configuration directory for the known list and a way to replace the driver as a restart would.
constexpr char const* port = "/dev/ttyUSB0";

// One command the module received, at the simulated time in ms.
struct received {
  long long at;
  std::string line;
};

// The driver works on the slave side of the pseudo-terminal under its usual port name, and the
// fixture reads and answers on the master side. The behaviour fields at the end may be changed
// between two run_for() calls; the next command the module reads is answered by the new values.
class Driver : public testing::Test {
 protected:
  // The clock and the log buffer are in place before the driver is built, so its first time stamp
  // and its first log line already belong to the test.
  void SetUp() override {
    zt::platform::use_clock(&clock_);
    start_ = clock_.monotonic();
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // Raw mode matters in both directions: a terminal in its default mode would echo the module's
    // replies back to the module as if they were commands, and would rewrite the CR and LF that
    // both sides use to find the end of a line.
    termios t;
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    // The driver goes on opening and logging "/dev/ttyUSB0"; the link below the temporary root
    // leads it to the slave side. Tests remove the link to make opening fail and put it back to
    // let it succeed.
    std::filesystem::create_directories(root_("/dev"));
    std::filesystem::create_symlink(::ttyname(slave_), root_(port));
    saved_ = std::cout.rdbuf(log_.rdbuf());
    loop_ = std::make_unique<zlb::async::core>(-1);
    driver_ = std::make_unique<at_parser>(manager_);
    driver_->initialise(*loop_);
    driver_->set_module_type(5, "WLS-3G");
  }

  void TearDown() override {
    // The driver goes before the loop it was initialised with, and std::cout gets its own buffer
    // back before log_ is destroyed. The clock is given up last, since the driver's destruction
    // may still ask for the time.
    driver_.reset();
    loop_.reset();
    std::cout.rdbuf(saved_);
    ::close(master_);
    ::close(slave_);
    zt::platform::use_clock(nullptr);
  }

  // Counted from SetUp, because the clock is shared by the tests and keeps its time from one to
  // the next: if it stands at 500 s when a test begins, a command sent at once is still recorded
  // near 0.
  long long now() { return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic() - start_).count(); }

  // The module: every command line ends with CR.
  void module_step() {
    // master_ is non-blocking, so the read loop ends with -1 once the terminal is drained. An
    // incomplete command stays in incoming_ until a later step brings its end.
    char buffer[512];
    for (;;) {
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      incoming_.append(buffer, static_cast<size_t>(n));
    }
    // A message body ends with Ctrl-Z, not CR.
    size_t z;
    // awaiting_body decides which terminator counts. It is set by "AT+CMGS=" below and cleared
    // here once the body is complete, after which the CR loop takes over again in the same step.
    while (awaiting_body && (z = incoming_.find('\x1A')) != std::string::npos) {
      std::string body = incoming_.substr(0, z);
      incoming_.erase(0, z + 1);
      awaiting_body = false;
      commands.push_back({now(), "body " + body});
      bodies.push_back(body);
      if (!silent) {
        std::string out;
        // Replies to bodies are used up one per body, in order. When none are left, the module
        // accepts the message with reference 7, so a test that wants three failures has to queue
        // three errors.
        for (auto const& l : body_replies.empty() ? std::vector<std::string>{"+CMGS: 7", "OK"} : body_replies.front())
          out += "\r\n" + l + "\r\n";
        if (!body_replies.empty()) body_replies.erase(body_replies.begin());
        send_raw(out);
      }
    }
    size_t cr;
    // The flag is tested again on each turn: once "AT+CMGS=" has been read, the bytes behind it
    // are the message body and must not be cut at a CR.
    while (!awaiting_body && (cr = incoming_.find('\r')) != std::string::npos) {
      std::string line = incoming_.substr(0, cr);
      incoming_.erase(0, cr + 1);
      commands.push_back({now(), line});
      // A silent module still records what it was sent, so a test can count the writes of a driver
      // that gets no answer.
      if (silent) continue;
      std::string out;
      if (echo) out += line + "\r\n";
      // The prompt comes without CR or LF, unlike a reply line, and without a final result: that
      // follows the body.
      if (line.rfind("AT+CMGS=", 0) == 0) {
        awaiting_body = true;
        send_raw(out + "> ");
        continue;
      }
      for (auto const& l : answer(line)) out += "\r\n" + l + "\r\n";
      send_raw(out);
    }
    // "+++" comes without a CR.
    if (incoming_ == "+++") {
      // Recorded when it is the whole of what is buffered, as no terminator marks its end.
      commands.push_back({now(), incoming_});
      incoming_.clear();
      if (!silent) send_raw("\r\nOK\r\n");
    }
  }

  // The wait is in real time, at most 2 s, while the simulated clock stands still; without it the
  // next pass could find the port empty and move the clock past a reply already written. A failed
  // ASSERT_EQ leaves this helper, not the test that called it.
  void send_raw(std::string const& bytes) {
    // Happens when the echo is off and the reply is empty. Polling for bytes that were not written
    // would cost the full 2 s.
    if (bytes.empty()) return;
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The pseudo-terminal hands the bytes on asynchronously: wait for them.
    pollfd p{slave_, POLLIN, 0};
    ::poll(&p, 1, 2000);
  }
  void send(std::string const& line) { send_raw("\r\n" + line + "\r\n"); }

  // Looks in replies first, so a test can override a listing or deletion as well as a settled
  // answer; then come the stores, then the fixed table. A command found in none of them gets
  // "ERROR", as a module does with one it does not know.
  std::vector<std::string> answer(std::string const& line) {
    auto custom = replies.find(line);
    if (custom != replies.end()) return custom->second;
    // The module's stores: a listing shows them, a deletion empties a slot.
    for (char const* store : {"SM", "ME"}) {
      std::string list = std::string("AT+CMGF=0;+CPMS=\"") + store + "\";+CMGL=4";
      // What follows this prefix is the slot number: for "AT+CPMS="SM";+CMGD=3" atoi reads 3 and
      // slot 3 is emptied. Deleting an empty slot is answered with "OK" as well.
      std::string del = std::string("AT+CPMS=\"") + store + "\";+CMGD=";
      auto& slots = stores[store];
      if (line == list) {
        std::vector<std::string> out{"+CPMS: 0,30,0,30,0,30"};
        for (auto const& [index, pdu] : slots) {
          // The length field is 24 whatever the size of the PDU, so these tests say nothing about
          // how the driver treats it. Slots come in rising index order because the store is a
          // std::map.
          out.push_back("+CMGL: " + std::to_string(index) + ",0,,24");
          out.push_back(pdu);
        }
        out.push_back("OK");
        return out;
      }
      if (line.rfind(del, 0) == 0) {
        slots.erase(std::atoi(line.c_str() + del.size()));
        return {"+CPMS: 0,30,0,30,0,30", "OK"};
      }
    }
    if (line == "AT+CMGF=0") return {"OK"};
    if (line == "AT+CSCA?") return {"+CSCA: \"+61418706700\",145", "OK"};
    if (line.rfind("AT_OPBM=", 0) == 0 || line.rfind("AT+CPIN=", 0) == 0) return {"OK"};
    static std::map<std::string, std::vector<std::string>> const settled = {
        {"AT", {"OK"}},
        {"ATE1", {"OK"}},
        {"AT+CMGF=0;+CPMS=\"SM\";+CMGL=4", {"+CPMS: 0,30,0,30,0,30", "OK"}},
        {"AT+CMGF=0;+CPMS=\"ME\";+CMGL=4", {"+CPMS: 0,30,0,30,0,30", "OK"}},
        {"AT+CSQ", {"+CSQ: 20,99", "OK"}},
        {"AT+CREG?;+CGREG?", {"+CREG: 2,1,\"00C3\",\"0010\"", "+CGREG: 2,1,\"00C3\",\"0010\"", "OK"}},
        {"AT+CGMR", {"R1.2.3 build 7", "OK"}},
        {"AT+CGSN", {"351234567890123,01", "OK"}},
        {"AT+CPIN?", {"+CPIN: READY", "OK"}},
        {"ATE1&C1;+CREG=2;+CGREG=2;+CRC=1;+CLIP=1;+CNMI=2,1,0,1,0;+COPS=3,0;_OPATEMP=1", {"OK"}},
        {"AT+CIMI", {"505011234567890", "OK"}},
        {"AT+COPS?", {"+COPS: 0,0,\"Net\",2", "OK"}},
        {"AT_OPBM?",
         {"ANY:1", "U850:1", "U900:1", "U1900:1", "U2100:1", "G850:1", "EGSM:1", "DCS:1", "PCS:1", "OK"}},
        {"AT+CCLK?", {"+CCLK: \"21/03/03,10:20:30+08\"", "OK"}},
    };
    auto it = settled.find(line);
    return it != settled.end() ? it->second : std::vector<std::string>{"ERROR"};
  }

  // Runs the driver for ms of simulated time.
  void run_for(long long ms) {
    long long end = now() + ms;
    // A pass that serves something does not move the clock, so a driver that was ready on every
    // pass would loop here for ever. The limit turns that into a failed test.
    for (int passes = 0; passes < 200000; ++passes) {
      module_step();
      int fd = -1, events = 0, left = 0;
      bool watched = driver_->pre_process(fd, events, left);
      int ready = 0;
      if (watched) {
        // Bit 1 of events asks for reading and bit 2 for writing. The time-out of 0 makes poll a
        // mere look: waiting is done by moving the simulated clock, not by sleeping.
        pollfd p{fd, static_cast<short>(((events & 1) ? POLLIN : 0) | ((events & 2) ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 0) > 0) {
          // A hang-up or an error is passed on as readable, so that the driver learns of it from
          // its own read.
          if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= zlb::async::readable_event;
          if (p.revents & POLLOUT) ready |= zlb::async::writable_event;
        }
      }
      if (ready) {
        driver_->post_process(ready, 0);
        if (ready & zlb::async::writable_event) {
          // Whatever was written reaches the module before time moves on.
          pollfd p{master_, POLLIN, 0};
          ::poll(&p, 1, 200);
        }
        continue;
      }
      long long remaining = end - now();
      if (remaining <= 0) return;
      // With 1500 ms left to the driver's time-out and 10000 ms to the end of the run, the clock
      // moves 1500 and the driver is told so. A left of 0 or less counts as no time-out, and the
      // clock goes straight to the end of the run.
      long long step = left > 0 ? std::min<long long>(left, remaining) : remaining;
      clock_.advance(std::chrono::milliseconds(step));
      driver_->post_process(0, static_cast<int>(step));
    }
    FAIL() << "the driver never settled";
  }

  void start() {
    driver_->start(port, true);
  }

  // from is a value of commands.size() taken earlier, which leaves out what was sent before the
  // step under test.
  std::vector<std::string> lines_since(size_t from) const {
    std::vector<std::string> out;
    for (size_t i = from; i < commands.size(); ++i) out.push_back(commands[i].line);
    return out;
  }
  std::string log() const { return log_.str(); }
  // Counts matches that do not overlap, over the log since it was last emptied with log_.str("").
  size_t log_count(std::string const& text) const {
    size_t n = 0, at = 0;
    std::string l = log();
    while ((at = l.find(text, at)) != std::string::npos) {
      ++n;
      at += text.size();
    }
    return n;
  }

  // One clock for the whole program, never destroyed, on which a sleep
  // waits for the test to move it: a thread of the program's own that
  // sleeps (the command runners' "proc", retrying its connection every 2 s)
  // must neither move the time on while the test runs the driver nor
  // outlive the clock it sleeps on.
  static zt::platform::simulated_clock& program_clock() {
    static auto* clock = new zt::platform::simulated_clock(false);
    return *clock;
  }
  zt::platform::simulated_clock& clock_ = program_clock();
  std::chrono::nanoseconds start_{};
  zt::platform::testing::temp_root root_;
  int master_ = -1, slave_ = -1;
  std::string incoming_;
  std::ostringstream log_;
  std::streambuf* saved_ = nullptr;
  recording_manager manager_;
  std::unique_ptr<zlb::async::core> loop_;
  std::unique_ptr<at_parser> driver_;

  // The module's behaviour.
  bool silent = false;
  bool echo = true;
  // A reply set here is given each time its command comes, until the test changes it. An empty
  // list means the echo alone with no final result, which the driver has to time out.
  std::map<std::string, std::vector<std::string>> replies;
  std::vector<received> commands;
  // The SMS stores by index, the bodies sent and the replies to them.
  std::map<std::string, std::map<int, std::string>> stores;
  bool awaiting_body = false;
  std::vector<std::string> bodies;
  // Taken from the front, one list per body sent.
  std::vector<std::vector<std::string>> body_replies;
};

// The first three lines bring the module up, and "AT+CSQ" begins the polling. There is no "+++"
// among them because the first "AT" is answered; the silent-module test shows where it would come.
// "AT+CPIN?" appears twice, once before the configuration line and once as the last item.
std::vector<std::string> const first_cycle = {
    "AT",
    "ATE1",
    "AT",
    "AT+CSQ",
    "AT+CREG?;+CGREG?",
    "AT+CGMR",
    "AT+CGSN",
    "AT+CPIN?",
    "ATE1&C1;+CREG=2;+CGREG=2;+CRC=1;+CLIP=1;+CNMI=2,1,0,1,0;+COPS=3,0;_OPATEMP=1",
    "AT+CIMI",
    "AT+COPS?",
    "AT_OPBM?",
    "AT+CCLK?",
    "AT+CPIN?",
};

// The first cycle asks for everything, later ones for signal, registration and SIM state. The
// signal value 20 becomes -113 + 2 * 20 = -73 dBm, and "351234567890123,01" is split at the comma
// into IMEI and suffix.
TEST_F(Driver, FirstCycleReadsEveryItemThenSettlesEvery15s) {
  start();
  run_for(10000);
  ASSERT_EQ(lines_since(0), first_cycle);
  auto& d = manager_.record;
  EXPECT_EQ(d.rssi, 20);
  EXPECT_EQ(d.rssi_dbm, -73);
  EXPECT_EQ(d.software_version, "R1.2.3 build 7");
  EXPECT_EQ(d.imei, "351234567890123");
  EXPECT_EQ(d.imei_suffix, "01");
  EXPECT_EQ(d.sim_state, 1);
  EXPECT_EQ(d.imsi, "505011234567890");
  EXPECT_EQ(d.provider, "Net UMTS");
  EXPECT_EQ(d.registration.circuit_status, zt::qnv::wls_3g::registered_home);
  EXPECT_EQ(d.registration.location_text, "Location: 00C3 / Cell ID: 0010");
  // 3 March 2021 10:20:30 UTC, zone +08 quarter hours.
  EXPECT_EQ(manager_.count("time 1614766830 120"), 1);
  EXPECT_NE(log().find("AT WLS-3G: circuit mode network registration: Registered (home)"), std::string::npos);
  EXPECT_NE(log().find("AT WLS-3G: initialisation complete"), std::string::npos);

  long long end_of_first = commands.back().at;
  size_t settled = commands.size();
  // The first cycle ends close to 0 s, so this run from 10 s to 41 s takes in the cycles near 15 s
  // and 30 s and stops before the one near 45 s.
  run_for(31000);
  std::vector<std::string> two_cycles = {"AT+CSQ", "AT+CREG?;+CGREG?", "AT+CPIN?",
                                         "AT+CSQ", "AT+CREG?;+CGREG?", "AT+CPIN?"};
  ASSERT_EQ(lines_since(settled), two_cycles);
  // Each cycle starts 15 s after the last reply of the one before.
  EXPECT_GE(commands[settled].at - end_of_first, 15000);
  EXPECT_LT(commands[settled].at - end_of_first, 15100);
  EXPECT_GE(commands[settled + 3].at - commands[settled + 2].at, 15000);
  EXPECT_LT(commands[settled + 3].at - commands[settled + 2].at, 15100);
}

TEST_F(Driver, SilentModuleGetsTenInitWritesThenPollingStarts) {
  silent = true;
  start();
  // Ten writes 1.5 s apart fill 15 s, so 18 s also shows the eleventh command: polling begins
  // although the module has not answered.
  run_for(18000);
  std::vector<std::string> expected = {"AT", "+++", "AT", "AT", "ATE1", "ATE1", "ATE1", "AT", "AT", "AT"};
  std::vector<std::string> got = lines_since(0);
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 10), expected);
  EXPECT_EQ(log_count("AT WLS-3G: unable to initialise the module"), 1u);
  ASSERT_GE(got.size(), 11u);
  EXPECT_EQ(got[10], "AT+CSQ");
  // Writes come 1.5 s apart.
  EXPECT_EQ(commands[1].at - commands[0].at, 1500);
}

// Once the driver gives the module up ("unable to initialise the module"),
// what it reported before is no longer shown as if it still held.
TEST_F(Driver, WhatALostModuleReportedIsForgotten) {
  start();
  run_for(10000);
  auto& d = manager_.record;
  ASSERT_EQ(d.rssi_dbm, -73);
  ASSERT_EQ(d.provider, "Net UMTS");
  silent = true;
  log_.str("");
  // Steps of 1 s that stop once the log line appears, so the record is examined soon after the
  // module was given up. The bound of 200 steps ends the loop if the line does not come, and the
  // next check then fails.
  for (int i = 0; i < 200 && log_count("AT WLS-3G: unable to initialise the module") == 0; ++i) run_for(1000);
  ASSERT_EQ(log_count("AT WLS-3G: unable to initialise the module"), 1u);
  EXPECT_EQ(d.rssi, 99);
  EXPECT_EQ(d.rssi_dbm, 99);
  EXPECT_EQ(d.provider, "");
  EXPECT_EQ(d.imsi, "N/A");
  EXPECT_EQ(d.sim_state, 0);
  EXPECT_EQ(d.registration.circuit_status, zt::qnv::wls_3g::not_registered);
  EXPECT_EQ(d.registration.location_text, "");
  // The module's identity is its own and stays.
  EXPECT_EQ(d.imei, "351234567890123");

  // It answers again: its values come back.
  silent = false;
  // Polled in the same way, since the signal and the operator name are read by different commands
  // and need not come back in the same step.
  for (int i = 0; i < 200 && d.rssi_dbm != -73; ++i) run_for(1000);
  EXPECT_EQ(d.rssi_dbm, -73);
  for (int i = 0; i < 200 && d.provider.empty(); ++i) run_for(1000);
  EXPECT_EQ(d.provider, "Net UMTS");
}

TEST_F(Driver, FourMissesReopenTheTwelfthRotatesTheSim) {
  start();
  run_for(10000);
  silent = true;
  log_.str("");
  // Twelve misses in three groups of four: the port is reopened after the fourth and the eighth,
  // which gives the two connection lines, and the twelfth rotates the SIM instead of opening it a
  // third time.
  run_for(200000);
  EXPECT_EQ(log_count("failed commands while pending response, count 4, periodic count 0"), 1u);
  EXPECT_EQ(log_count("AT WLS-3G: new connection to /dev/ttyUSB0 using status fd"), 2u);
  EXPECT_EQ(log_count("AT WLS-3G: module response timeout limit exceeded."), 1u);
  EXPECT_EQ(manager_.count("rotate_sim(true)"), 1);
  // Closed until the manager restarts it: nothing more is written.
  size_t after = commands.size();
  run_for(100000);
  EXPECT_EQ(commands.size(), after);
  EXPECT_EQ(driver_->port_state(), 0);
}

TEST_F(Driver, FailureCountGoesBackToZeroOnAnyFinalResult) {
  start();
  run_for(10000);
  replies["AT+CSQ"] = {};  // no answer, not even the echo's final result
  log_.str("");
  // Each 21 s stretch has room for the idle wait and one missed "AT+CSQ". The commands after it
  // are answered and clear the count, so "count 1," appears three times and "count 2," not at all.
  run_for(3 * 21000);
  EXPECT_EQ(log_count("count 1,"), 3u);
  EXPECT_EQ(log_count("count 2,"), 0u);
}

TEST_F(Driver, PortThatDoesNotOpenIsTriedThreeTimesThenTheModuleRestarts) {
  std::filesystem::remove(root_(port));
  start();
  // Three tries fail: the first two announce another try, and the third asks the manager for a
  // restart. Nothing can have reached the module, as the port was not open.
  run_for(60000);
  EXPECT_EQ(log_count("waiting for the connection to /dev/ttyUSB0to be ready"), 2u);
  EXPECT_EQ(log_count("repeated open failures, restart module"), 1u);
  EXPECT_EQ(manager_.count("restart_module(true)"), 1);
  EXPECT_TRUE(commands.empty());
}

TEST_F(Driver, OpenRetriesAreTenSecondsApart) {
  std::filesystem::remove(root_(port));
  start();
  // The link is missing until 15 s and the first command comes at 20 s: the driver finds the port
  // at its next ten-second try, not at the moment it returns.
  run_for(15000);
  std::filesystem::create_symlink(::ttyname(slave_), root_(port));
  run_for(6000);
  // Opened on the second try at 10 s: the script's first write follows at once.
  ASSERT_FALSE(commands.empty());
  EXPECT_GE(commands[0].at, 20000);
  EXPECT_LT(commands[0].at, 20100);
}

TEST_F(Driver, PinIsEnteredOncePerPinValue) {
  manager_.sim.pin_enabled = true;
  manager_.sim.pin_text = "1234";
  // The module goes on asking for the PIN after it was entered, so every later cycle offers the
  // driver another chance to send it. One entry in 60 s therefore shows that the driver remembers
  // the PIN it used.
  replies["AT+CPIN?"] = {"+CPIN: SIM PIN", "OK"};
  start();
  run_for(60000);
  int entered = 0;
  for (auto const& c : commands) entered += c.line == "AT+CPIN=1234";
  EXPECT_EQ(entered, 1);
  // Right after the first "AT+CPIN?": the attempts left (the module's own
  // query after a +CPINR it does not know), then the PIN.
  auto it = std::find_if(commands.begin(), commands.end(), [](auto const& c) { return c.line == "AT+CPIN?"; });
  ASSERT_NE(it, commands.end());
  // Checked before the three lines are read through the iterator, which would otherwise run past
  // the end of commands.
  ASSERT_LT(it + 3, commands.end());
  EXPECT_EQ((it + 1)->line, "AT+CPINR=\"SIM PIN\"");
  EXPECT_EQ((it + 2)->line, "AT_OERCN?");
  EXPECT_EQ((it + 3)->line, "AT+CPIN=1234");
  EXPECT_EQ(manager_.record.sim_state, 2);
  EXPECT_EQ(manager_.count("sim_pin_refused"), 0);
  // A new PIN setting is entered once more, even with the same digits.
  manager_.sim.Pin("1234");
  // Pin() belongs to SimManager, while pin() goes on returning pin_text, so the digits the driver
  // reads are the same as before. What lets it enter them again is the change of setting alone.
  run_for(60000);
  entered = 0;
  for (auto const& c : commands) entered += c.line == "AT+CPIN=1234";
  EXPECT_EQ(entered, 2);
}

// A PIN the SIM refused is never entered again: not at the next cycles, not
// after the port is reopened (a module restart); only a new PIN setting
// lifts it. A SIM that is only busy refuses nothing.
TEST_F(Driver, ARefusedPinIsNeverEnteredAgainUntilTheSettingChanges) {
  manager_.sim.pin_enabled = true;
  manager_.sim.pin_text = "0000";
  replies["AT+CPIN?"] = {"+CPIN: SIM PIN", "OK"};
  replies["AT+CPINR=\"SIM PIN\""] = {"+CPINR: SIM PIN,3,3", "OK"};
  // commands is not cleared in this test, so the count runs on through the restarts: 1 after the
  // busy SIM, 2 after the refusal, still 2 after three more restarts, and 3 once the setting
  // changes.
  auto entered = [this] {
    return std::count_if(commands.begin(), commands.end(), [](auto const& c) { return c.line == "AT+CPIN=0000"; });
  };
  // This is an error too, but no verdict on the PIN. It must not set pin_refused(), or a SIM that
  // was slow to start would stay locked until somebody changed the setting.
  replies["AT+CPIN=0000"] = {"+CME ERROR: SIM busy"};
  start();
  run_for(20000);
  EXPECT_EQ(entered(), 1);
  EXPECT_FALSE(manager_.sim.pin_refused());
  // The port reopened: a PIN the SIM never refused may be entered again.
  replies["AT+CPIN=0000"] = {"+CME ERROR: incorrect password"};
  driver_->stop();
  start();
  run_for(20000);
  EXPECT_EQ(entered(), 2);
  EXPECT_TRUE(manager_.sim.pin_refused());
  EXPECT_EQ(manager_.count("sim_pin_refused"), 1);
  EXPECT_EQ(manager_.record.sim_state, 2);
  // Each restart runs 40 s, long enough for more than one cycle, so both the start of a port and
  // the cycles after it are shown to respect the refusal.
  for (int restart = 0; restart < 3; ++restart) {
    driver_->stop();
    start();
    run_for(40000);
  }
  EXPECT_EQ(entered(), 2);
  EXPECT_EQ(manager_.count("sim_pin_refused"), 1);
  manager_.sim.Pin("0000");
  run_for(20000);
  EXPECT_EQ(entered(), 3);
}

TEST_F(Driver, NoPinIsEnteredWithFewerThanTwoAttemptsLeft) {
  manager_.sim.pin_enabled = true;
  manager_.sim.pin_text = "1234";
  replies["AT+CPIN?"] = {"+CPIN: SIM PIN", "OK"};
  // The rule is that at least two attempts must be left, so one wrong PIN cannot use up the last.
  // The count comes from "+CPINR" or, when that is an error, from "_OERCN"; when neither gives
  // one, the PIN is entered.
  struct {
    char const* why;
    std::vector<std::string> cpinr, oercn;
    int entered;
  } const cases[] = {
      {"one left by +CPINR", {"+CPINR: SIM PIN,1,3", "OK"}, {"ERROR"}, 0},
      {"none left", {"+CPINR: SIM PIN,0,3", "OK"}, {"ERROR"}, 0},
      {"one left by the module's own query", {"ERROR"}, {"_OERCN: 1, 10", "OK"}, 0},
      {"two left", {"+CPINR: SIM PIN,2,3", "OK"}, {"ERROR"}, 1},
      {"nobody tells", {"ERROR"}, {"ERROR"}, 1},
  };
  for (auto const& c : cases) {
    commands.clear();
    replies["AT+CPINR=\"SIM PIN\""] = c.cpinr;
    replies["AT_OERCN?"] = c.oercn;
    // Reopening the port makes the driver forget that this PIN was entered. Without it the "nobody
    // tells" case would find the PIN used by "two left" and send nothing.
    driver_->stop();
    start();
    run_for(60000);
    int entered = 0;
    for (auto const& l : commands) entered += l.line == "AT+CPIN=1234";
    EXPECT_EQ(entered, c.entered) << c.why;
    EXPECT_EQ(manager_.record.sim_state, 2) << c.why;
  }
  // Once each time the count changes, not at every cycle.
  EXPECT_EQ(log_count("AT WLS-3G: SIM 0: PIN not entered, 1 attempt left"), 2u) << log();
  // log_ is kept over the cases: "1 attempt left" comes from the first and the third, "0 attempts
  // left" from the second. Each case lasts 60 s, so a line per cycle would give higher counts.
  EXPECT_EQ(log_count("AT WLS-3G: SIM 0: PIN not entered, 0 attempts left"), 1u) << log();
}

// The AT traffic of the debug log, with the PIN entered: the command and
// the module's echo of it carry "****" where the PIN was.
TEST_F(Driver, DebugLogOfTheTrafficMasksThePinAndItsEcho) {
  // The debug channel of this thread, into a string.
  std::ostringstream channel;
  zt::qnv::log::redirect_this_thread(channel.rdbuf());
  zt::qnv::log::set_mask(1u << zt::qnv::log::cellular_at);
  manager_.sim.pin_enabled = true;
  // These digits occur in no other answer of the module, so finding them in the text can mean
  // nothing but the PIN. "1234" would not do: it is also part of the IMEI "351234567890123".
  manager_.sim.pin_text = "4739";
  replies["AT+CPIN?"] = {"+CPIN: SIM PIN", "OK"};
  start();
  run_for(20000);
  // Mask and redirection are put back before the first ASSERT, which may leave the test early.
  // channel is a local, and the thread must not go on writing into its buffer after it is
  // destroyed.
  zt::qnv::log::set_mask(1u << zt::qnv::log::sys);
  zt::qnv::log::redirect_this_thread(nullptr);
  ASSERT_EQ(std::count_if(commands.begin(), commands.end(), [](auto const& c) { return c.line == "AT+CPIN=4739"; }), 1);
  const std::string text = channel.str();
  // The written line and the module's echo stand next to each other and are masked alike. The
  // check below for "+CPIN: SIM PIN" makes sure that an ordinary reply with a similar name stays
  // readable.
  EXPECT_NE(text.find("AT WLS-3G: W: AT+CPIN=****\nAT WLS-3G: R: AT+CPIN=****\n"), std::string::npos) << text;
  EXPECT_NE(text.find("AT WLS-3G: R: +CPIN: SIM PIN\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("4739"), std::string::npos) << text;
}

TEST(AtSecrets, TheValueOfEveryCommandCarryingASecretIsMasked) {
  // Masking runs from the "=" of a listed command to the next ";" outside quotes, or to the end of
  // the line, and ignores the case of the name. Queries, replies and other commands pass
  // unchanged, even when a quoted value holds text that looks like such a command.
  struct {
    char const* line;
    char const* shown;
  } const cases[] = {
      {"AT+CPIN=4739", "AT+CPIN=****"},
      {"AT+CPIN=\"12345678\",\"4739\"", "AT+CPIN=****"},
      {"at+cpin=4739", "at+cpin=****"},
      {"AT$QCPDPP=1,1,\"secret\",\"user\"", "AT$QCPDPP=****"},
      {"AT+CSQ;+CPWD=\"SC\",\"1111\",\"2222\";+CREG?", "AT+CSQ;+CPWD=****;+CREG?"},
      {"AT+CLCK=\"SC\",1,\"4739\"", "AT+CLCK=****"},
      // A ";" inside the quoted password does not end the item.
      {"AT+CGAUTH=1,1,\"pa;ss\",\"u\";+CSQ", "AT+CGAUTH=****;+CSQ"},
      {"AT+CGDCONT=1,\"IP\",\"a;+CPIN=1\"", "AT+CGDCONT=1,\"IP\",\"a;+CPIN=1\""},
      {"AT+CPIN?", "AT+CPIN?"},
      {"+CPIN: SIM PIN", "+CPIN: SIM PIN"},
      {"AT_OWANCALL=1,1,1", "AT_OWANCALL=1,1,1"},
  };
  for (auto const& c : cases) EXPECT_EQ(zt::qnv::wls_3g::masked_secrets(c.line), c.shown) << c.line;
}

TEST_F(Driver, PinThatIsNotFourToEightDigitsIsNeverSent) {
  // Too short, too long, not all digits, and one with a CR: sent as it stands, the last would end
  // the PIN command early and pass "+CFUN=0" to the module as further input.
  for (std::string pin : {"12", "123456789", "12a4", "1234\r+CFUN=0"}) {
    commands.clear();
    manager_.sim.pin_enabled = true;
    manager_.sim.pin_text = pin;
    replies["AT+CPIN?"] = {"+CPIN: SIM PIN", "OK"};
    driver_->stop();
    start();
    run_for(20000);
    for (auto const& c : commands) EXPECT_EQ(c.line.rfind("AT+CPIN=", 0), std::string::npos) << pin;
    EXPECT_EQ(manager_.record.sim_state, 2) << pin;
  }
}

TEST_F(Driver, SimNotInsertedMarksTheSimOnlyOnTheFourthReply) {
  replies["AT+CPIN?"] = {"+CME ERROR: SIM not inserted"};
  start();
  // The PIN item stays unknown, so every cycle asks it and ends early.
  run_for(60000);
  int asked = 0;
  for (auto const& c : commands) asked += c.line == "AT+CPIN?";
  ASSERT_GE(asked, 5);
  // The first three replies are let pass and each one from the fourth on reports the SIM as not
  // working: with 5 questions asked, 5 - 3 = 2 entries of false. The check for at least 5 also
  // keeps the size of the vector from going negative.
  EXPECT_EQ(manager_.sim.working_calls, std::vector<bool>(asked - 3, false));
}

TEST_F(Driver, BandsThatDifferAreSetThenTheCycleEnds) {
  // U900 is off here while the manager's mask has it on. One difference is enough for the driver
  // to write the whole set in a single command, with the bands that already agreed included.
  replies["AT_OPBM?"] = {"ANY:1", "U850:1", "U900:0", "U1900:1", "U2100:1",
                         "G850:1", "EGSM:1", "DCS:1",  "PCS:1",   "OK"};
  start();
  run_for(10000);
  auto got = lines_since(0);
  auto at = std::find(got.begin(), got.end(), "AT_OPBM?");
  ASSERT_NE(at, got.end());
  // Makes sure that at[1] and at[2] exist before they are read.
  ASSERT_GE(got.end() - at, 3);
  EXPECT_EQ(at[1],
            "AT_OPBM=\"ANY\",1;_OPBM=\"U850\",1;_OPBM=\"U900\",1;_OPBM=\"U1900\",1;_OPBM=\"U2100\",1;"
            "_OPBM=\"G850\",1;_OPBM=\"EGSM\",1;_OPBM=\"DCS\",1;_OPBM=\"PCS\",1;_OPBM=\"U1700\",0;"
            "_OPBM=\"U17IV\",0;_OPBM=\"U800\",0;_OPBM=\"U17IX\",0");
  EXPECT_EQ(at[2], "AT");
  EXPECT_EQ(at + 3, got.end()) << "the cycle ends after the band setting";
  EXPECT_EQ(manager_.count("process_bands"), 1);
}

TEST_F(Driver, BandMaskDecidesEachBandOfTheCommand) {
  // Bit 1 is U900 and bit 9 is EGSM, so those two are set to 1 and the other bands to 0. "ANY"
  // stays 1 in both band tests, whatever the mask.
  manager_.mask = 0x002 | 0x200;
  start();
  run_for(10000);
  auto got = lines_since(0);
  auto at = std::find(got.begin(), got.end(), "AT_OPBM?");
  ASSERT_NE(at, got.end());
  ASSERT_GE(got.end() - at, 2);
  EXPECT_EQ(at[1],
            "AT_OPBM=\"ANY\",1;_OPBM=\"U850\",0;_OPBM=\"U900\",1;_OPBM=\"U1900\",0;_OPBM=\"U2100\",0;"
            "_OPBM=\"G850\",0;_OPBM=\"EGSM\",1;_OPBM=\"DCS\",0;_OPBM=\"PCS\",0;_OPBM=\"U1700\",0;"
            "_OPBM=\"U17IV\",0;_OPBM=\"U800\",0;_OPBM=\"U17IX\",0");
}

TEST_F(Driver, UnsolicitedLinesInsideAReplyAreActedOnAndTheReplyStillEnds) {
  // Two reports come between the echo and the answer. They must be acted on without being taken
  // for the reply, and the unchanged command list shows that no item was skipped or asked twice
  // because of them.
  replies["AT+CSQ"] = {"+CREG: 5", "_OPATEMP: 1,80", "+CSQ: 12,99", "OK"};
  start();
  run_for(10000);
  EXPECT_EQ(manager_.record.rssi, 12);
  EXPECT_NE(log().find("AT WLS-3G: WARNING: module temperature high: 80"), std::string::npos);
  EXPECT_NE(log().find("circuit mode network registration: Registered (searching)"), std::string::npos);
  EXPECT_EQ(lines_since(0), first_cycle);
}

TEST_F(Driver, CircuitRegistrationReportIsLogged) {
  // The usual answer says registered, and a report that changes nothing could not be told apart in
  // the log. Starting from 0 makes the later "+CREG: 1" a real change.
  replies["AT+CREG?;+CGREG?"] = {"+CREG: 2,0", "+CGREG: 2,0", "OK"};
  start();
  run_for(10000);
  EXPECT_EQ(log_count("network registration: Registered (home)"), 0u);
  send("+CREG: 1");
  run_for(10);
  EXPECT_EQ(log_count("AT WLS-3G: circuit mode network registration: Registered (home)"), 1u);
}

TEST_F(Driver, ModuleTextReachesTheLogAsPrintableText) {
  start();
  run_for(10000);
  // A raw escape byte could steer the terminal on which the log is read. In the log it has to
  // appear as the four characters \x1b, and the byte itself must be absent.
  send("+CREG: 5,\"0\x1b[2J\",\"0010\"");
  run_for(10);
  EXPECT_NE(log().find("AT WLS-3G: new location ID: 0\\x1b[2J\n"), std::string::npos) << log();
  EXPECT_EQ(log().find('\x1b'), std::string::npos);
}

TEST_F(Driver, TemperatureReportsWarnOncePerBandAndWhenNormalAgain) {
  start();
  run_for(10000);
  log_.str("");
  // 80 warns, 82 is in the same band and stays quiet, 86 reaches the next band and warns again,
  // and 60 ends the alarm. The four lines are sent before the driver runs, so it finds them
  // waiting together.
  for (char const* t : {"_OPATEMP: 1,80", "_OPATEMP: 1,82", "_OPATEMP: 1,86", "_OPATEMP: 1,60"}) send(t);
  run_for(10);
  EXPECT_EQ(log(),
            "AT WLS-3G: WARNING: module temperature high: 80\n"
            "AT WLS-3G: WARNING: module temperature high: 86\n"
            "AT WLS-3G: module temperature normal.\n");
  log_.str("");
  // A value out of range, a missing one and one that is not a number are passed over without a log
  // line. 70 is quiet for another reason: the temperature was already reported as normal.
  for (char const* t : {"_OPATEMP: 1,155", "_OPATEMP:", "_OPATEMP: 1,x", "_OPATEMP: 1,70"}) send(t);
  run_for(10);
  EXPECT_EQ(log(), "");
}

TEST_F(Driver, FiveQuickDropoutsWithinThreeMinutesRotateTheSim) {
  start();
  run_for(10000);
  // One round takes 21 s, so the fifth loss comes 4 * 21 = 84 s after the first, well within three
  // minutes. Circuit and packet registration both go to 0, since either one alone still counts as
  // registered.
  for (int i = 0; i < 5; ++i) {
    send("+CREG: 0");
    send("+CGREG: 0");
    run_for(1000);
    send("+CREG: 1");
    run_for(20000);
  }
  EXPECT_EQ(log_count("AT WLS-3G: module registration dropout detected, restarting module."), 1u);
  EXPECT_EQ(manager_.count("rotate_sim(true)"), 1);
}

TEST_F(Driver, FiveDropoutsSpreadOverFourMinutesDoNot) {
  start();
  run_for(10000);
  // Here a round takes 60 s: the fifth loss comes 240 s after the first, so three minutes do not
  // hold all five.
  for (int i = 0; i < 5; ++i) {
    send("+CREG: 0");
    send("+CGREG: 0");
    run_for(1000);
    send("+CREG: 1");
    run_for(59000);
  }
  EXPECT_EQ(manager_.count("rotate_sim(true)"), 0);
}

TEST_F(Driver, StatusReportHeaderForwardsTheNextLine) {
  start();
  run_for(10000);
  // The number the manager gets is the length of the PDU line, 20 characters, not the 25 of the
  // header. The "+CREG: 5" that follows shows that just one line is taken as the PDU and the next
  // is read as a report again.
  send("+CDS: 25");
  send("0791361907002039F306");
  send("+CREG: 5");
  run_for(10);
  EXPECT_EQ(manager_.count("cds 20 0791361907002039F306"), 1);
  EXPECT_EQ(manager_.record.registration.circuit_status, zt::qnv::wls_3g::registered_roaming);
}

TEST_F(Driver, NewMessageWakesAnIdlePortWithin10ms) {
  start();
  run_for(10000);
  size_t before = commands.size();
  long long sent = now();
  send("+CMTI: \"SM\",3");
  run_for(20);
  // The idle wait had about 5 s still to run, so a command within 10 ms means the report cut it
  // short. The cycle then starts at the registration query, not at "AT+CSQ".
  ASSERT_GT(commands.size(), before);
  EXPECT_EQ(commands[before].line, "AT+CREG?;+CGREG?");
  EXPECT_LE(commands[before].at - sent, 10);
  // Neither a known store nor an index can be read from this line, so it is logged with "Unknown"
  // and -1 in their places.
  send("+CMTI: \"XX\"");
  run_for(10);
  EXPECT_EQ(log_count("AT SMS Receive: invalid notificaiton push, Unknown, index -1"), 1u);
}

TEST_F(Driver, IncomingCallLinesGoToTheCallPipe) {
  start();
  run_for(10000);
  send("+CRING: REL ASYNC");
  send("+CLIP: \"0412345678\",129");
  run_for(10);
  EXPECT_EQ(manager_.count("call +CRING: REL ASYNC"), 1);
  EXPECT_EQ(manager_.count("call +CLIP: \"0412345678\",129"), 1);
}

TEST_F(Driver, MissingEchoLeavesTheFinalResultUncounted) {
  start();
  run_for(10000);
  // The driver takes a final result for its command only after the command's echo; an "OK" without
  // it could be a late answer to something sent before.
  echo = false;
  log_.str("");
  run_for(21000);
  // "AT+CSQ" gets its "OK" without the echo first: it times out.
  EXPECT_EQ(log_count("failed commands while pending response, count 1"), 1u);
}

// The cycles after the first, each from its "AT+CSQ" (the SMS listing's
// place, "AT", marked as it comes).
std::vector<std::vector<std::string>> cycles_of(std::vector<std::string> const& lines) {
  // The out.empty() test gives lines that come before the first "AT+CSQ" a group of their own, so
  // that out.back() is valid.
  std::vector<std::vector<std::string>> out;
  for (auto const& l : lines) {
    if (l == "AT+CSQ" || out.empty()) out.emplace_back();
    out.back().push_back(l);
  }
  return out;
}

TEST_F(Driver, CycleCounterRereadsItemsEvery8thAnd12thAndListsEvery4th) {
  start();
  run_for(10000);
  size_t from = commands.size();
  // Cycles 2 to 13 (the first was cycle 1).
  run_for(12 * 15200);
  auto c = cycles_of(lines_since(from));
  ASSERT_GE(c.size(), 12u);
  std::vector<std::string> settled = {"AT+CSQ", "AT+CREG?;+CGREG?", "AT+CPIN?"};
  auto has = [](std::vector<std::string> const& cycle, char const* line) {
    return std::find(cycle.begin(), cycle.end(), line) != cycle.end();
  };
  // Cycle counter n ends cycle n; the listing begins the cycle after a
  // multiple of 4, and so do the items cleared at 8 and 12.
  for (size_t i = 0; i < 12; ++i) {
    // Worked through: i = 3 gives counter 4, so cycle 5 begins with a listing. i = 7 gives 8, and
    // cycle 9 asks for the operator again. i = 11 gives 12, and cycle 13 lists and asks for the
    // clock and the bands.
    int counter = static_cast<int>(i) + 1;  // the count when cycle i began
    std::vector<std::string> const& cycle = c[i];
    bool listing = counter % 4 == 0, operator_again = counter % 8 == 0, config_again = counter % 12 == 0;
    EXPECT_EQ(has(cycle, "AT+COPS?"), operator_again) << "cycle " << i + 2;
    EXPECT_EQ(has(cycle, "AT+CCLK?"), config_again) << "cycle " << i + 2;
    EXPECT_EQ(has(cycle, "AT_OPBM?"), config_again) << "cycle " << i + 2;
    if (!listing && !operator_again && !config_again) {
      // The listing's two "AT" close the cycle before one that lists.
      std::vector<std::string> body(cycle.begin(), cycle.end());
      // cycles_of() cuts at "AT+CSQ", but a listing runs before that command, so its lines end up
      // at the tail of the previous group and have to be taken off before the comparison.
      while (!body.empty() && (body.back() == "AT" || body.back().find("+CMGL=4") != std::string::npos))
        body.pop_back();
      EXPECT_EQ(body, settled) << "cycle " << i + 2;
    }
  }
}

TEST_F(Driver, AcceleratedPollingIdles2sFor20s) {
  start();
  run_for(10000);
  driver_->set_accelerated_polling(true);
  size_t from = commands.size();
  // The switch comes at 10 s, so the short gaps end near 30 s and the next cycle starts about 15 s
  // later, near 45 s. The run goes on to 50 s to include it.
  run_for(40000);
  std::vector<long long> starts;
  for (size_t i = from; i < commands.size(); ++i)
    if (commands[i].line == "AT+CSQ") starts.push_back(commands[i].at);
  ASSERT_GE(starts.size(), 4u);
  // The idle wait before the first cycle began at 15 s; then 2 s gaps until
  // 20 s have passed since the switch, then 15 s again.
  EXPECT_LT(starts[2] - starts[1], 2500);
  EXPECT_GE(starts.back() - starts[starts.size() - 2], 15000);
}

TEST_F(Driver, UpdateConfigRedoesTheConfigurationAndTheBands) {
  start();
  run_for(10000);
  size_t from = commands.size();
  // Like a new message, the change ends the idle wait at once, which is why 100 ms are enough. The
  // configuration line and the band query are repeated, while the clock query, which also belongs
  // to the first cycle, is not.
  driver_->update_config();
  run_for(100);
  auto got = lines_since(from);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "AT+CREG?;+CGREG?");
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "ATE1&C1;+CREG=2;+CGREG=2;+CRC=1;+CLIP=1;+CNMI=2,1,0,1,0;+COPS=3,0;_OPATEMP=1"),
            got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "AT_OPBM?"), got.end());
  EXPECT_EQ(std::find(got.begin(), got.end(), "AT+CCLK?"), got.end());
}

// One reply to one command and what the manager must hold afterwards. check runs after the whole
// first cycle, so it sees the effect of the other, usual answers too.
struct reader_case {
  char const* what;
  char const* command;
  std::vector<std::string> reply;
  std::function<void(recording_manager&)> check;
};

class Readers : public Driver, public testing::WithParamInterface<reader_case> {};

// The reply is set before start(), so it is already in force the first time the driver asks.
TEST_P(Readers, ReplyIsReadIntoTheRecord) {
  replies[GetParam().command] = GetParam().reply;
  start();
  run_for(10000);
  GetParam().check(manager_);
}

// The clock cases fix how time and zone are passed on: the time is taken as UTC as it stands, and
// the zone counts quarter hours, so "-04" becomes -60 minutes. A missing zone is passed as
// 2147483647, the largest int, to keep it apart from a zone of 0. The year 80 and a line that does
// not parse set no time.
INSTANTIATE_TEST_SUITE_P(
    Replies, Readers,
    testing::Values(
        reader_case{"rssi_unknown", "AT+CSQ", {"+CSQ: 99,99", "OK"},
                    [](recording_manager& m) {
                      EXPECT_EQ(m.record.rssi, 99);
                      EXPECT_EQ(m.record.rssi_dbm, 99);  // as start left it
                    }},
        reader_case{"rssi_above_max", "AT+CSQ", {"+CSQ: 31,99", "OK"},
                    [](recording_manager& m) {
                      // 31 is brought down to 30 before the conversion: -113 + 2 * 30 = -53 dBm.
                      EXPECT_EQ(m.record.rssi, 30);
                      EXPECT_EQ(m.record.rssi_dbm, -53);
                    }},
        reader_case{"operator_gsm", "AT+COPS?", {"+COPS: 0,0,\"Other Net\",0", "OK"},
                    [](recording_manager& m) { EXPECT_EQ(m.record.provider, "Other Net GSM"); }},
        reader_case{"operator_mode_only", "AT+COPS?", {"+COPS: 0", "OK"},
                    [](recording_manager& m) { EXPECT_EQ(m.record.provider, ""); }},
        reader_case{"imei_without_suffix", "AT+CGSN", {"351234567890123", "OK"},
                    [](recording_manager& m) {
                      EXPECT_EQ(m.record.imei, "351234567890123");
                      EXPECT_EQ(m.record.imei_suffix, "");
                    }},
        reader_case{"clock_unset_year", "AT+CCLK?", {"+CCLK: \"80/01/01,00:00:10+00\"", "OK"},
                    [](recording_manager& m) {
                      // Looks for any call that starts with "time", since a count of one exact
                      // text would miss a wrongly converted time.
                      for (auto const& c : m.calls) EXPECT_EQ(c.rfind("time", 0), std::string::npos);
                    }},
        reader_case{"clock_without_zone", "AT+CCLK?", {"+CCLK: \"21/03/03,10:20:30\"", "OK"},
                    [](recording_manager& m) { EXPECT_EQ(m.count("time 1614766830 2147483647"), 1); }},
        reader_case{"clock_full_year", "AT+CCLK?", {"+CCLK: \"2021/03/03,10:20:30-04\"", "OK"},
                    [](recording_manager& m) { EXPECT_EQ(m.count("time 1614766830 -60"), 1); }},
        reader_case{"clock_not_matching", "AT+CCLK?", {"+CCLK: garbage", "OK"},
                    [](recording_manager& m) {
                      for (auto const& c : m.calls) EXPECT_EQ(c.rfind("time", 0), std::string::npos);
                    }},
        reader_case{"puk", "AT+CPIN?", {"+CPIN: SIM PUK", "OK"},
                    [](recording_manager& m) { EXPECT_EQ(m.record.sim_state, 4); }},
        reader_case{"puk2", "AT+CPIN?", {"+CPIN: SIM PUK2", "OK"},
                    [](recording_manager& m) { EXPECT_EQ(m.record.sim_state, 6); }},
        reader_case{"pin2", "AT+CPIN?", {"+CPIN: SIM PIN2", "OK"},
                    [](recording_manager& m) { EXPECT_EQ(m.record.sim_state, 5); }},
        reader_case{"pin_without_configured_pin", "AT+CPIN?", {"+CPIN: SIM PIN", "OK"},
                    [](recording_manager& m) { EXPECT_EQ(m.record.sim_state, 2); }},
        // Two fields: a reply (mode, status); one field: a report.
        reader_case{"creg_reply_two_fields", "AT+CREG?;+CGREG?", {"+CREG: 2,5", "+CGREG: 1", "OK"},
                    [](recording_manager& m) {
                      // In "2,5" the status is the second field, 5, which is roaming. "+CGREG: 1"
                      // has a single field, which is then the status itself.
                      EXPECT_EQ(m.record.registration.circuit_status, zt::qnv::wls_3g::registered_roaming);
                      EXPECT_EQ(m.record.registration.packet_status, zt::qnv::wls_3g::registered_home);
                    }},
        reader_case{"creg_status_out_of_range", "AT+CREG?;+CGREG?", {"+CREG: 2,9", "+CGREG: x", "OK"},
                    [](recording_manager& m) {
                      // A status the driver cannot use leaves the registration at the value it
                      // started from.
                      EXPECT_EQ(m.record.registration.circuit_status, zt::qnv::wls_3g::not_registered);
                      EXPECT_EQ(m.record.registration.packet_status, zt::qnv::wls_3g::not_registered);
                    }}),
    [](auto const& info) { return std::string(info.param.what); });

TEST_F(Driver, MalformedRegistrationLinesAreLoggedAsReplyOrReport) {
  replies["AT+CREG?;+CGREG?"] = {"+CREG: 2,9", "+CGREG: x", "OK"};
  start();
  run_for(10000);
  EXPECT_EQ(log_count("AT WLS-3G: problem parsing CREG:\n"), 1u);
  EXPECT_EQ(log_count("AT WLS-3G: problem parsing CGREG: notification\n"), 1u);
}

TEST_F(Driver, OverlongModuleLineIsDroppedWithOneLogLine) {
  start();
  run_for(10000);
  log_.str("");
  // 8 + 600 = 608 characters, over the limit of 512. Though the line starts like a valid report,
  // it is dropped whole, and the following line is read normally, so the reader has found the next
  // line end.
  send("+CREG: 5" + std::string(600, '5'));
  send("+CREG: 5");
  run_for(10);
  EXPECT_EQ(log_count("over 512 characters"), 1u);
  EXPECT_EQ(manager_.record.registration.circuit_status, zt::qnv::wls_3g::registered_roaming);
}

TEST_F(Driver, PortBlockedAtTheStartOfAPollIsReleasedAndReopenedWhenFree) {
  start();
  run_for(10000);
  manager_.blocked = true;
  // The driver is idle when the block is set and notices it as the next poll is due, at about 15
  // s, which this run passes. From then on it writes nothing while the block lasts.
  run_for(20000);
  EXPECT_EQ(driver_->port_state(), 6);
  size_t before = commands.size();
  run_for(10000);
  EXPECT_EQ(commands.size(), before);
  manager_.blocked = false;
  // The driver must have looked at the block again within these 3.1 s. The first command
  // afterwards is "AT": a reopened port goes through the opening script before it polls.
  run_for(3100);
  EXPECT_NE(log().find("AT WLS-3G: reconnecting to /dev/ttyUSB0"), std::string::npos);
  EXPECT_GT(commands.size(), before);
  EXPECT_EQ(commands[before].line, "AT");
}

TEST_F(Driver, PollingBlockReleasesTheIdlePort) {
  start();
  run_for(10000);
  EXPECT_TRUE(driver_->polling_block());
  EXPECT_EQ(driver_->port_state(), 6);
  // Asking again when the port is already released is allowed and gives the same answer.
  EXPECT_TRUE(driver_->polling_block());
}

TEST_F(Driver, ResponseToStringCoversEveryValue) {
  using namespace zt::qnv::wls_3g;
  EXPECT_STREQ(ATCommandResponseToString(bad_parameter), "bad parameter");
  EXPECT_STREQ(ATCommandResponseToString(not_ready), "not ready");
  EXPECT_STREQ(ATCommandResponseToString(ATCommandResponse::timeout), "timeout");
  EXPECT_STREQ(ATCommandResponseToString(error), "error");
  EXPECT_STREQ(ATCommandResponseToString(ok), "ok");
  // 7 is no value of the enumeration, yet the function must return a printable text for it.
  EXPECT_STREQ(ATCommandResponseToString(static_cast<ATCommandResponse>(7)), "UNKNOWN ENUM VALUE");
}

// --- SMS work

// Deliver PDUs from +61412345678: "Hi" and "Query status".
std::string const pdu_hi = "00040B911614325476F8000012303001020380" "02C834";
std::string const pdu_query = "00040B911614325476F8000012303001020380" "0CD17A599E07CDE9617A7D0E";

// Adds what the SMS tests need on top of Driver: a directory where the driver can keep its known
// list, and helpers to replace the driver and to wait for a condition. The module's stores and the
// manager's records outlive a rebuilt driver.
class SmsDriver : public Driver {
 protected:
  void SetUp() override {
    Driver::SetUp();
    std::filesystem::create_directories(root_("/etc/config"));
  }
  // A driver built afresh, as after a restart of the daemon.
  void rebuild() {
    // The old driver is destroyed before the new one is built, so the two never share the loop or
    // the port.
    driver_.reset();
    driver_ = std::make_unique<at_parser>(manager_);
    driver_->initialise(*loop_);
    driver_->set_module_type(5, "WLS-3G");
  }
  size_t sent(std::string const& line) const {
    size_t n = 0;
    for (auto const& c : commands) n += c.line == line;
    return n;
  }
  std::string known_list() const { return root_.read("/etc/config/known_sms_list"); }
  // Runs in 1 s steps until done holds, at most max_ms of simulated time.
  template <typename F>
  bool run_until(F done, long long max_ms) {
    // The condition is tested before each step, so one that already holds costs no time. The clock
    // may run up to 1 s past the moment it came true, which makes this unfit for checking exact
    // times.
    for (long long t = 0; t < max_ms; t += 1000) {
      if (done()) return true;
      run_for(1000);
    }
    return done();
  }
};

TEST_F(SmsDriver, InitialListingHandsNewMessagesOnceAndDeletesThem) {
  stores["SM"] = {{1, pdu_hi}, {2, pdu_query}};
  start();
  // The first listing is due when the cycle counter reaches 4, that is, about 4 * 15 = 60 s after
  // the start; 75 s leave room for the deletions.
  run_for(75000);
  EXPECT_EQ(log_count("AT SMS Receive: initial poll complete"), 1u);
  EXPECT_EQ(manager_.count("sms +61412345678 Hi"), 1);
  EXPECT_EQ(manager_.count("sms +61412345678 Query status"), 1);
  EXPECT_GE(sent("AT+CMGF=0;+CPMS=\"SM\";+CMGL=4"), 1u);
  EXPECT_GE(sent("AT+CMGF=0;+CPMS=\"ME\";+CMGL=4"), 1u);
  EXPECT_EQ(sent("AT+CPMS=\"SM\";+CMGD=1"), 1u);
  EXPECT_EQ(sent("AT+CPMS=\"SM\";+CMGD=2"), 1u);
  EXPECT_TRUE(stores["SM"].empty());
  // Long enough for the next listing, due near 120 s. The message about the initial poll must not
  // come a second time.
  run_for(70000);
  EXPECT_EQ(log_count("AT SMS Receive: initial poll complete"), 1u);
  EXPECT_EQ(known_list(), "fileVersion,1\n");
}

TEST_F(SmsDriver, KeptMessagesAreRememberedAcrossARestart) {
  // The manager refuses the deletion, so the messages stay in the module and the driver has to
  // remember that they were handed on.
  manager_.keep_new = true;
  stores["SM"] = {{1, pdu_hi}};
  stores["ME"] = {{4, pdu_query}};
  start();
  run_for(95000);
  // The fields after "SMS" are the store (1 for SM, 2 for ME), the index and whether the message
  // has been read. The file is readable and writable by its owner alone.
  EXPECT_EQ(known_list(), "fileVersion,1\nSMS,1,1,0\nSMS,2,4,0\n");
  EXPECT_EQ(std::filesystem::status(root_("/etc/config/known_sms_list")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The cache serves the shell: the SIM's message, not module memory's.
  std::unique_ptr<zt::qnv::SMS::RxSMSMap> map(driver_->sms_receive().GetRxSmsMap(zt::qnv::SMS::SMS_MEMORY_SM));
  ASSERT_TRUE(map);
  ASSERT_EQ(map->messages().size(), 1u);
  EXPECT_EQ(map->messages().begin()->second->GetText(), "Hi");
  map.reset();

  // After a restart both are known: not handed on again, deleted at the
  // next listing; the one that left the store meanwhile is collected.
  manager_.keep_new = false;
  // The two messages now take different ways out of the list: the one in SM is listed again,
  // recognised and deleted, while the one in ME no longer appears in a listing and is collected as
  // stale.
  stores["ME"].clear();
  driver_->stop();
  rebuild();
  log_.str("");
  start();
  EXPECT_TRUE(run_until([&] { return known_list() == "fileVersion,1\n"; }, 200000)) << known_list();
  // manager_ and its calls are kept over the rebuild, so 1 is the total of both drivers: the
  // second has not handed the message on again.
  EXPECT_EQ(manager_.count("sms +61412345678 Hi"), 1);
  EXPECT_EQ(log_count("AT SMS Receive: garbage collecting cached SMS ME 4"), 1u);
  EXPECT_EQ(sent("AT+CPMS=\"SM\";+CMGD=1"), 1u);
  EXPECT_EQ(known_list(), "fileVersion,1\n");
}

TEST_F(SmsDriver, ForwardingToSerialKeepsKnownMessages) {
  manager_.keep_new = true;
  manager_.keep_known = true;
  stores["SM"] = {{3, pdu_hi}};
  start();
  // Two listings are needed: in the first the message is new and is handed on, and only in the
  // second is it a known one, for which sms_keep_known() decides about the deletion.
  EXPECT_TRUE(run_until([&] { return sent("AT+CMGF=0;+CPMS=\"SM\";+CMGL=4") >= 2; }, 300000));
  EXPECT_EQ(manager_.count("sms +61412345678 Hi"), 1);
  EXPECT_EQ(sent("AT+CPMS=\"SM\";+CMGD=3"), 0u);
}

TEST_F(SmsDriver, IndicationStartsAListingAndAStaleOneIsDropped) {
  start();
  run_for(10000);
  stores["ME"] = {{5, pdu_hi}};
  send("+CMTI: \"ME\",5");
  // Without the indication the first listing would be about 60 s away, so a message handed on
  // within 2 s was listed because of it.
  run_for(2000);
  EXPECT_EQ(manager_.count("sms +61412345678 Hi"), 1);
  EXPECT_EQ(sent("AT+CPMS=\"ME\";+CMGD=5"), 1u);
  // An indication whose message is gone: two listings, then it is dropped
  // and the cycle polls again.
  send("+CMTI: \"SM\",9");
  run_for(2000);
  EXPECT_FALSE(driver_->sms_receive().NotificationsWaiting());
  size_t polls = sent("AT+CSQ");
  // A waiting indication that was not dropped would keep starting listings. Two more signal
  // queries show that ordinary cycles go on.
  EXPECT_TRUE(run_until([&] { return sent("AT+CSQ") >= polls + 2; }, 60000));
  EXPECT_FALSE(driver_->sms_receive().NotificationsWaiting());
}

TEST_F(SmsDriver, SendsAQueuedMessageInPduMode) {
  zt::qnv::WlsCommon::SMS::TxMessage m;
  m.add_destination("+123");
  m.text = "Hi";
  manager_.outgoing.push_back(m);
  start();
  run_for(20000);
  // The body is 12 octets, and "AT+CMGS" announces 11 because the leading "00", the service centre
  // field, is not counted. The text mode is switched off and the service centre is read before the
  // message is announced.
  std::vector<std::string> expected = {"AT+CMGF=0", "AT+CSCA?", "AT+CMGS=11", "body 000100039121F3000002C834"};
  std::vector<std::string> got;
  for (auto const& c : commands)
    if (c.line == expected[0] || c.line == expected[1] || c.line.rfind("AT+CMGS", 0) == 0 || c.line.rfind("body", 0) == 0)
      got.push_back(c.line);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(log_count("AT WLS-3G: SMS sent to +123."), 1u);
  // 7 is the reference from the module double's usual "+CMGS: 7". It is the key under which the
  // later status report finds the sender; the message carried no reference of its own, so -1 is
  // stored.
  ASSERT_EQ(driver_->pending_reports().count(7), 1u);
  EXPECT_EQ(driver_->pending_reports()[7].reference, -1);
}

TEST_F(SmsDriver, RejectedMessageIsTriedThreeTimesThenDropped) {
  zt::qnv::WlsCommon::SMS::TxMessage m;
  m.add_destination("+123");
  m.text = "Hi";
  manager_.outgoing.push_back(m);
  // With debugging off, a failure that will be retried is not logged, so the word "failed" appears
  // once, in the line for the dropped message.
  manager_.debug_on = false;
  body_replies = {{"+CMS ERROR: 500"}, {"+CMS ERROR: 500"}, {"+CMS ERROR: 500"}};
  start();
  run_for(150000);
  ASSERT_EQ(bodies.size(), 3u);
  std::vector<long long> at;
  for (auto const& c : commands)
    if (c.line.rfind("body", 0) == 0) at.push_back(c.at);
  // The message is not sent again straight after an error: more than 20 s lie between two
  // attempts. The third failure makes the count 3, which is over the limit of 2, and clears it.
  EXPECT_GT(at[1] - at[0], 20000);
  EXPECT_GT(at[2] - at[1], 20000);
  EXPECT_EQ(log_count("AT WLS-3G: SMS sent to +123 failed and is being dropped (+CMS ERROR: 500)."), 1u);
  EXPECT_EQ(log_count("failed"), 1u);
}

TEST_F(SmsDriver, ClearingOneStoreKeepsTheOther) {
  manager_.keep_new = true;
  // The same index in both stores on purpose: a cache that looked at the index alone would clear
  // or return the wrong message.
  stores["SM"] = {{1, pdu_hi}};
  stores["ME"] = {{1, pdu_query}};
  start();
  run_for(75000);
  zt::qnv::wls_3g::SmsReceive& rx = driver_->sms_receive();
  rx.ClearAllRxSms(zt::qnv::SMS::SMS_MEMORY_SM);
  EXPECT_EQ(rx.GetRxSmsMessage(zt::qnv::SMS::SMS_MEMORY_SM, 1), nullptr);
  zt::qnv::SMS::RxSMS* me = rx.GetRxSmsMessage(zt::qnv::SMS::SMS_MEMORY_ME, 1);
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->GetText(), "Query status");
  // The lookup hands out a reference that the caller has to give back.
  me->DecrementReferenceCount();
}

// The two UCS2 parts of "Query status" (reference 0x7A) as python3-gammu's
// EncodePDU writes them.
std::string const ucs2_query_1 = "0181400B911614325476F8000812303001020300120500037A0201005100750065007200790020";
std::string const ucs2_query_2 = "0181400B911614325476F8000812303001020300120500037A0202007300740061007400750073";

TEST_F(SmsDriver, TheTwoPartsOfAMessageAreHandedOnAsOneAndDeletedTogether) {
  // The second part listed first: the order of the store is not the message's.
  stores["SM"] = {{1, ucs2_query_2}, {2, ucs2_query_1}};
  start();
  run_for(75000);
  // The text is in the order of the parts' own numbers, although slot 1 holds the second part.
  EXPECT_EQ(manager_.count("sms +61412345678 Query status"), 1);
  // Neither part on its own.
  EXPECT_EQ(std::count_if(manager_.calls.begin(), manager_.calls.end(), [](auto const& c) { return c.rfind("sms ", 0) == 0; }),
            1);
  EXPECT_EQ(sent("AT+CPMS=\"SM\";+CMGD=1"), 1u);
  EXPECT_EQ(sent("AT+CPMS=\"SM\";+CMGD=2"), 1u);
  EXPECT_TRUE(stores["SM"].empty());
}

TEST_F(SmsDriver, AKeptMessageShowsWholeAndItsDeletionTakesEveryPart) {
  manager_.keep_new = true;
  stores["SM"] = {{3, ucs2_query_1}, {4, ucs2_query_2}};
  start();
  run_for(75000);
  EXPECT_EQ(manager_.count("sms +61412345678 Query status"), 1);
  zt::qnv::wls_3g::SmsReceive& rx = driver_->sms_receive();
  {
    std::unique_ptr<zt::qnv::SMS::RxSMSMap> map(rx.GetRxSmsMap(zt::qnv::SMS::SMS_MEMORY_SM));
    ASSERT_TRUE(map);
    ASSERT_EQ(map->messages().size(), 1u);
    // The joined message is shown under the index of its first part, 3. Index 4 is therefore not a
    // message of its own, as the lookup after this block shows.
    EXPECT_EQ(map->messages().begin()->first, 3u);
    EXPECT_EQ(map->messages().begin()->second->GetText(), "Query status");
  }
  EXPECT_EQ(rx.GetRxSmsMessage(zt::qnv::SMS::SMS_MEMORY_SM, 4), nullptr);
  // Both parts stay known, across a restart too.
  EXPECT_TRUE(run_until([&] { return known_list() == "fileVersion,1\nSMS,1,3,0\nSMS,1,4,0\n"; }, 30000))
      << known_list();
  // A reader deleted the message at its index: the other part goes as well.
  stores["SM"].erase(3);
  // Plays a reader that has already emptied slot 3 in the module and now tells the driver. The
  // driver deletes the remaining part in slot 4 itself and does not repeat the deletion of slot 3.
  rx.ClearRxSms(zt::qnv::SMS::SMS_MEMORY_SM, 3);
  EXPECT_TRUE(run_until([&] { return sent("AT+CPMS=\"SM\";+CMGD=4") == 1; }, 120000));
  EXPECT_EQ(sent("AT+CPMS=\"SM\";+CMGD=3"), 0u);
  EXPECT_TRUE(stores["SM"].empty());
}

TEST_F(SmsDriver, APartWaitsForTheRestAcrossARestartThenAloneAfterTenMinutes) {
  stores["SM"] = {{1, ucs2_query_1}};
  start();
  run_for(75000);
  EXPECT_EQ(log_count("AT SMS Receive: initial poll complete"), 1u);
  EXPECT_EQ(manager_.count("sms +61412345678 Query "), 0);
  // A held part is neither handed on nor deleted: its slot in the module is the copy that survives
  // a restart.
  EXPECT_EQ(sent("AT+CPMS=\"SM\";+CMGD=1"), 0u);
  // Not handled yet: not in the known list, so a restart reads it anew.
  EXPECT_TRUE(run_until([&] { return known_list() == "fileVersion,1\n"; }, 30000)) << known_list();
  driver_->stop();
  rebuild();
  start();
  run_for(75000);
  EXPECT_EQ(manager_.count("sms +61412345678 Query "), 0);
  // The new driver read the first part again from the store; with the second one there, the
  // message is handed on whole and both slots are emptied.
  stores["SM"][2] = ucs2_query_2;
  send("+CMTI: \"SM\",2");
  EXPECT_TRUE(run_until([&] { return manager_.count("sms +61412345678 Query status") == 1; }, 5000));
  EXPECT_TRUE(run_until([&] { return stores["SM"].empty(); }, 60000));

  // A part whose other never comes is handled as it is once held 600 s.
  stores["SM"][1] = ucs2_query_2;
  send("+CMTI: \"SM\",1");
  run_for(5000);
  EXPECT_EQ(manager_.count("sms +61412345678 status"), 0);
  // The limit of 700 s lies beyond the 600 s a part is held. After that it goes on with its own
  // text, "status", and is deleted like any other message.
  EXPECT_TRUE(run_until([&] { return manager_.count("sms +61412345678 status") == 1; }, 700000));
  EXPECT_TRUE(run_until([&] { return stores["SM"].empty(); }, 60000));
  // Checked again after the deletion, so that later listings are shown not to have handed the part
  // on twice.
  EXPECT_EQ(manager_.count("sms +61412345678 status"), 1);
}

TEST(KnownSmsList, ReadsGoodLinesAndRefusesOthers) {
  std::map<unsigned, zt::qnv::SMS::RxSMS*> known;
  zt::qnv::wls_3g::SmsReceive::ParseKnownList(
      "fileVersion,1\nSMS,1,3,1\nSMS,2,4,0\nSMS,1,3,0\nSMS,3,1,0\nSMS,1,x,0\nSMS,1,1000,0\nSMS,1,5\nSMS,2,7,1\n", known);
  // The keys are the index for SM and 1000 + index for ME, which leaves 3, 1004 and 1007. The
  // second line for SM 3 does not replace the first, so its read mark stays. Store 3, the index
  // "x", the index 1000, which would fall among the ME keys, and the line without a read field are
  // refused.
  ASSERT_EQ(known.size(), 3u);
  EXPECT_TRUE(known[3]->HasBeenRead());
  EXPECT_EQ(known[1004]->GetMemory(), zt::qnv::SMS::SMS_MEMORY_ME);
  EXPECT_EQ(known[1007]->GetIndex(), 7u);
  // The parser leaves one reference per entry to the caller.
  for (auto& [k, m] : known) m->DecrementReferenceCount();
}

}  // namespace
