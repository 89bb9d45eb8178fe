// The script engine on its own: values, operators in their strict order,
// statements, variables and their levels, function calls, every error text,
// and the limits on nesting, loops, the size of values and the run time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/testing/reading-clock.h"
#include "platform/testing/temp-root.h"
#include "zlb/webserver/ws/ej.h"
#include "zlb/webserver/ws/runtime.h"

namespace {

std::string written;

// Writes its arguments joined by blanks, as the pages' "write" does.
int write_fn(int, websRec*, int argc, char** argv, void*) {
  for (int i = 0; i < argc; ++i) written += (i ? " " : "") + std::string(argv[i]);
  return 0;
}
int fail_fn(int, websRec*, int, char**, void*) { return -1; }
int result_fn(int eid, websRec*, int argc, char** argv, void* arg) {
  ejSetResult(eid, argc > 0 ? argv[0] : static_cast<const char*>(arg));
  return 0;
}
// Evaluates its argument as a script of the same engine.
int eval_fn(int eid, websRec*, int argc, char** argv, void*) {
  if (argc < 1) return -1;
  return ejEval(eid, argv[0], nullptr) ? 0 : -1;
}

class ej : public ::testing::Test {
 protected:
  ej() {
    written.clear();
    // As the server opens it: large blocks come from malloc.
    bopen(nullptr, 0, B_USE_MALLOC);
    eid_ = ejOpenEngine(-1, -1);
    ejSetGlobalFunction(eid_, "write", write_fn, nullptr);
    ejSetGlobalFunction(eid_, "fail", fail_fn, nullptr);
    ejSetGlobalFunction(eid_, "value", result_fn, const_cast<char*>("V"));
    ejSetGlobalFunction(eid_, "eval", eval_fn, nullptr);
  }
  ~ej() override {
    ejCloseEngine(eid_);
    bclose();
  }

  struct outcome {
    bool ok;
    std::string result;  // or the error text
    std::string written;
  };
  outcome eval(const std::string& script) {
    written.clear();
    char* emsg = nullptr;
    const char* r = ejEval(eid_, script.c_str(), &emsg);
    outcome o{r != nullptr, r ? r : (emsg ? emsg : ""), written};
    bfreeSafe(emsg);
    return o;
  }
  std::string global(const char* name) {
    const char* v = nullptr;
    return ejGetVar(eid_, name, &v) == 0 ? v : "(none)";
  }

