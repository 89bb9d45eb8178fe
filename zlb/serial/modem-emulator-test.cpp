// The modem emulator, bytes in and bytes out on a mock stub and a simulated
// clock: the command table and its errors, line assembly, calls in both
// directions with the escape and the guard time, rings, the control lines,
// the stored profile, unsolicited lines and the initial AT string.
#include <gtest/gtest.h>

#include <thread>

#include "zlb/serial/modem-emulator.h"
#include "zlb/serial/testing/modem-line.h"

namespace zs = zlb::serial;
namespace zm = zlb::serial::modem;
using zlb::serial::testing::modem_line;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

std::string const OK = "\r\nOK\r\n";
std::string const ERROR = "\r\nERROR\r\n";
std::string const CONNECT = "\r\nCONNECT\r\n";
std::string const NO_CARRIER = "\r\nNO CARRIER\r\n";
std::string const RING = "\r\nRING\r\n";

// A started emulator with the start's messages taken.
struct started : modem_line {
  started() {
    em.start();
    take();
    sent.clear();
  }
  // Types a line and gives what came back without the echo.
  std::string command(std::string const& text) {
    type(text + "\r");
    std::string out = take();
    std::string echo = text + "\r";
    if (out.compare(0, echo.size(), echo) == 0) out.erase(0, echo.size());
    return out;
  }
  bool sent_code(int code, std::string* text = nullptr) {
    for (auto const& s : sent)
      if (s.code == code) {
        if (text) *text = s.text;
        return true;
      }
    return false;
  }
  // Dialled and connected.
  void connect() {
    command("ATD1");
    network(zs::msg_session_start);
    take();
    sent.clear();
  }
  // The device stays silent for n ticks.
  void silence(int n) { tick(n); }
};

}  // namespace

TEST(ModemEmulator, AnswersTheCommandTable) {
  struct row {
    char const* typed;
    std::string answer;  // after the echo
  } const rows[] = {
      {"AT", OK},
      {"at&w", OK},  // lower case is upper-cased for execution
      {"ATE0 V0", "0\r"},
      {"AT S0 = 3;S0?", "\r\n003\r\n" + OK},
      {"ATS13?", "\r\n002\r\n" + OK},
      {"ATS14?", ERROR},
      {"ATS7=", ERROR},
      {"ATS99999=1", ERROR},
      {"ATS123456=1", ERROR},  // five digits of register, then a stray 6
      {"ATS7=30S7?", "\r\n030\r\n" + OK},
      {"ATS3", OK},  // nothing follows: no effect
      {"ATX4L2M1", OK},
      {"ATB", ERROR},
      {"ATC1", ERROR},
      {"AT+XYZ", ERROR},
      {"ATE2", ERROR},
      {"ATQ1", ""},
      {"ATQ1E9", ""},  // quiet hides ERROR too
      {"ATI", "\r\nSerial Modem\r\n" + OK},
      {"ATI0", "\r\nSerial Modem\r\n" + OK},
      {"ATI12", "\r\nSerial Modem\r\n" + ERROR},  // I takes one digit
      {"AT&K3&Q", OK},
      {"AT&", ERROR},
      {"AT&1", ERROR},
      {"AT&D3", ERROR},
      {"AT&C2", ERROR},
      {"AT&S2", ERROR},
      {"ATE0;;V1", OK},
      {"ATO", NO_CARRIER},
      {"ATA", NO_CARRIER},
      {"ATB;I", ERROR},  // nothing after an error runs
      {"XT", ""},
      {"ATV0E3", "4\r"},
  };
  for (auto const& r : rows) {
    started m;
    EXPECT_EQ(m.command(r.typed), r.answer) << r.typed;
  }
}

