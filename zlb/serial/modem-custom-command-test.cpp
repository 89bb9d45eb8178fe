// Custom AT commands on a modem emulator with a mock stub: the longest name
// first, what each result does to the line, a command that keeps the input
// until Ctrl-Z, cancelling, the initial string, and the two parse helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "zlb/serial/modem-emulator.h"
#include "zlb/serial/testing/modem-line.h"

namespace zs = zlb::serial;
namespace zm = zlb::serial::modem;
using zlb::serial::testing::modem_line;

namespace {

std::string const OK = "\r\nOK\r\n";
std::string const ERROR = "\r\nERROR\r\n";

// A command whose answer the test writes; it records every call.
struct command {
  struct call {
    std::string text;
    bool cancel;
  };
  std::function<int(zm::command_context&)> answer;
  std::vector<call> calls;
  zm::command_handler handler;

  explicit command(std::function<int(zm::command_context&)> a) : answer(std::move(a)) {
    handler = zlb::callbacks::make(&handler, *this, &command::run);
  }
  int run(zm::command_context& c) {
    calls.push_back({std::string(c.text, static_cast<std::size_t>(c.length)), c.cancel});
    return answer(c);
  }
};

int consume_all(zm::command_context& c) { return c.length; }

struct emulator_with_commands : modem_line {
  std::vector<std::unique_ptr<command>> commands;

  command& add(char const* name, std::function<int(zm::command_context&)> answer) {
    commands.push_back(std::make_unique<command>(std::move(answer)));
    em.register_custom_command(name, &commands.back()->handler);
    return *commands.back();
  }
  std::string line_of(std::string const& text) {
    type(text + "\r");
    std::string out = take();
    std::string echo = text + "\r";
    if (out.compare(0, echo.size(), echo) == 0) out.erase(0, echo.size());
    return out;
  }
};

}  // namespace

TEST(ModemCustomCommands, TheLongestNameWinsInEitherOrder) {
  for (bool short_first : {true, false}) {
    emulator_with_commands m;
    m.em.start();
    command* cmg = nullptr;
    command* cmgs = nullptr;
    if (short_first) cmg = &m.add("+CMG", consume_all);
    cmgs = &m.add("+CMGS", consume_all);
    if (!short_first) cmg = &m.add("+CMG", consume_all);
    // Of two equal names the first registered wins.
    command& late = m.add("+CMGS", consume_all);
    m.take();
    EXPECT_EQ(m.line_of("AT+CMGS=1"), OK);
    EXPECT_EQ(m.line_of("AT+CMGR=1"), OK);
    ASSERT_EQ(cmgs->calls.size(), 1u);
    EXPECT_EQ(cmgs->calls[0].text, "+CMGS=1");
    ASSERT_EQ(cmg->calls.size(), 1u);
    EXPECT_EQ(cmg->calls[0].text, "+CMGR=1");
    EXPECT_TRUE(late.calls.empty());
  }
}

TEST(ModemCustomCommands, WhatEachResultDoesToTheLine) {
  struct row {
    char const* line;
    int result;  // the handler's
    char const* response;
    std::string answer;  // after the echo
    bool echo_after;     // E after the line
  } const rows[] = {
      // Not handled: the built-in parser sees "+".
      {"AT+XYZ", 0, "", ERROR, true},
      // 4 of +CSQE1 leave E1 to the built-in parser.
      {"ATE0+CSQE1", 4, "\r\n+CSQ: 20,99\r\n", "\r\n+CSQ: 20,99\r\n" + OK, true},
      // The response is written even with ERROR.
      {"AT+CSQ", -1, "\r\n+CME ERROR: 3\r\n", "\r\n+CME ERROR: 3\r\n" + ERROR, true},
      // Any other negative value ends the line without a final result.
      {"AT+CSQ;E0", -2, "x", "x", true},
      {"AT+CSQ;E0", -7, "", "", true},
      // A count beyond the text ends the segment.
      {"AT+CSQ;E0", 99, "", OK, false},
  };
  for (auto const& r : rows) {
    emulator_with_commands m;
    m.em.start();
    std::string response = r.response;
    int result = r.result;
    m.add("+XYZ", [&](zm::command_context&) { return result; });
    m.add("+CSQ", [&](zm::command_context& c) {
      c.response = response;
      return result;
    });
    m.take();
    EXPECT_EQ(m.line_of(r.line), r.answer) << r.line << " " << r.result;
    EXPECT_EQ(m.em.get_data().echo.current, r.echo_after) << r.line << " " << r.result;
  }

  // The count AtParseCommand gives takes the letter after the name too: 1
  // is left, an error.
  emulator_with_commands m;
  m.em.start();
  m.add("+CSQ", [](zm::command_context& c) {
    int offset = 0;
    zm::AtParseCommand(4, c.text, static_cast<unsigned>(c.length), offset);
    return offset;
  });
  m.take();
  EXPECT_EQ(m.line_of("AT+CSQE1"), ERROR);
}

