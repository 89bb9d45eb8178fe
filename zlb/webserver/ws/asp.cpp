// The ASP processor: a page's text copied to the response, each script block
// evaluated on the way, and the error block that ends a page whose script
// failed.
#include "zlb/webserver/ws/asp.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "zlb/webserver/ws/handler.h"

namespace {

int functions = -1;
int opens = 0;
int nesting = 0;
unsigned long pages = 0;
void (*page_end)(void*) = nullptr;
void* page_end_arg = nullptr;

// What the request whose pages run now has used; its outermost page starts
// it afresh. Pages run one at a time, on the engine thread.
struct request_use {
  websRec* wp = nullptr;
  long output = 0;
  int includes = 0;
  std::chrono::nanoseconds deadline{};
  // The message of the cap passed, once one is, and whether a page has shown
  // it in its error block.
  std::string over;
  bool shown = false;
  // The error block itself goes out past the output cap.
  bool unmetered = false;
  // The engines of the pages running, outermost first.
  std::vector<int> engines;
};
request_use use;

// Every script of the request stops at its next statement.
void pass_cap(const char* message) {
  if (!use.over.empty()) return;
  use.over = message != nullptr && *message ? message : "Page stopped";
  for (int eid : use.engines) ejSetDeadline(eid, std::chrono::nanoseconds::min());
}

class page_engine {
 public:
  explicit page_engine(int eid) : eid_(eid) {
    // An included page runs in what the request has left, as the page
    // around it has it now.
    ejSetDeadline(eid, use.engines.empty() ? use.deadline : ejGetDeadline(use.engines.front()));
    use.engines.push_back(eid);
  }
  ~page_engine() {
    use.engines.pop_back();
    ejCloseEngine(eid_);
  }
  page_engine(const page_engine&) = delete;
  page_engine& operator=(const page_engine&) = delete;

 private:
  int eid_;
};

class page_nesting {
 public:
  page_nesting() {
    if (nesting++ == 0) ++pages;
  }
  ~page_nesting() {
    if (--nesting == 0 && page_end != nullptr) page_end(page_end_arg);
  }
  page_nesting(const page_nesting&) = delete;
  page_nesting& operator=(const page_nesting&) = delete;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* skip_blanks(const char* p, const char* end) {
  while (p < end && blank(*p)) ++p;
  return p;
}

const char* find(const char* from, const char* end, const char* what) {
  const std::size_t n = std::strlen(what);
  if (from >= end || static_cast<std::size_t>(end - from) < n) return nullptr;
  return static_cast<const char*>(::memmem(from, static_cast<std::size_t>(end - from), what, n));
}

// Past "language=javascript" (any case, blanks around the words) when the
// block opens with it; otherwise where the block's script begins.
char* past_language(char* p, char* end) {
  char* q = const_cast<char*>(skip_blanks(p, end));
  if (end - q < 8 || strncasecmp(q, "language", 8) != 0) return q;
  char* r = const_cast<char*>(skip_blanks(q + 8, end));
  if (r >= end || *r != '=') return q;
  r = const_cast<char*>(skip_blanks(r + 1, end));
  if (end - r < 10 || strncasecmp(r, "javascript", 10) != 0) return q;
  return r + 10;
}

// A backslash at the end of a line joins the next line: it and the line
// ends after it become blanks.
void join_continued_lines(char* s) {
  for (char* p = s; *p; ++p) {
    if (*p != '\\' || (p[1] != '\r' && p[1] != '\n')) continue;
    *p = ' ';
    while (p[1] == '\r' || p[1] == '\n') *++p = ' ';
  }
}

int write_text(websRec* wp, const char* data, std::size_t n) {
  if (n == 0) return 0;
  return websWriteBlock(wp, data, static_cast<int>(n));
}

// The block that ends a page whose script failed.
void error_block(websRec* wp, const char* message, const char* script) {
  if (message != nullptr) {
    websWrite(wp, "<h2><b>ASP Error: ");
    write_text(wp, message, std::strlen(message));
    websWrite(wp, "</b></h2>\n<pre>");
    write_text(wp, script, std::strlen(script));
    websWrite(wp, "</pre>");
  } else {
    websWrite(wp, "<h2><b>ASP Error</b></h2>\n");
    write_text(wp, script, std::strlen(script));
    websWrite(wp, "\n");
  }
  websWrite(wp, "</body></html>\n");
}

enum class read_result { ok, no_memory, short_read };

// Reads the open document whole into an allocated, terminated buffer.
read_result read_page(websRec* wp, long size, char*& page) {
  page = size + 1 < 0x7fffffff ? static_cast<char*>(balloc(static_cast<int>(size + 1))) : nullptr;
  if (page == nullptr) return read_result::no_memory;
  long got = 0;
  while (got < size) {
    const int n = websPageReadData(wp, page + got, static_cast<int>(size - got));
    if (n <= 0) break;
    got += n;
  }
  page[got] = '\0';
  if (got == size) return read_result::ok;
  bfree(page);
  page = nullptr;
  return read_result::short_read;
}

}  // namespace

int websAspOpen() {
  if (opens++ == 0) {
    functions = symOpen(128);
    if (functions < 0 || websAspDefine("write", websAspWrite, nullptr) < 0) return -1;
  }
  return 0;
}

void websAspClose() {
  if (opens <= 0 || --opens > 0) return;
  if (functions >= 0) symClose(functions);
  functions = -1;
}

int websAspDefine(const char* name, ejFunction fn, void* arg) {
  return ejSetGlobalFunctionDirect(functions, name, fn, arg);
}

int websAspNesting() { return nesting; }

unsigned long websAspPage() { return pages; }

void websAspSetPageEnd(void (*done)(void* arg), void* arg) {
  page_end = done;
  page_end_arg = arg;
}

void websAspClearPageEnd(void* arg) {
  if (page_end_arg == arg) websAspSetPageEnd(nullptr, nullptr);
}

int websAspOutput(websRec* wp, int n) {
  if (nesting == 0 || wp != use.wp || use.unmetered) return 0;
  if (!use.over.empty()) return -1;
  if (n > 0 && use.output + n > WEBS_ASP_MAX_OUTPUT) {
    pass_cap("Output too large");
    return -1;
  }
  if (n > 0) use.output += n;
  return 0;
}

int websAspWrite(int, websRec* wp, int argc, char** argv, void*) {
  // A function before may have completed the request.
  if (!websValid(wp)) return -1;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && websWriteBlock(wp, " ", 1) < 0) return -1;
    if (write_text(wp, argv[i], std::strlen(argv[i])) < 0) return -1;
  }
  return 0;
}