TEST(ModemEmulator, EchoesAsTypedAndCompactsOnlyOutsideQuotes) {
  started m;
  m.type("at&w\r");
  EXPECT_EQ(m.take(), "at&w\r" + OK);
  // A line that is not AT is echoed and ignored.
  m.type("hello\r");
  EXPECT_EQ(m.take(), "hello\r");
  m.type("ATE0\r");
  EXPECT_EQ(m.take(), "ATE0\r" + OK);
  m.type("ATE1\r");
  EXPECT_EQ(m.take(), OK);
  // Quoted text keeps its blanks; the handler sees the line compacted and
  // upper-cased.
  std::string seen;
  struct grab {
    std::string* out;
    int run(zm::command_context& c) {
      *out = std::string(c.text, static_cast<std::size_t>(c.length));
      return c.length;
    }
  } g{&seen};
  zm::command_handler h;
  h = zlb::callbacks::make(&h, g, &grab::run);
  m.em.register_custom_command("+T", &h);
  m.command("AT+T = \" a  b \" , x ?  ");
  EXPECT_EQ(seen, "+T=\" A  B \" , X?");
  m.command("AT+T= ?");
  EXPECT_EQ(seen, "+T= ?");
}

TEST(ModemEmulator, AssemblesLines) {
  started m;
  EXPECT_EQ(m.command("ATI"), "\r\nSerial Modem\r\n" + OK);
  // An abandoned line does not replace the last one: A/ repeats ATI.
  m.type("AB");
  m.type("A/");
  EXPECT_EQ(m.take(), "ABA/\r\nSerial Modem\r\n" + OK);
  // Backspace removes the last character typed.
  m.type("ATQ1X\b\b0\r");
  EXPECT_EQ(m.take(), "ATQ1X\b\b0\r" + OK);
  // Bytes before the "A" are ignored; "AA" restarts the line.
  m.type("zzAATI\r");
  EXPECT_EQ(m.take(), "zzAATI\r\r\nSerial Modem\r\n" + OK);
  // 511 characters still run; the 512th discards the line unanswered.
  std::string longest = "AT" + std::string(505, ' ') + "S0=4";
  EXPECT_EQ(longest.size(), 511u);
  EXPECT_EQ(m.command(longest), OK);
  EXPECT_EQ(m.command("ATS0?"), "\r\n004\r\n" + OK);
  EXPECT_EQ(m.command(longest + " "), "");
  // Two lines in one read, and a line split across reads.
  m.type("ATS0=1\rATS0?\r");
  EXPECT_EQ(m.take(), "ATS0=1\r" + OK + "ATS0?\r\r\n001\r\n" + OK);
  m.type("AT");
  m.type("I\r");
  EXPECT_EQ(m.take(), "ATI\r\r\nSerial Modem\r\n" + OK);
}

TEST(ModemEmulator, DialsConnectsEscapesAndHangsUp) {
  started m;
  m.type("ATD 127.0.0.1:6001 \r");
  std::string number;
  ASSERT_TRUE(m.sent_code(zs::msg_dial, &number));
  EXPECT_EQ(number, "127.0.0.1:6001");
  EXPECT_EQ(m.em.get_data().line_state, zm::line_dialling);
  // The line feed after the carriage return does not give the call up.
  m.type("\n");
  EXPECT_EQ(m.em.get_data().line_state, zm::line_dialling);
  m.from_net("early ");
  m.network(zs::msg_session_start);
  EXPECT_EQ(m.take(), "ATD 127.0.0.1:6001 \r" + CONNECT + "early ");
  int raised = 0, dropped = 0;
  ASSERT_TRUE(m.last_lines(raised, dropped));
  EXPECT_TRUE(raised & zs::line_dcd_out);  // &C1: DCD with the carrier

  // Online: data both ways, nothing parsed.
  m.type("ATH\r");
  m.from_net("hello");
  EXPECT_EQ(m.net, "ATH\r");
  EXPECT_EQ(m.take(), "hello");

  // "+++" framed by the guard time escapes; the call stays up.
  m.net.clear();
  m.silence(12);
  m.type("+++");
  m.silence(12);
  EXPECT_EQ(m.take(), OK);
  EXPECT_EQ(m.net, "+++");
  EXPECT_EQ(m.em.get_data().modem_state, zm::modem_command);
  EXPECT_EQ(m.em.get_data().line_state, zm::line_connected);
  m.from_net("lost");
  EXPECT_EQ(m.take(), "");
  EXPECT_EQ(m.command("ATO"), CONNECT);
  m.from_net("back");
  EXPECT_EQ(m.take(), "back");

  m.silence(12);
  m.type("+++");
  m.silence(12);
  m.take();
  m.sent.clear();
  EXPECT_EQ(m.command("ATH"), OK);
  EXPECT_TRUE(m.sent_code(zs::msg_hang_up));
  EXPECT_TRUE(m.sent_code(zs::msg_line_backoff));  // leaving the call lifts back-off
  EXPECT_EQ(m.em.get_data().line_state, zm::line_idle);
  ASSERT_TRUE(m.last_lines(raised, dropped));
  EXPECT_TRUE(dropped & zs::line_dcd_out);
}

