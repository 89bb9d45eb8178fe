// The two ways out of the engine for its errors and trace lines: hooks that
// the owner of the engine installs. Without a hook the text goes nowhere.
#include "zlb/webserver/ws/runtime.h"

namespace {
// Formats error and trace texts into allocated memory, passes them to the installed hook and frees
// them afterwards, so a hook must copy what it wants to keep. Without a hook, trace returns before
// formatting, while error formats and discards. Both setters return the previous hook, but only
// errorSetHandler takes null as removal.
errorHandler_t error_hook = nullptr;
traceHandler_t trace_hook = nullptr;

constexpr int ERROR_MAX = 4096;
constexpr int TRACE_MAX = 4048;
}  // namespace

void error(const char* file, int line, int type, const char* format, ...) {
  char* message = nullptr;
  va_list args;
  va_start(args, format);
  fmtValloc(&message, ERROR_MAX, format, args);
  va_end(args);
  char* text = nullptr;
  if (type == E_ASSERT)
    fmtAlloc(&text, ERROR_MAX, "Assertion %s, failed at %s %d\n", message, file, line);
  else if (type == E_LOG || type == E_USER)
    fmtAlloc(&text, ERROR_MAX, "%s\n", message);
  else
    fmtAlloc(&text, ERROR_MAX, "Unknown error");
  if (error_hook != nullptr && text != nullptr) error_hook(type, text);
  bfreeSafe(text);
  bfreeSafe(message);
}

errorHandler_t errorSetHandler(errorHandler_t handler) {
  errorHandler_t previous = error_hook;
  error_hook = handler;
  return previous;
}

void trace(int level, const char* format, ...) {
  if (trace_hook == nullptr) return;
  char* text = nullptr;
  va_list args;
  va_start(args, format);
  fmtValloc(&text, TRACE_MAX, format, args);
  va_end(args);
  if (text != nullptr) trace_hook(level, text);
  bfreeSafe(text);
}

// The text is not used as a format, so percent signs stay as they are. The hook sees the caller's
// own string and must not write to it.
void traceRaw(const char* text) {
  if (trace_hook != nullptr) trace_hook(0, const_cast<char*>(text));
}

traceHandler_t traceSetHandler(traceHandler_t handler) {
  traceHandler_t previous = trace_hook;
  // Null keeps the current hook, which makes a call with null a plain query.
  if (handler != nullptr) trace_hook = handler;
  return previous;
}

void errorOpen() {}
void errorClose() {}
