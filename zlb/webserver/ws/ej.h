// The engine's script language: every value is a string; digit strings are
// numbers; operators apply strictly left to right; a script calls functions
// from a table and reads and sets variables in a stack of symbol tables
// whose bottom (global) level is, for a page, the request's variables.
//
// One engine instance per page, named by its id. Everything runs on the
// engine thread.
#pragma once

#include <chrono>
#include <cstddef>

struct websRec;

// A function a script calls: (engine id, the engine's user handle, argc,
// argv, the registration argument). 0 on success; a negative value fails
// the script. The function sets its value with ejSetResult.
using ejFunction = int (*)(int eid, websRec* wp, int argc, char** argv, void* arg);

// Token codes.
inline constexpr int TOK_ERR = -1;
inline constexpr int TOK_LPAREN = 1;
inline constexpr int TOK_RPAREN = 2;
inline constexpr int TOK_IF = 3;
inline constexpr int TOK_ELSE = 4;
inline constexpr int TOK_LBRACE = 5;
inline constexpr int TOK_RBRACE = 6;
inline constexpr int TOK_LOGICAL = 7;
inline constexpr int TOK_EXPR = 8;
inline constexpr int TOK_SEMI = 9;
inline constexpr int TOK_LITERAL = 10;
inline constexpr int TOK_FUNCTION = 11;
inline constexpr int TOK_NEWLINE = 12;
inline constexpr int TOK_ID = 13;
inline constexpr int TOK_EOF = 14;
inline constexpr int TOK_COMMA = 15;
inline constexpr int TOK_VAR = 16;
inline constexpr int TOK_ASSIGNMENT = 17;
inline constexpr int TOK_FOR = 18;
inline constexpr int TOK_INC_DEC = 19;
inline constexpr int TOK_RETURN = 20;

// Expression operators (TOK_EXPR, and TOK_INC_DEC for ++ and --).
inline constexpr int EXPR_LESS = 1;
inline constexpr int EXPR_LESSEQ = 2;
inline constexpr int EXPR_GREATER = 3;
inline constexpr int EXPR_GREATEREQ = 4;
inline constexpr int EXPR_EQ = 5;
inline constexpr int EXPR_NOTEQ = 6;
inline constexpr int EXPR_PLUS = 7;
inline constexpr int EXPR_MINUS = 8;
inline constexpr int EXPR_DIV = 9;
inline constexpr int EXPR_MOD = 10;
inline constexpr int EXPR_LSHIFT = 11;
inline constexpr int EXPR_RSHIFT = 12;
inline constexpr int EXPR_MUL = 13;
inline constexpr int EXPR_INC = 15;
inline constexpr int EXPR_DEC = 16;
inline constexpr int EXPR_NOT = 17;

// Logical operators (TOK_LOGICAL).
inline constexpr int COND_AND = 1;
inline constexpr int COND_OR = 2;

// How deeply statements, expressions and scripts evaluated from within
// functions may nest in all, and how many loop turns one engine may run:
// a page can neither exhaust the engine thread's stack nor hold the thread
// for ever.
inline constexpr int EJ_MAX_NESTING = 96;
inline constexpr long EJ_MAX_LOOP_TURNS = 100000;
// The largest value a script may make (a literal, a sum of texts, a
// function's result), so that a script cannot grow the engine's memory by
// doubling a value.
inline constexpr std::size_t EJ_MAX_VALUE = 64 * 1024;

// Instances. -1 for a table makes the engine create its own (64 entries)
// and close it with the engine.
int ejOpenEngine(int variables, int functions);
void ejCloseEngine(int eid);

// Evaluates a script: its result text (owned by the engine, valid until the
// engine changes it) or null on error; with emsg, an allocated copy of the
// error text (bfree), null when there is none.
char* ejEval(int eid, const char* script, char** emsg);
// Local variable levels, and evaluation within a level of its own.
int ejOpenBlock(int eid);
int ejCloseBlock(int eid, int level);
char* ejEvalBlock(int eid, const char* script, char** emsg);
char* ejEvalFile(int eid, const char* path, char** emsg);

// A time on the monotonic clock (platform/clock.h) past which the engine's
// scripts stop at their next statement with "Page ran too long"; none at
// first. The time a script waits in a function that runs no page of its own
// (a save, a commit, the programs it starts) is not the script's: it moves
// the deadline of every open engine on by as much.
void ejSetDeadline(int eid, std::chrono::nanoseconds deadline);
std::chrono::nanoseconds ejGetDeadline(int eid);
// Whether the last script stopped at one of the engine's caps (a value too
// large, the deadline) rather than at a fault of its own.
bool ejOverLimit(int eid);

void ejSetResult(int eid, const char* text);
const char* ejGetResult(int eid);

// The level where the variable was found (0 is global) and its value, or -1.
int ejGetVar(int eid, const char* name, const char** value);
void ejSetVar(int eid, const char* name, const char* value);
void ejSetLocalVar(int eid, const char* name, const char* value);
void ejSetGlobalVar(int eid, const char* name, const char* value);

void ejSetUserHandle(int eid, websRec* handle);
websRec* ejGetUserHandle(int eid);
int ejGetLineNumber(int eid);
int ejGetFunctionTable(int eid);
int ejGetVariableTable(int eid);

int ejSetGlobalFunction(int eid, const char* name, ejFunction fn, void* arg);
int ejSetGlobalFunctionDirect(int functions, const char* name, ejFunction fn, void* arg);
ejFunction ejGetGlobalFunction(int eid, const char* name);
int ejRemoveGlobalFunction(int eid, const char* name);

// "%d" (atoi into an int*) and "%s" (the string into a char**); the
// conversions made, stopping at the first missing argument.
int ejArgs(int argc, char** argv, const char* format, ...);

// Sets the error text; while a script is being read it names the line.
void ejError(int eid, const char* format, ...) __attribute__((format(printf, 2, 3)));

// --- the lexer ----------------------------------------------------------------

struct ej_t;
struct ejinput;

// Where the lexer stands in the script: enough to read the same tokens
// again (loops).
struct ejstate {
  long pos;
  int line_number;
  int putback_id;
  int putback_op;
  bool has_putback;
  char* putback;  // allocated, or null
  char* line;     // allocated, or null
};

// Whether keywords count: in statement position "if", "else", "var",
// "for" and "return" are keywords, elsewhere identifiers.
inline constexpr int EJ_STATE_STATEMENT = 1;
inline constexpr int EJ_STATE_EXPRESSION = 0;

int ejLexOpen(ej_t* ep);
void ejLexClose(ej_t* ep);
// A new input over the script; the previous one comes back at close.
int ejLexOpenScript(ej_t* ep, const char* script);
void ejLexCloseScript(ej_t* ep);
// The next token; its text and operator code are the engine's current token.
int ejLexGetToken(ej_t* ep, int state);
void ejLexPutbackToken(ej_t* ep, int tid, const char* text);
void ejLexSaveInputState(ej_t* ep, ejstate* state);
void ejLexRestoreInputState(ej_t* ep, ejstate* state);
void ejLexFreeInputState(ej_t* ep, ejstate* state);