TEST(ModemEmulator, EscapeNeedsTheGuardTimeBothSides) {
  struct row {
    int before, after;  // ticks of silence
    char const* typed;
    bool escapes;
  } const rows[] = {
      {12, 12, "+++", true},  {12, 12, "++++", true}, {5, 12, "+++", false},
      {12, 5, "+++", false},  {12, 12, "++", false},  {12, 12, "++x", false},
  };
  for (auto const& r : rows) {
    started m;
    m.connect();
    m.silence(12);
    m.type("data");
    m.silence(r.before);
    m.type(r.typed);
    m.silence(r.after);
    if (!r.escapes) m.type("more");  // data after it cancels a late escape
    m.silence(12);
    EXPECT_EQ(m.em.get_data().modem_state == zm::modem_command, r.escapes) << r.before << r.typed << r.after;
    EXPECT_EQ(m.net, std::string("data") + r.typed + (r.escapes ? "" : "more"));
  }
}

TEST(ModemEmulator, CallsThatFail) {
  {
    // Any byte but S4 while dialling gives the call up.
    started m;
    m.command("ATD5");
    m.sent.clear();
    m.type("\nx");
    EXPECT_EQ(m.take(), NO_CARRIER);
    EXPECT_TRUE(m.sent_code(zs::msg_hang_up));
    EXPECT_EQ(m.em.get_data().line_state, zm::line_idle);
    EXPECT_TRUE(m.net.empty());
  }
  for (bool verbose : {true, false}) {
    // A failure code from the network side.
    started m;
    if (!verbose) m.command("ATV0");
    m.command("ATD5");
    m.network(zs::msg_call_failed, zm::result_busy);
    EXPECT_EQ(m.take(), verbose ? "\r\nBUSY\r\n" : "7\r");
    m.command("ATD5");
    m.network(zs::msg_call_failed, 42);
    EXPECT_EQ(m.take(), verbose ? NO_CARRIER : "3\r");
  }
  {
    // S7 + 1 seconds for the connection to come.
    started m;
    m.command("ATS7=2D5");
    m.sent.clear();
    m.seconds(3);
    EXPECT_EQ(m.take(), "");
    m.seconds(1);
    EXPECT_EQ(m.take(), NO_CARRIER);
    EXPECT_TRUE(m.sent_code(zs::msg_hang_up));
  }
  {
    // The far side leaves; dialling while a call is up is an error.
    started m;
    m.connect();
    m.silence(12);
    m.type("+++");
    m.silence(12);
    EXPECT_EQ(m.take(), OK);
    EXPECT_EQ(m.command("ATD7"), ERROR);
    m.network(zs::msg_session_end);
    EXPECT_EQ(m.take(), NO_CARRIER);
    EXPECT_EQ(m.em.get_data().line_state, zm::line_idle);
  }
}