  int eid_ = -1;
};

TEST_F(ej, values_and_operators_apply_as_strings_and_numbers_strictly_left_to_right) {
  struct row {
    const char* script;
    const char* result;
  };
  const row rows[] = {
      {"1+2", "3"},
      {"'1'+'2'", "3"},  // digit strings are numbers
      {"'a'+1", "a1"},
      {"'-1'+1", "-11"},
      {"7/0", "0"},
      {"7%0", "0"},
      {"1+2*3", "9"},
      {"2*3+1", "7"},
      {"10-4-3", "3"},
      {"17%5", "2"},
      {"1<<4", "16"},
      {"256>>2", "64"},
      {"2147483647+1", "-2147483648"},
      {"-5", "-5"},
      {"0-1+1", "-11"},  // "-1" is no digit string
      {"!0", "1"},
      {"!5", "0"},
      {"10<9", "0"},
      {"'10'<'9'", "0"},
      {"'abc'<'abd'", "1"},
      {"'b'>='a'", "1"},
      {"'a'=='a'", "1"},
      {"'a'!='a'", "0"},
      {"3==3", "1"},
      {"4<=3", "0"},
      {"''+''", "0"},  // both empty: numeric
      {"(1+2)*3", "9"},
      {"1*(2+3)", "5"},
      {"1 && 0 || 1", "1"},  // 1 && (0 || 1)
      {"0 || 1 && 0", "0"},  // 0 || (1 && 0)
      {"1 && 2", "1"},
      {"value()", "V"},
      {"value('x') + 'y'", "xy"},
      {"'\\x41\\u0041\\101\\t\\'\\\"\\\\'", "AAA\t'\"\\"},
      {"'\\u1234'", "T"},  // (0x12 * 16 + 0x34) cut to a byte
      {"\"dq\"", "dq"},
      {"return 5; write(1)", "5"},
      {"x = 'set'; x", "set"},
      {"/* a\n b */ 4", "4"},
      {"1 // note\n", "1"},
      {"var a = 1, b; a + 1", "2"},
      {"i = 5; i++; i", "6"},
      {"i = 5; i--; i", "4"},
  };
  for (const auto& r : rows) {
    const outcome o = eval(r.script);
    EXPECT_TRUE(o.ok) << r.script << ": " << o.result;
    EXPECT_EQ(o.result, r.result) << r.script;
  }
}

TEST_F(ej, statements_run_and_skip_their_branches) {
  struct row {
    const char* script;
    const char* written;
  };
  const row rows[] = {
      {"write('x', 'y')", "x y"},
      {"write(1+2)", "3"},
      {"if (2) write('t'); else write('f');", "f"},  // only a leading '1' is true
      {"if (1) write('t'); else write('f');", "t"},
      {"if (10) write('t')", "t"},
      {"for (i = 2; i; i--) write(i);", "21"},
      {"for (i = 0; i < 3; i++) { write(i); write('.') }", "0.1.2."},
      {"if (0) write(1); else if (1) write(2); else write(3);", "2"},
      {"if (1) { write(1); write(2) } else { write(3) }", "12"},
      {"if (0) nosuch(undefined); write('ok')", "ok"},
      {"if (0) return 1; write('after')", "after"},
      {"write(1)\nwrite(2)\n\n;write(3)", "123"},
      {"write(1,\n 2)", "1 2"},
      {"if (1)\n  write('a')\nelse\n  write('b')\nwrite('c')", "ac"},
      {"write(value())", "V"},
      {"eval('write(7)'); write(8)", "78"},  // a nested script of the same engine
  };
  for (const auto& r : rows) {
    const outcome o = eval(r.script);
    EXPECT_TRUE(o.ok) << r.script << ": " << o.result;
    EXPECT_EQ(o.written, r.written) << r.script;
  }
}

TEST_F(ej, assignments_set_the_global_level_and_declarations_the_top_level) {
  ASSERT_TRUE(eval("g = 'global'; var d = 'declared'").ok);
  EXPECT_EQ(global("g"), "global");
  EXPECT_EQ(global("d"), "declared");  // the top level is the global level here

  char* emsg = nullptr;
  const int level = ejOpenBlock(eid_);
  ASSERT_EQ(level, 1);
  EXPECT_NE(ejEval(eid_, "var l = 'local'; l = 'changed'; h = 'global too'", &emsg), nullptr);
  const char* v = nullptr;
  EXPECT_EQ(ejGetVar(eid_, "l", &v), 1);
  EXPECT_STREQ(v, "changed");
  EXPECT_EQ(ejGetVar(eid_, "h", &v), 0);
  EXPECT_EQ(ejEval(eid_, "var l", &emsg), nullptr);
  ASSERT_NE(emsg, nullptr);
  EXPECT_EQ(std::string(emsg).rfind("Variable already declared\n", 0), 0u) << emsg;
  bfreeSafe(emsg);
  EXPECT_EQ(ejCloseBlock(eid_, level), 0);
  EXPECT_EQ(ejGetVar(eid_, "l", &v), -1);
  EXPECT_EQ(ejCloseBlock(eid_, 0), -1) << "the global level stays";

  // The engine defines "null" when it opens.
  EXPECT_EQ(ejGetVar(eid_, "null", &v), 0);
}

TEST_F(ej, errors_stop_the_script_with_their_texts) {
  struct row {
    const char* script;
    const char* message;  // the start of the error text
    const char* written;  // what ran before the error
  };
  const row rows[] = {
      {"write('a'); // note", "Syntax Error", "a"},  // a comment reaching the end without a line feed
      {"/* open", "Syntax Error", ""},
      {"x = 1 & 2", "Syntax Error", ""},
      {"x =", "Syntax Error", ""},
      {"write(1 +", "Syntax Error", ""},
      {"'open", "Unmatched Quote", ""},
      {"'\\q'", "Invalid Escape Sequence", ""},
      {"'\\x4'", "Invalid Escape Sequence", ""},
      {"#", "Invalid identifier #", ""},
      {"write(1) )", "Syntax error", "1"},
      {"write(1", "Syntax error", ""},
      {"}", "Syntax error", ""},
      {"{ write(1)", "Syntax error", "1"},
      {"1 2", "Syntax error", ""},
      {"write(nosuch)", "Undefined variable nosuch\n", ""},
      {"nosuch++", "Undefined variable nosuch\n", ""},
      {"nosuch(1)", "Undefined procedure nosuch", ""},
      {"'a' - 1", "Bad operator", ""},
      {"'a' * 'b'", "Bad operator", ""},
      {"language write(1);", "Undefined variable language\n", ""},
  };
  for (const auto& r : rows) {
    const outcome o = eval(r.script);
    EXPECT_FALSE(o.ok) << r.script;
    EXPECT_EQ(o.result.rfind(r.message, 0), 0u) << r.script << ": " << o.result;
    EXPECT_EQ(o.written, r.written) << r.script;
  }
}

TEST_F(ej, an_error_names_its_line_and_a_failing_function_leaves_no_text) {
  const outcome o = eval("write(1)\nnosuch(2)\nwrite(3)");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.result, "Undefined procedure nosuch\n At line 2, line => \n\nnosuch(2)\n");
  EXPECT_EQ(o.written, "1");

