// The script engine's records, shared by its lexer, its parser and the
// functions over its instances.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "zlb/webserver/ws/ej.h"
#include "zlb/webserver/ws/runtime.h"

// One script being read; the input of an outer evaluation waits behind it.
struct ejinput {
  std::string script;
  long pos = 0;
  // One token put back, returned by the next read.
  bool has_putback = false;
  int putback_id = 0;
  int putback_op = 0;
  std::string putback;
  // The current line as far as it was read, and its number from 1.
  std::string line;
  int line_number = 1;
  ejinput* outer = nullptr;
};

// Ownership flags of an instance.
inline constexpr int EJ_OWN_VARIABLES = 2;
inline constexpr int EJ_OWN_FUNCTIONS = 4;

struct ej_t {
  ejinput* input = nullptr;
  int functions = -1;
  // Symbol tables of the variable levels; level 0 is global.
  std::vector<int> levels;
  std::string result;
  std::string error;
  // The current token: text, code, and operator code for TOK_EXPR,
  // TOK_INC_DEC and TOK_LOGICAL.
  std::string token;
  int tid = 0;
  int op = 0;
  int eid = -1;
  int flags = 0;
  websRec* user = nullptr;
  // Loop turns run so far.
  long turns = 0;
  std::chrono::nanoseconds deadline = std::chrono::nanoseconds::max();
  bool over_limit = false;
};

// Sets the error of a cap the script passed.
void ejLimitError(ej_t* ep, const char* message);
// How many engines have been opened so far: a function call during which the
// count moved ran a page of its own.
unsigned long ejEnginesOpened();
// Moves every open engine's deadline on by the time given (the time a
// function of the unit's own took); engines without one, or stopped, keep theirs.
void ejExtendDeadlines(std::chrono::nanoseconds by);

ej_t* ejPtr(int eid);
// The variable's value in one level's table, or null when it has none.
sym_t* ejLookupIn(int sd, const char* name);
void ejSetIn(int sd, const char* name, const char* value);