TEST(ModemEmulator, RingsAndAnswers) {
  {
    // S0=0: eleven RINGs 3 s apart, RI about a second after each, then the
    // call is refused.
    started m;
    m.command("ATS0=0");
    EXPECT_EQ(m.network(zs::msg_ring), 1);
    EXPECT_EQ(m.network(zs::msg_ring), 0);  // already ringing
    int rings = 0, ri_on = 0, ri_off = 0;
    for (int t = 0; t < 400 && m.em.get_data().line_state == zm::line_ringing; ++t) {
      m.sent.clear();
      m.tick();
      std::string out = m.take();
      if (out == RING) ++rings;
      int raised = 0, dropped = 0;
      if (m.last_lines(raised, dropped)) {
        ri_on += (raised & zs::line_ri_out) != 0;
        ri_off += (dropped & zs::line_ri_out) != 0;
      }
      if (m.sent_code(zs::msg_hang_up)) {
        EXPECT_GE(t, 10 * 3 * 11);
        break;
      }
    }
    EXPECT_EQ(rings, 11);
    EXPECT_EQ(ri_on, 11);
    EXPECT_GE(ri_off, 11);
    EXPECT_EQ(m.em.get_data().line_state, zm::line_idle);
  }
  {
    // S0=2: answered after the third ring period without a third RING.
    started m;
    m.command("ATS0=2");
    m.network(zs::msg_ring);
    m.seconds(9);
    EXPECT_EQ(m.take(), RING + RING);
    EXPECT_TRUE(m.sent_code(zs::msg_answer));
    EXPECT_EQ(m.em.get_data().line_state, zm::line_answering);
    EXPECT_EQ(m.em.get_data().S[zm::data::S_RINGS], 2);
  }
  {
    // ATA, data held until CONNECT; 205 while ringing ends it quietly.
    started m;
    m.network(zs::msg_ring);
    m.tick();
    m.take();
    m.from_net("before ");
    EXPECT_EQ(m.command("ATA"), "");
    EXPECT_TRUE(m.sent_code(zs::msg_answer));
    m.from_net("answer");
    m.network(zs::msg_session_start);
    EXPECT_EQ(m.take(), CONNECT + "before answer");
    started n;
    n.network(zs::msg_ring);
    n.tick();
    n.take();
    n.network(zs::msg_session_end);
    EXPECT_EQ(n.take(), "");
    EXPECT_EQ(n.em.get_data().line_state, zm::line_idle);
  }
}