  const outcome f = eval("write('a'); fail(); write('b')");
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.result, "") << "no error text: the function gave none";
  EXPECT_EQ(f.written, "a");

  // A logical operator over text records its error and goes on with "0".
  const outcome c = eval("x = 'a' && 1; write(x)");
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.written, "0");
}

TEST_F(ej, deep_nesting_and_endless_loops_end_with_an_error) {
  const std::string deep = std::string(500, '(') + "1" + std::string(500, ')');
  EXPECT_EQ(eval(deep).result.rfind("Nesting too deep", 0), 0u);
  const std::string shallow = std::string(20, '(') + "1" + std::string(20, ')');
  EXPECT_EQ(eval(shallow).result, "1");
  std::string ifs;
  for (int i = 0; i < 200; ++i) ifs += "if (1) ";
  EXPECT_EQ(eval(ifs + "write(1)").result.rfind("Nesting too deep", 0), 0u);
  // Scripts that evaluate scripts count as nesting too.
  EXPECT_TRUE(eval("eval('eval(\\'write(1)\\')')").ok);
  EXPECT_EQ(eval("s = 'eval(s)'; eval(s)").result.rfind("Nesting too deep", 0), 0u);

  const outcome loop = eval("for (;1;) x = 1;");
  EXPECT_FALSE(loop.ok);
  EXPECT_EQ(loop.result.rfind("Loop ran too long", 0), 0u);
}

// Sets a result one byte above the largest value.
int oversized_fn(int eid, websRec*, int, char**, void*) {
  ejSetResult(eid, std::string(EJ_MAX_VALUE + 1, 'r').c_str());
  return 0;
}

TEST_F(ej, values_stop_at_their_largest_size) {
  ejSetGlobalFunction(eid_, "oversized", oversized_fn, nullptr);
  const std::string largest(EJ_MAX_VALUE, 'v');
  struct row {
    std::string script;
    bool ok;
    const char* written;
  };
  const row rows[] = {
      // Doubling a text: the last sum that fits is kept, the next stops the script.
      {"s = 'x'; for (i = 0; i < 20; i++) s = s + s; write('never')", false, ""},
      {"t = '" + largest + "'; write('fits')", true, "fits"},
      {"t = '" + largest + "x'", false, ""},
      {"t = " + std::string(EJ_MAX_VALUE + 1, '7'), false, ""},
      {"write('a'); t = '" + largest + "' + 'y'", false, "a"},
      {"t = oversized()", false, ""},
      {"write(1 + 2)", true, "3"},
  };
  for (const auto& r : rows) {
    const outcome o = eval(r.script);
    EXPECT_EQ(o.ok, r.ok) << r.script.substr(0, 60);
    EXPECT_EQ(o.written, r.written) << r.script.substr(0, 60);
    if (!r.ok) {
      EXPECT_EQ(o.result.rfind("Value too large", 0), 0u) << o.result.substr(0, 60);
      EXPECT_TRUE(ejOverLimit(eid_)) << r.script.substr(0, 60);
    } else {
      EXPECT_FALSE(ejOverLimit(eid_));
    }
  }
  EXPECT_EQ(global("s").size(), EJ_MAX_VALUE);
  // A fault of the script is no cap.
  EXPECT_FALSE(eval("nosuch(1)").ok);
  EXPECT_FALSE(ejOverLimit(eid_));
}