int scriptEval(int language, const char* script, char** emsg, int eid) {
  if (emsg != nullptr) *emsg = nullptr;
  if (language != WEBS_LANGUAGE_SCRIPT) return -1;
  return ejEval(eid, script, emsg) != nullptr ? 0 : -1;
}

int websAspRequest(websRec* wp, char* localPath) {
  if (nesting >= WEBS_ASP_MAX_NESTING) {
    websPageClose(wp);
    return -1;
  }
  if (nesting == 0) {
    use = request_use{};
    use.wp = wp;
    use.deadline = zt::platform::current_clock().monotonic() + WEBS_ASP_MAX_RUN_TIME;
  } else if (!use.over.empty() || ++use.includes > WEBS_ASP_MAX_INCLUDES) {
    pass_cap("Too many includes");
    websPageClose(wp);
    return -1;
  }
  page_nesting nested;
  wp->flags |= WEBS_HEADER_DONE;
  const int eid = ejOpenEngine(wp->cgiVars, functions);
  if (eid < 0) {
    websError(wp, 200, "Can't create %s engine", WEBS_SCRIPT_ENGINE);
    return -1;
  }
  page_engine engine(eid);
  ejSetUserHandle(eid, wp);

  websStatType st;
  if (websPageStat(wp, localPath, websGetRequestPath(wp), &st) < 0) {
    websError(wp, 200, "Can't stat %s", localPath);
    return -1;
  }
  char* page = nullptr;
  const read_result read = read_page(wp, st.size, page);
  if (read != read_result::ok) {
    if (read == read_result::no_memory)
      websError(wp, 200, "Can't get memory");
    else
      websError(wp, 200, "Cant read %s", localPath);
    return -1;
  }
  websPageClose(wp);

  // Past a cap: the first page to see it shows it, with the script it was
  // running; every page stops.
  auto at_cap = [&](const char* script) {
    if (use.over.empty()) return false;
    if (!use.shown && websValid(wp)) {
      use.shown = true;
      use.unmetered = true;
      error_block(wp, use.over.c_str(), script);
      use.unmetered = false;
    }
    return true;
  };

  int rc = 0;
  bool stopped = false;
  char* end = page + st.size;
  char* p = page;
  while (char* open = const_cast<char*>(find(p, end, "<%"))) {
    write_text(wp, p, static_cast<std::size_t>(open - p));
    if (at_cap("")) {
      stopped = true;
      break;
    }
    char* script = past_language(open + 2, end);
    char* close = const_cast<char*>(find(script, end, "%>"));
    if (close == nullptr) {
      websError(wp, 200, "Unterminated script in %s: \n", localPath);
      rc = -1;
      stopped = true;
      break;
    }
    *close = '\0';
    script = const_cast<char*>(skip_blanks(script, close));
    join_continued_lines(script);
    if (*script) {
      char* emsg = nullptr;
      const bool failed = scriptEval(WEBS_LANGUAGE_SCRIPT, script, &emsg, eid) < 0;
      if (!websValid(wp)) {
        // A function completed the request.
        bfreeSafe(emsg);
        rc = -1;
        stopped = true;
        break;
      }
      if (failed && ejOverLimit(eid)) pass_cap(emsg);
      if (at_cap(script)) {
        bfreeSafe(emsg);
        stopped = true;
        break;
      }
      if (failed) {
        error_block(wp, emsg, script);
        bfreeSafe(emsg);
        stopped = true;
        break;
      }
      bfreeSafe(emsg);
    }
    p = close + 2;
  }
  if (!stopped) {
    write_text(wp, p, static_cast<std::size_t>(end - p));
    at_cap("");
  }
  if (!use.over.empty() && nesting > 1) rc = -1;
  if (websValid(wp)) websPageClose(wp);
  bfree(page);
  return rc;
}