TEST(ModemEmulator, ControlLines) {
  struct row {
    char const* setup;
    bool in_call;
    zm::line_states after_drop;
    zm::modem_states mode_after;
    std::string answer;
  } const rows[] = {
      {"AT&D2", true, zm::line_idle, zm::modem_command, NO_CARRIER},
      {"AT&D1", true, zm::line_connected, zm::modem_command, OK},
      {"AT&D0", true, zm::line_connected, zm::modem_online, ""},
      {"AT&D", true, zm::line_connected, zm::modem_online, ""},
      {"AT&D2", false, zm::line_idle, zm::modem_command, ""},
  };
  for (auto const& r : rows) {
    started m;
    m.command(r.setup);
    if (r.in_call) m.connect();
    m.tick();
    m.sent.clear();
    m.lines &= ~zs::line_dtr;  // the device drops DTR
    m.tick();
    EXPECT_EQ(m.take(), r.answer) << r.setup;
    EXPECT_EQ(m.em.get_data().line_state, r.after_drop) << r.setup;
    EXPECT_EQ(m.em.get_data().modem_state, r.mode_after) << r.setup;
    EXPECT_EQ(m.sent_code(zs::msg_hang_up), r.answer == NO_CARRIER) << r.setup;
  }

  // DCD and DSR by &C and &S, idle and in a call.
  struct level {
    char const* setup;
    bool dcd_idle, dcd_call, dsr_idle, dsr_call;
  } const levels[] = {
      {"AT", false, true, true, true},
      {"AT&C0", true, true, true, true},
      {"AT&S1", false, true, false, true},
      {"AT&C0&S1", true, true, false, true},
  };
  for (auto const& l : levels) {
    started m;
    m.command(l.setup);
    m.tick();
    int raised = 0, dropped = 0;
    ASSERT_TRUE(m.last_lines(raised, dropped)) << l.setup;
    EXPECT_EQ((raised & zs::line_dcd_out) != 0, l.dcd_idle) << l.setup;
    EXPECT_EQ((raised & zs::line_dsr) != 0, l.dsr_idle) << l.setup;
    EXPECT_EQ(raised | dropped, zs::line_dcd_out | zs::line_dsr | zs::line_ri_out);
    m.command("ATD1");
    m.network(zs::msg_session_start);
    ASSERT_TRUE(m.last_lines(raised, dropped)) << l.setup;
    EXPECT_EQ((raised & zs::line_dcd_out) != 0, l.dcd_call) << l.setup;
    EXPECT_EQ((raised & zs::line_dsr) != 0, l.dsr_call) << l.setup;
  }

  // The same lines are not set again; 504 only on a change.
  started m;
  m.tick();
  m.sent.clear();
  m.tick(5);
  EXPECT_FALSE(m.sent_code(zs::msg_line_set_lines));
}

TEST(ModemEmulator, StoresTheProfileWithAtW) {
  int saves = 0;
  struct counter {
    int* n;
    void run() { ++*n; }
  } count{&saves};
  zlb::callbacks::functor_0 save = zlb::callbacks::make(&save, count, &counter::run);

  started m;
  m.em.register_write_callback(&save);
  // Nothing changed: nothing written, no save asked.
  m.em.finalise();
  std::string before = m.em.get_data().settings_record.peek();
  EXPECT_EQ(m.command("AT&W"), OK);
  EXPECT_EQ(saves, 0);
  EXPECT_STREQ(m.em.get_data().settings_record.peek(), before.c_str());

  EXPECT_EQ(m.command("ATE0Q0V0&W"), "0\r");
  EXPECT_EQ(saves, 1);
  EXPECT_STREQ(m.em.get_data().settings_record.peek(), "m=0;r=2;c=1;d=2;v=1");
  EXPECT_EQ(m.command("ATS13=4&W"), "0\r");
  EXPECT_EQ(saves, 2);
  EXPECT_STREQ(m.em.get_data().settings_record.peek(), "m=0;r=4;c=1;d=2;v=1");
  EXPECT_EQ(m.command("AT&W"), "0\r");
  EXPECT_EQ(saves, 2);

  // &C, &D and &S are not stored: ATZ brings c and d back, and S0 = r.
  m.command("ATE1V1&C0&D0S0=9");
  EXPECT_EQ(m.command("ATZ"), "0\r");  // the stored E0 V0 are back
  EXPECT_FALSE(m.em.get_data().echo.current);
  EXPECT_TRUE(m.em.get_data().dcd_mode);
  EXPECT_EQ(m.em.get_data().dtr_mode, 2);
  EXPECT_EQ(m.em.get_data().S[0], 4);

  // ATH1 hangs up and restores the profile, as ATZ.
  m.command("ATE1");
  m.connect();
  m.silence(12);
  m.type("+++");
  m.silence(12);
  m.take();
  m.sent.clear();
  m.type("ATH1\r");
  EXPECT_TRUE(m.sent_code(zs::msg_hang_up));
  EXPECT_FALSE(m.em.get_data().echo.current);

  // Another port given the same record reads the profile back.
  modem_line other;
  other.store.get("ss-modem-em-serial-S1")->set(m.em.get_data().settings_record.peek());
  other.em.update();
  EXPECT_FALSE(other.em.get_data().echo.current);
  EXPECT_FALSE(other.em.get_data().verbose.current);
  EXPECT_EQ(other.em.get_data().r, 4);
  EXPECT_EQ(other.em.get_data().S[0], 4);
}