// Moves the installed clock on by the milliseconds of its argument.
zt::platform::simulated_clock* test_clock = nullptr;
int tick_fn(int, websRec*, int argc, char** argv, void*) {
  test_clock->advance(std::chrono::milliseconds(argc > 0 ? std::atoi(argv[0]) : 0));
  written += "t";
  return 0;
}

TEST_F(ej, scripts_stop_at_the_deadline_on_the_monotonic_clock) {
  zt::platform::testing::reading_clock clk;
  zt::platform::use_clock(&clk);
  test_clock = &clk;
  ejSetGlobalFunction(eid_, "tick", tick_fn, nullptr);

  // The time a function takes for its work is not the script's: nine calls
  // of half the time each run to the end.
  ejSetDeadline(eid_, clk.monotonic() + std::chrono::seconds(1));
  const outcome under = eval("for (i = 0; i < 9; i++) tick(500); write('done')");
  EXPECT_TRUE(under.ok) << under.result;
  EXPECT_EQ(under.written, "tttttttttdone");

  // The script's own statements reach the deadline and stop there.
  clk.per_reading = std::chrono::milliseconds(1);
  const outcome past = eval("for (;1;) x = 1");
  EXPECT_FALSE(past.ok);
  EXPECT_EQ(past.result.rfind("Page ran too long", 0), 0u) << past.result;
  EXPECT_TRUE(ejOverLimit(eid_));
  // Past it, nothing more runs.
  const outcome after = eval("write('x')");
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.written, "");
  EXPECT_TRUE(ejOverLimit(eid_));

  ejSetDeadline(eid_, std::chrono::nanoseconds::max());
  EXPECT_TRUE(eval("write('again')").ok);
  zt::platform::use_clock(nullptr);
  test_clock = nullptr;
}

TEST(ej_engine, functions_arguments_and_files) {
  const int eid = ejOpenEngine(-1, -1);
  ASSERT_GE(eid, 0);
  EXPECT_EQ(ejSetGlobalFunction(eid, "w", write_fn, nullptr), 0);
  EXPECT_EQ(ejGetGlobalFunction(eid, "w"), write_fn);
  EXPECT_EQ(ejRemoveGlobalFunction(eid, "w"), 0);
  EXPECT_EQ(ejGetGlobalFunction(eid, "w"), nullptr);

  char a[] = "12", b[] = "text";
  char* argv[] = {a, b, nullptr};
  int n = 0;
  char* s = nullptr;
  EXPECT_EQ(ejArgs(2, argv, "%d %s", &n, &s), 2);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(s, b);
  EXPECT_EQ(ejArgs(1, argv, "%d %s", &n, &s), 1) << "stops at the first missing argument";

  zt::platform::testing::temp_root root;
  root.write("/script.js", "var x = 3; x * 2");
  char* emsg = nullptr;
  const char* r = ejEvalFile(eid, root("/script.js").c_str(), &emsg);
  ASSERT_NE(r, nullptr) << (emsg ? emsg : "");
  EXPECT_STREQ(r, "6");
  EXPECT_EQ(ejGetVar(eid, "x", nullptr), -1) << "the file ran in a level of its own";
  EXPECT_EQ(ejEvalFile(eid, root("/missing.js").c_str(), &emsg), nullptr);
  EXPECT_EQ(std::string(emsg), "Cant stat " + root("/missing.js"));
  bfreeSafe(emsg);
  EXPECT_EQ(ejEvalFile(eid + 100, "x", &emsg), nullptr);
  EXPECT_EQ(std::string(emsg), "Bad handle " + std::to_string(eid + 100));
  bfreeSafe(emsg);
  ejCloseEngine(eid);
  EXPECT_EQ(ejEval(eid, "1", nullptr), nullptr) << "a closed engine evaluates nothing";
}

}  // namespace
