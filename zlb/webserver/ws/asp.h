// ASP pages: the page text goes to the browser as it stands, and every block
// between "<%" and "%>" runs in the script engine, whose functions come from
// one table (the built-in "write" and what the object layer registers) and
// whose global variables are the request's variables.
#pragma once

#include <chrono>

#include "zlb/webserver/ws/ej.h"
#include "zlb/webserver/ws/webs.h"

// The script engine's name, as error pages give it.
inline constexpr const char* WEBS_SCRIPT_ENGINE = "Kelvane script";
// Pages included into pages (from within their scripts) may nest this deep.
inline constexpr int WEBS_ASP_MAX_NESTING = 8;
// What one request's pages may use together, the pages they include with
// them: bytes of output, pages included, and their scripts' run time on the
// monotonic clock (the time the unit's functions take for their work is not
// the scripts'), so that no page holds the engine thread or its memory. Past a cap
// the page ends with the error block and the pages around it stop too.
inline constexpr long WEBS_ASP_MAX_OUTPUT = 1024 * 1024;
inline constexpr int WEBS_ASP_MAX_INCLUDES = 64;
inline constexpr std::chrono::milliseconds WEBS_ASP_MAX_RUN_TIME{2000};
// The only script language.
inline constexpr int WEBS_LANGUAGE_SCRIPT = 2;

// Counted: the first open makes the function table with "write" in it, the
// last close closes it.
int websAspOpen();
void websAspClose();
// 0, or -1 when memory runs out.
int websAspDefine(const char* name, ejFunction fn, void* arg);
// Processes one page into the response: 0, or -1 when it was not processed
// (an error page has been sent, or the request is no longer valid), and for
// a page run from within a page, also when it stopped at a cap or was
// refused by one.
int websAspRequest(websRec* wp, char* localPath);
// Pages being processed right now, the outer ones included.
int websAspNesting();
// The number of the outermost page being processed (or last processed):
// one more for every request's page.
unsigned long websAspPage();
// Called with arg when an outermost page has been processed (whatever
// became of its request); null: none. The object layer's one hook; the
// clear takes it away only when it was set with that arg.
void websAspSetPageEnd(void (*done)(void* arg), void* arg);
void websAspClearPageEnd(void* arg);
// Counts n bytes about to be written to the response against the output cap
// of the pages being processed: 0, or -1 when the write is refused (past
// that cap, or any other).
int websAspOutput(websRec* wp, int n);
// The built-in "write": its arguments, one blank between them.
int websAspWrite(int eid, websRec* wp, int argc, char** argv, void* arg);
// 0 when the script produced a result, -1 otherwise.
int scriptEval(int language, const char* script, char** emsg, int eid);