TEST(ModemEmulator, OtherPartsVariablesJoinAtWAndTheReset) {
  int saves = 0;
  struct counter {
    int* n;
    void run() { ++*n; }
  } count{&saves};
  zlb::callbacks::functor_0 save = zlb::callbacks::make(&save, count, &counter::run);
  zs::PersistentVariable<int> speed(9600);
  started m;
  m.em.finalise();
  m.em.register_write_callback(&save);
  m.em.register_atw_variable(speed);
  CaptureStdout();
  m.em.register_atw_variable(speed);
  EXPECT_EQ(GetCapturedStdout(), "Duplicate AT variable found\n");
  // Changed and saved by AT&W alone: the other part writes its own record.
  speed.current = 19200;
  EXPECT_EQ(m.command("AT&W"), OK);
  EXPECT_EQ(speed.saved, 19200);
  EXPECT_EQ(saves, 1);
  speed.current = 300;
  m.command("ATZ");
  EXPECT_EQ(speed.current, 19200);
  // Once removed, neither AT&W nor a reset touches it.
  m.em.unregister_atw_variable(speed);
  speed.current = 1200;
  m.command("AT&W&F");
  EXPECT_EQ(speed.saved, 19200);
  EXPECT_EQ(speed.current, 1200);
  EXPECT_EQ(saves, 1);
}

TEST(ModemEmulator, BrokenRecordsReadAsFarAsTheyGo) {
  struct row {
    char const* record;
    bool echo, quiet, verbose;
    int r, dtr;
  } const rows[] = {
      {"", true, false, true, 2, 2},
      {"m=2;r=0;c=0;d=1;v=0", false, true, false, 0, 1},
      {"m=;r=x;zz=1", false, false, false, 0, 2},
      {"m=7;r=99999999999", true, true, true, 2147483647, 2},
      {"garbage", true, false, true, 2, 2},
  };
  for (auto const& r : rows) {
    modem_line m;
    m.store.get("ss-modem-em-serial-S1")->set(r.record);
    m.em.update();
    auto const& d = m.em.get_data();
    EXPECT_EQ(d.echo.current, r.echo) << r.record;
    EXPECT_EQ(d.quiet.current, r.quiet) << r.record;
    EXPECT_EQ(d.verbose.current, r.verbose) << r.record;
    EXPECT_EQ(d.S[0], r.r) << r.record;
    EXPECT_EQ(d.dtr_mode, r.dtr) << r.record;
  }
}

// The profile record read and written back: every letter as given, texts
// without digits as 0, numbers past an int held to its largest, unknown
// letters dropped and missing ones at their reset values.
TEST(ModemEmulator, TheProfileRecordIsWrittenBackAsRead) {
  struct row {
    char const* in;
    char const* out;
  } const rows[] = {
      {"m=5;r=4;c=0;d=1;v=0", "m=5;r=4;c=0;d=1;v=0"},
      {"v=1;d=3;c=1;r=0;m=2", "m=2;r=0;c=1;d=3;v=1"},
      {"m=-1;r=-1;c=-1;d=-1;v=-1", "m=0;r=0;c=0;d=0;v=0"},
      {"m=;r=;c=;d=;v=", "m=0;r=0;c=0;d=0;v=0"},
      {"m= 6;r= 3;c= 1;d= 2;v= 1", "m=6;r=3;c=1;d=2;v=1"},
      {"m=4294967303;r=99999999999;c=4294967296", "m=7;r=2147483647;c=2147483647;d=2;v=1"},
      {"q=4;r=6;r=8;zz=1;c=0", "m=5;r=8;c=1;d=2;v=1"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.in);
    modem_line m;
    m.store.get("ss-modem-em-serial-S1")->set(r.in);
    m.em.update();
    m.em.finalise();
    EXPECT_STREQ(m.store.get("ss-modem-em-serial-S1")->peek(), r.out);
  }
}

