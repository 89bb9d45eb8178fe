// Script engine instances: their variable levels, function tables, result
// and error texts, and the evaluation of files and blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <new>

#include "zlb/webserver/ws/ej-internal.h"

namespace {

// Keeps script engines in a table of slots, so callers hold a small integer that ejPtr turns back
// into the engine's record. Opening an engine fills a slot and seeds its global variable table;
// blocks stack further tables on top, and evaluating a file reads it whole and runs it in a block
// of its own. Result and error texts live in the record, so the next evaluation on the same engine
// replaces them. The table, its upper bound and the count of opened engines are shared by the
// functions here.
void** engines = nullptr;
int engine_max = 0;
// Goes up on open and never down on close, so a caller that compares two readings notices an
// engine that was opened and closed again in between.
unsigned long engines_opened = 0;

constexpr int ERROR_MAX = 4096;
constexpr int OWN_TABLE_SIZE = 64;

}  // namespace

ej_t* ejPtr(int eid) {
  if (eid < 0 || eid >= engine_max || engines == nullptr) return nullptr;
  return static_cast<ej_t*>(engines[eid]);
}

sym_t* ejLookupIn(int sd, const char* name) { return symLookup(sd, name); }

void ejSetIn(int sd, const char* name, const char* value) {
  // A null value is kept as a null string.
  value_t v = value != nullptr ? valueString(value, 1) : valueString(nullptr, 0);
  // The table did not take the value over, so the copy made above is still ours to free.
  if (symEnter(sd, name, v, 0) == nullptr) valueFree(&v);
}

int ejOpenEngine(int variables, int functions) {
  ej_t* ep = new (std::nothrow) ej_t;
  if (ep == nullptr) return -1;
  // A handle of -1 asks for a table of the engine's own, and the flag records that closing must
  // free it. A table passed in stays with the caller and outlives the engine.
  if (variables == -1) {
    variables = symOpen(OWN_TABLE_SIZE);
    ep->flags |= EJ_OWN_VARIABLES;
  }
  if (functions == -1) {
    functions = symOpen(OWN_TABLE_SIZE);
    ep->flags |= EJ_OWN_FUNCTIONS;
  }
  const int eid = hAlloc(&engines);
  if (variables < 0 || functions < 0 || eid < 0) {
    // The flag is set even when symOpen failed, so the handle is checked as well: only tables that
    // were really opened here are undone.
    if ((ep->flags & EJ_OWN_VARIABLES) && variables >= 0) symClose(variables);
    if ((ep->flags & EJ_OWN_FUNCTIONS) && functions >= 0) symClose(functions);
    if (eid >= 0) engine_max = hFree(&engines, eid);
    delete ep;
    return -1;
  }
  // The slot and the global level must be in place before "null" is set below, because
  // ejSetGlobalVar finds the engine again through its number.
  engines[eid] = ep;
  if (eid >= engine_max) engine_max = eid + 1;
  ++engines_opened;
  ep->eid = eid;
  ep->levels.push_back(variables);
  ep->functions = functions;
  ejSetGlobalVar(eid, "null", nullptr);
  return eid;
}

void ejCloseEngine(int eid) {
  ej_t* ep = ejPtr(eid);
  if (ep == nullptr) return;
  while (ep->input != nullptr) ejLexCloseScript(ep);
  // Closes block levels left open, from the top down, and stops before level 0. With three levels
  // it closes 2 and then 1; the global table may belong to the caller, so the flag decides about
  // it.
  for (std::size_t i = ep->levels.size(); i-- > 1;) symClose(ep->levels[i]);
  if (ep->flags & EJ_OWN_VARIABLES) symClose(ep->levels[0]);
  if (ep->flags & EJ_OWN_FUNCTIONS) symClose(ep->functions);
  engine_max = hFree(&engines, eid);
  delete ep;
}

int ejOpenBlock(int eid) {
  ej_t* ep = ejPtr(eid);
  if (ep == nullptr) return -1;
  const int sd = symOpen(OWN_TABLE_SIZE);
  if (sd < 0) return -1;
  ep->levels.push_back(sd);
  // The index of the new level, 1 for the first block, which ejCloseBlock expects back.
  return static_cast<int>(ep->levels.size()) - 1;
}

int ejCloseBlock(int eid, int level) {
  ej_t* ep = ejPtr(eid);
  // Only the top level closes, and never the global one.
  if (ep == nullptr || level < 1 || level != static_cast<int>(ep->levels.size()) - 1) return -1;
  symClose(ep->levels.back());
  ep->levels.pop_back();
  return 0;
}