TEST(ModemCustomCommands, APendingCommandGetsEveryByteUntilItEnds) {
  emulator_with_commands m;
  m.em.start();
  command& cmgs = m.add("+CMGS", [](zm::command_context& c) {
    if (c.length == 1 && c.text[0] == 26) return 0;
    if (c.length == 1) return static_cast<int>(zm::custom_pending);
    c.response = "\r\n> ";
    return static_cast<int>(zm::custom_pending);
  });
  m.take();
  // The line ends without a result; the prompt comes from the handler.
  EXPECT_EQ(m.line_of("AT+CMGS=\"123\""), "\r\n> ");
  EXPECT_TRUE(m.em.custom_command_pending());
  m.type("Hi a");
  m.type("t\r\x1a");
  // Every byte echoed as typed (not upper-cased), one call each, then OK.
  EXPECT_EQ(m.take(), "Hi at\r\x1a" + OK);
  ASSERT_EQ(cmgs.calls.size(), 8u);
  std::string bytes;
  for (std::size_t i = 1; i < cmgs.calls.size(); ++i) bytes += cmgs.calls[i].text;
  EXPECT_EQ(bytes, "Hi at\r\x1a");
  EXPECT_FALSE(m.em.custom_command_pending());
  // The line works again.
  EXPECT_EQ(m.line_of("AT"), OK);

  // A pending command that fails answers ERROR.
  command& fail = m.add("+FAIL", [](zm::command_context& c) {
    return c.length == 1 ? static_cast<int>(zm::custom_error) : static_cast<int>(zm::custom_pending);
  });
  m.line_of("AT+FAIL");
  m.type("x");
  EXPECT_EQ(m.take(), "x" + ERROR);
  EXPECT_EQ(fail.calls.size(), 2u);
}

TEST(ModemCustomCommands, CancelledAtTheirFourPoints) {
  auto pending = [](zm::command_context& c) {
    return c.cancel ? 0 : static_cast<int>(zm::custom_pending);
  };
  auto cancels = [](command const& c) {
    int n = 0;
    for (auto const& call : c.calls) n += call.cancel;
    return n;
  };
  {
    // A call answered while the command is pending (S0=1 answers by
    // itself: the typed bytes would go to the command).
    emulator_with_commands m;
    m.em.start();
    command& c = m.add("+P", pending);
    m.line_of("ATS0=1+P");
    m.network(zs::msg_ring);
    m.seconds(4);
    EXPECT_EQ(m.em.get_data().line_state, zm::line_answering);
    EXPECT_EQ(cancels(c), 1);
    EXPECT_TRUE(c.calls.back().text.empty());
  }
  {
    // Cancelled by hand, and by the emulator's stop.
    emulator_with_commands m;
    m.em.start();
    command& c = m.add("+P", pending);
    m.line_of("AT+P");
    m.em.cancel_custom_command();
    EXPECT_EQ(cancels(c), 1);
    m.line_of("AT+P");
    m.em.stop();
    EXPECT_EQ(cancels(c), 2);
    EXPECT_FALSE(m.em.custom_command_pending());
  }
  {
    // The initial string: run at start, its response not written, a
    // command it left pending cancelled.
    emulator_with_commands m;
    command& c = m.add("+P", [](zm::command_context& x) {
      x.response = "\r\nhello\r\n";
      return x.cancel ? 0 : static_cast<int>(zm::custom_pending);
    });
    m.store.get("ss-modem-em-serial-init-S1")->set("AT+P");
    m.em.update();
    testing::internal::CaptureStdout();
    m.em.start();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.take(), "");
    ASSERT_EQ(c.calls.size(), 2u);
    EXPECT_EQ(c.calls[0].text, "+P");
    EXPECT_TRUE(c.calls[1].cancel);
    EXPECT_FALSE(m.em.custom_command_pending());
    EXPECT_EQ(out, "S1: Error applying initial AT string: AT+P\n");
  }
}

TEST(ModemCustomCommands, TheContextCarriesThePortAndItsSettings) {
  modem_line m("LONGPORTNAME");
  m.em.start();
  zm::command_context seen;
  command c([&](zm::command_context& x) {
    seen.S3 = x.S3;
    seen.S4 = x.S4;
    seen.quiet = x.quiet;
    seen.verbose = x.verbose;
    std::memcpy(seen.port, x.port, sizeof seen.port);
    return x.length;
  });
  m.em.register_custom_command("+C", &c.handler);
  m.type("ATS3=13S4=33V0+C\r");
  EXPECT_STREQ(seen.port, "LONGPOR");
  EXPECT_EQ(seen.S3, '\r');
  EXPECT_EQ(seen.S4, '!');
  EXPECT_FALSE(seen.verbose);
  EXPECT_FALSE(seen.quiet);
}

TEST(ModemCustomCommands, AtParseCommandAndNumber) {
  struct row {
    char const* text;
    int result, offset;
  } const rows[] = {
      {"+CS", 0, 3},    {"+CSQ", 1, 4},    {"+CSQ?", 3, 5},  {"+CSQ=", 2, 5},
      {"+CSQ=?", 4, 6}, {"+CSQ=5", 2, 5},  {"+CSQE1", 1, 5},
  };
  for (auto const& r : rows) {
    int offset = 0;
    EXPECT_EQ(zm::AtParseCommand(4, r.text, static_cast<unsigned>(std::strlen(r.text)), offset), r.result) << r.text;
    EXPECT_EQ(offset, r.offset) << r.text;
  }
  int value = -1, offset = 10;
  EXPECT_TRUE(zm::AtParseNumber("123,4", value, offset));
  EXPECT_EQ(value, 123);
  EXPECT_EQ(offset, 13);
  EXPECT_FALSE(zm::AtParseNumber("x1", value, offset));
  EXPECT_FALSE(zm::AtParseNumber(nullptr, value, offset));
  EXPECT_EQ(offset, 13);
}