TEST(ModemEmulator, UnsolicitedLines) {
  started m;
  std::list<std::string> group{"+CMTI: \"SM\",1", "second"};
  for (int i = 0; i < 17; ++i) m.em.inject_unsolicited(group, false);
  m.tick();
  std::string one = "\r\n+CMTI: \"SM\",1\r\nsecond\r\n";
  std::string all;
  for (int i = 0; i < 16; ++i) all += one;
  EXPECT_EQ(m.take(), all);  // the seventeenth was dropped

  // Not while a call is up; with force it waits for idle.
  m.connect();
  m.em.inject_unsolicited(group, false);
  m.em.inject_unsolicited(group, true);
  m.tick();
  EXPECT_EQ(m.take(), "");
  m.network(zs::msg_session_end);
  m.take();
  m.tick();
  EXPECT_EQ(m.take(), one);

  // Echo, quiet and verbose do not apply; a stopped emulator takes none.
  m.command("ATE0Q1V0");
  m.em.inject_unsolicited(group, false);
  m.em.FlushUnsolicited();
  EXPECT_EQ(m.take(), one);
  m.em.stop();
  m.em.inject_unsolicited(group, true);
  m.em.FlushUnsolicited();
  EXPECT_EQ(m.take(), "");
}

TEST(ModemEmulator, InjectsFromAnotherThreadWhileTicking) {
  started m;
  std::atomic<bool> done{false};
  std::thread other([&] {
    std::list<std::string> group{"X"};
    for (int i = 0; i < 200; ++i) m.em.inject_unsolicited(group, false);
    done = true;
  });
  while (!done) m.tick();
  other.join();
  m.tick();
  std::string out = m.take();
  EXPECT_GE(out.size(), 5u);
  EXPECT_EQ(out.size() % 5, 0u);
}

TEST(ModemEmulator, AppliesTheInitialString) {
  struct row {
    char const* initial;
    bool applied;
  } const rows[] = {
      {"ATS0=1E0", true},
      {"at s0=1e0", false},  // only the leading AT may be lower case
      {"ATB", false},
      {"S0=1", false},
      {"ATD", false},  // ended without a final result
  };
  for (auto const& r : rows) {
    modem_line m;
    m.store.get("ss-modem-em-serial-init-S1")->set(r.initial);
    m.em.update();
    CaptureStdout();
    m.em.start();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out, std::string("S1: ") + (r.applied ? "Applying" : "Error applying") + " initial AT string: " +
                       r.initial + "\n")
        << r.initial;
    // No answer of the string reaches the device.
    EXPECT_EQ(m.take(), "") << r.initial;
    if (r.applied) {
      EXPECT_EQ(m.em.get_data().S[0], 1);
      EXPECT_FALSE(m.em.get_data().echo.current);
    }
  }
}

TEST(ModemEmulator, StartAndStopOpenAndCloseTheLine) {
  modem_line m;
  m.em.start();
  EXPECT_EQ(m.sent.front().code, zs::msg_line_open);
  m.em.stop();
  EXPECT_EQ(m.sent.back().code, zs::msg_line_close);
}

TEST(ModemTime, MillisecondsOfTheMonotonicClock) {
  auto& clock = zlb::serial::testing::shared_clock();
  zt::platform::use_clock(&clock);
  unsigned t = zm::time_in_msecs();
  EXPECT_EQ(t, static_cast<unsigned>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic()).count()));
  clock.advance(std::chrono::milliseconds(1234));
  EXPECT_EQ(zm::time_in_msecs() - t, 1234u);
  zt::platform::use_clock(nullptr);
}