char* ejEvalBlock(int eid, const char* script, char** emsg) {
  const int level = ejOpenBlock(eid);
  if (level < 0) {
    if (emsg != nullptr) *emsg = nullptr;
    return nullptr;
  }
  char* result = ejEval(eid, script, emsg);
  // The result points into the engine's own string and not into the block's table, so it stays
  // usable after the level is gone. Should a function have closed the engine, the number no longer
  // leads to it and this call just returns -1.
  ejCloseBlock(eid, level);
  return result;
}

char* ejEvalFile(int eid, const char* path, char** emsg) {
  if (emsg != nullptr) *emsg = nullptr;
  ej_t* ep = ejPtr(eid);
  if (ep == nullptr) {
    // No engine to hold the text: only the caller's copy.
    if (emsg != nullptr) fmtAlloc(emsg, ERROR_MAX, "Bad handle %d", eid);
    return nullptr;
  }
  // Takes over the text: the engine keeps a copy, and the original goes to the caller through
  // emsg, to be freed there, or is freed here when nobody asked for it.
  auto fail = [&](char* text) -> char* {
    ep->error = text ? text : "";
    if (emsg != nullptr)
      *emsg = text;
    else
      bfreeSafe(text);
    return nullptr;
  };
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  char* text = nullptr;
  if (fd < 0 || ::fstat(fd, &st) < 0) {
    if (fd >= 0) ::close(fd);
    fmtAlloc(&text, ERROR_MAX, "Cant stat %s", path);
    return fail(text);
  }
  const long size = static_cast<long>(st.st_size);
  // balloc takes an int, so a file whose size plus terminator does not fit one ends up on the same
  // path as a failed allocation.
  char* script = size + 1 <= 0x7fffffff ? static_cast<char*>(balloc(static_cast<int>(size + 1))) : nullptr;
  if (script == nullptr) {
    ::close(fd);
    fmtAlloc(&text, ERROR_MAX, "Cant malloc %d", static_cast<int>(size));
    return fail(text);
  }
  long got = 0;
  // A read may return less than was asked for, so it goes on until the size from fstat is reached.
  // A file that shrank meanwhile ends the loop early and counts as a read error.
  while (got < size) {
    const ssize_t n = ::read(fd, script + got, static_cast<std::size_t>(size - got));
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  if (got != size) {
    bfree(script);
    fmtAlloc(&text, ERROR_MAX, "Error reading %s", path);
    return fail(text);
  }
  script[size] = '\0';
  char* result = ejEvalBlock(eid, script, emsg);
  bfree(script);
  return result;
}

// The flag lets ejOverLimit tell a script stopped by a cap from one with an ordinary error; it
// stays set until the next ejEval on this engine.
void ejLimitError(ej_t* ep, const char* message) {
  ejError(ep->eid, "%s", message);
  ep->over_limit = true;
}

void ejSetDeadline(int eid, std::chrono::nanoseconds deadline) {
  if (ej_t* ep = ejPtr(eid)) ep->deadline = deadline;
}

std::chrono::nanoseconds ejGetDeadline(int eid) {
  const ej_t* ep = ejPtr(eid);
  return ep != nullptr ? ep->deadline : std::chrono::nanoseconds::max();
}

unsigned long ejEnginesOpened() { return engines_opened; }

void ejExtendDeadlines(std::chrono::nanoseconds by) {
  if (by <= std::chrono::nanoseconds::zero()) return;
  for (int eid = 0; eid < engine_max; ++eid) {
    ej_t* ep = ejPtr(eid);
    if (ep == nullptr || ep->deadline == std::chrono::nanoseconds::max() ||
        ep->deadline == std::chrono::nanoseconds::min())
      continue;
    // Comparing with the maximum less the extension avoids overflow in the sum: a deadline 5 ns
    // below the maximum, extended by 10 ns, becomes the maximum.
    ep->deadline = ep->deadline > std::chrono::nanoseconds::max() - by ? std::chrono::nanoseconds::max()
                                                                       : ep->deadline + by;
  }
}

bool ejOverLimit(int eid) {
  ej_t* ep = ejPtr(eid);
  return ep != nullptr && ep->over_limit;
}

void ejSetResult(int eid, const char* text) {
  if (ej_t* ep = ejPtr(eid)) ep->result = text ? text : "";
}

// The pointer leads into the engine's string and goes stale once the result is changed or the
// engine closed.
const char* ejGetResult(int eid) {
  ej_t* ep = ejPtr(eid);
  return ep ? ep->result.c_str() : nullptr;
}

int ejGetVar(int eid, const char* name, const char** value) {
  ej_t* ep = ejPtr(eid);
  if (ep == nullptr || name == nullptr) return -1;
  const int top = static_cast<int>(ep->levels.size()) - 1;
  // Looks in the innermost level and then the global one; levels between them are not searched.
  // With levels 0, 1 and 2 open, a variable set in level 1 is not found. The level returned
  // matters: assignment in the parser writes locally when it is above 0.
  for (int level : {top, 0}) {
    if (sym_t* s = ejLookupIn(ep->levels[level], name)) {
      // The text still belongs to the table, not to the caller. An entry that is no string, or a
      // null one such as "null", reads as empty text.
      if (value != nullptr)
        *value = s->content.type == VALUE_STRING && s->content.payload.string ? s->content.payload.string : "";
      return level;
    }
    if (top == 0) break;
  }
  return -1;
}

void ejSetVar(int eid, const char* name, const char* value) {
  if (ej_t* ep = ejPtr(eid)) ejSetIn(ep->levels.back(), name, value);
}

void ejSetLocalVar(int eid, const char* name, const char* value) { ejSetVar(eid, name, value); }

void ejSetGlobalVar(int eid, const char* name, const char* value) {
  if (ej_t* ep = ejPtr(eid)) ejSetIn(ep->levels[0], name, value);
}

void ejSetUserHandle(int eid, websRec* handle) {
  if (ej_t* ep = ejPtr(eid)) ep->user = handle;
}

websRec* ejGetUserHandle(int eid) {
  ej_t* ep = ejPtr(eid);
  return ep ? ep->user : nullptr;
}

int ejGetLineNumber(int eid) {
  ej_t* ep = ejPtr(eid);
  return ep && ep->input ? ep->input->line_number : -1;
}

int ejGetFunctionTable(int eid) {
  ej_t* ep = ejPtr(eid);
  return ep ? ep->functions : -1;
}

int ejGetVariableTable(int eid) {
  ej_t* ep = ejPtr(eid);
  return ep ? ep->levels[0] : -1;
}

int ejSetGlobalFunctionDirect(int functions, const char* name, ejFunction fn, void* arg) {
  // The function's address travels as an integer value and its argument in the symbol's own
  // argument field; this needs a long as wide as a pointer. Lookups and calls check for the
  // integer type before casting back.
  if (symEnter(functions, name, valueInteger(reinterpret_cast<long>(fn)), reinterpret_cast<long>(arg)) == nullptr)
    return -1;
  return 0;
}

int ejSetGlobalFunction(int eid, const char* name, ejFunction fn, void* arg) {
  ej_t* ep = ejPtr(eid);
  return ep ? ejSetGlobalFunctionDirect(ep->functions, name, fn, arg) : -1;
}

ejFunction ejGetGlobalFunction(int eid, const char* name) {
  ej_t* ep = ejPtr(eid);
  if (ep == nullptr) return nullptr;
  sym_t* s = symLookup(ep->functions, name);
  if (s == nullptr || s->content.type != VALUE_INTEGER) return nullptr;
  return reinterpret_cast<ejFunction>(s->content.payload.integer);
}

int ejRemoveGlobalFunction(int eid, const char* name) {
  ej_t* ep = ejPtr(eid);
  return ep ? symDelete(ep->functions, name) : -1;
}

// Fills the caller's pointers from the arguments and returns how many it filled, so a caller can
// spot missing ones: "%d %s" with one argument stores the number and returns 1. Other characters
// in the format are passed over, and a string result points into argv instead of being a copy.
int ejArgs(int argc, char** argv, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int done = 0;
  for (const char* f = format; f != nullptr && *f; ++f) {
    if (*f != '%' || (f[1] != 'd' && f[1] != 's')) continue;
    if (done >= argc || argv == nullptr || argv[done] == nullptr) break;
    if (f[1] == 'd')
      *va_arg(args, int*) = std::atoi(argv[done]);
    else
      *va_arg(args, char**) = argv[done];
    ++done;
    ++f;
  }
  va_end(args);
  return done;
}

void ejError(int eid, const char* format, ...) {
  ej_t* ep = ejPtr(eid);
  if (ep == nullptr) return;
  char* message = nullptr;
  va_list args;
  va_start(args, format);
  fmtValloc(&message, ERROR_MAX, format, args);
  va_end(args);
  // While a script is being read, the message gains the line number and the line as far as the
  // lexer has taken it, so the quoted text ends near the fault.
  if (ep->input != nullptr) {
    char* text = nullptr;
    fmtAlloc(&text, ERROR_MAX, "%s\n At line %d, line => \n\n%s\n", message ? message : "", ep->input->line_number,
             ep->input->line.c_str());
    ep->error = text ? text : "";
    bfreeSafe(text);
  } else {
    ep->error = message ? message : "";
  }
  bfreeSafe(message);
}
