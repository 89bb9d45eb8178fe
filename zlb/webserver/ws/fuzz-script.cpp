// Fuzz target: a script through the script engine (lexer, parser and
// evaluator), with functions that write, fail, set a result and evaluate a
// script of their own. Every script must end, with a result or an error.
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/testing/reading-clock.h"
#include "zlb/webserver/ws/asp.h"
#include "zlb/webserver/ws/ej.h"
#include "zlb/webserver/ws/runtime.h"

namespace {

int write_fn(int, websRec*, int, char**, void*) { return 0; }
int fail_fn(int, websRec*, int, char**, void*) { return -1; }
int result_fn(int eid, websRec*, int argc, char** argv, void*) {
  ejSetResult(eid, argc > 0 ? argv[0] : "");
  return 0;
}
int eval_fn(int eid, websRec*, int argc, char** argv, void*) {
  return argc > 0 && ejEval(eid, argv[0], nullptr) ? 0 : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A page's time limit, on a clock of which each reading takes a
  // millisecond: a script meets it after a bounded number of statements.
  static zt::platform::testing::reading_clock clk;
  static const bool clock_in_use = [] {
    clk.per_reading = std::chrono::milliseconds(1);
    zt::platform::use_clock(&clk);
    return true;
  }();
  (void)clock_in_use;
  const std::string script(reinterpret_cast<const char*>(data), size);
  const int eid = ejOpenEngine(-1, -1);
  if (eid < 0) return 0;
  ejSetDeadline(eid, clk.monotonic() + WEBS_ASP_MAX_RUN_TIME);
  ejSetGlobalFunction(eid, "write", write_fn, nullptr);
  ejSetGlobalFunction(eid, "fail", fail_fn, nullptr);
  ejSetGlobalFunction(eid, "value", result_fn, nullptr);
  ejSetGlobalFunction(eid, "eval", eval_fn, nullptr);
  // Half the scripts run in a local level, where declarations differ.
  if (size > 0 && (data[0] & 1)) ejOpenBlock(eid);
  char* emsg = nullptr;
  ejEval(eid, script.c_str(), &emsg);
  bfreeSafe(emsg);
  ejCloseEngine(eid);
  return 0;
}
