// CGI calls: the handler of the CGI prefix, the record of each running call
// and its completion on the loop's passes.
#include "zlb/webserver/ws/cgi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "zlb/webserver/ws/extensions.h"
#include "zlb/webserver/ws/handler.h"

namespace {

constexpr int CGI_PATH_MAX = 254;   // the copied request path
constexpr int CGI_TEXT_MAX = 254;   // each formatted text: at most 191 characters
constexpr int CGI_OUTPUT_PIECE = 254;
constexpr int CGI_OUTPUT_TRIES = 100;

struct cgiRec {
  websRec* wp;
  void* arg;
  char* stdIn;
  char* stdOut;
  char* cgiPath;
  char** argv;
  char** envp;
  char* query;  // the decoded query argv points into
  int handle;
  long fplacemark;
};

std::vector<cgiRec*> calls;

// A null-terminated vector of pointers that grows by doubling.
struct vec {
  char** items = nullptr;
  int count = 0;
  int room = 0;
  bool add(char* item) {
    if (count + 1 >= room) {
      const int bigger = room == 0 ? 8 : room * 2;
      auto* grown = static_cast<char**>(brealloc(items, bigger * static_cast<int>(sizeof(char*))));
      if (grown == nullptr) return false;
      items = grown;
      room = bigger;
    }
    items[count++] = item;
    items[count] = nullptr;
    return true;
  }
};

void free_strings(char** v) {
  if (v == nullptr) return;
  for (char** p = v; *p; ++p) bfree(*p);
  bfree(v);
}

void free_record(cgiRec* cp) {
  free_strings(cp->envp);
  bfreeSafe(cp->argv);
  bfreeSafe(cp->query);
  bfreeSafe(cp->cgiPath);
  bfreeSafe(cp->stdIn);
  bfreeSafe(cp->stdOut);
  bfree(cp);
}

// name=value, or name=prefix/name with a third part.
bool add_env(vec& env, const char* name, const char* value, const char* prefix = nullptr,
             const char* segment = nullptr) {
  char* text = nullptr;
  if (prefix != nullptr)
    fmtAlloc(&text, CGI_TEXT_MAX, "%s=%s/%s", name, prefix, segment);
  else
    fmtAlloc(&text, CGI_TEXT_MAX, "%s=%s", name, value ? value : "(null)");
  if (text == nullptr) return false;
  if (!env.add(text)) {
    bfree(text);
    return false;
  }
  return true;
}

// Newly written output of the call's output file, behind a status line.
void gather_output(cgiRec* cp) {
  if (cp->stdOut == nullptr) return;
  struct stat st;
  if (::stat(cp->stdOut, &st) != 0 || st.st_size <= cp->fplacemark) return;
  const int fd = ::open(cp->stdOut, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (cp->fplacemark == 0) websWrite(cp->wp, "HTTP/1.0 200 OK\r\n");
  char piece[CGI_OUTPUT_PIECE];
  for (;;) {
    const ssize_t n = ::pread(fd, piece, sizeof(piece), cp->fplacemark);
    if (n <= 0) break;
    websWriteBlock(cp->wp, piece, static_cast<int>(n));
    cp->fplacemark += n;
  }
  ::close(fd);
}

}  // namespace

int websCgiHandler(websRec* wp, char* prefix, char*, void* arg, char*, char* path, char* query) {
  char copy[CGI_PATH_MAX + 1];
  std::strncpy(copy, path ? path : "", CGI_PATH_MAX);
  copy[CGI_PATH_MAX] = '\0';
  // The name is the segment behind the prefix: /cgi/upload/x gives upload.
  char* name = copy[0] ? std::strchr(copy + 1, '/') : nullptr;
  if (name == nullptr) {
    websError(wp, 200, "Missing CGI name");
    return 1;
  }
  ++name;
  if (char* end = std::strchr(name, '/')) *end = '\0';

  auto* cp = static_cast<cgiRec*>(balloc(sizeof(cgiRec)));
  if (cp == nullptr) {
    websError(wp, 200, "failed to spawn CGI task");
    return 1;
  }
  std::memset(cp, 0, sizeof(*cp));
  cp->wp = wp;
  cp->arg = arg;
  cp->handle = -1;
  fmtAlloc(&cp->cgiPath, CGI_TEXT_MAX, "%s/%s/%s", websGetDefaultDir(), prefix, name);

  bool ok = cp->cgiPath != nullptr;
  vec args;
  ok = ok && args.add(cp->cgiPath);
  // A query without '=' is the program's arguments, cut at spaces.
  if (ok && query != nullptr && *query && std::strchr(query, '=') == nullptr) {
    cp->query = bstrdup(query);
    ok = cp->query != nullptr;
    if (ok) {
      websDecodeUrl(cp->query, cp->query, static_cast<int>(std::strlen(cp->query)));
      char* save = nullptr;
      for (char* piece = strtok_r(cp->query, " ", &save); ok && piece; piece = strtok_r(nullptr, " ", &save))
        ok = args.add(piece);
    }
  }
  cp->argv = args.items;

  vec env;
  ok = ok && add_env(env, "PATH_TRANSLATED", cp->cgiPath);
  ok = ok && add_env(env, "SCRIPT_NAME", nullptr, prefix, name);
  ok = ok && add_env(env, "REMOTE_USER", wp->userName);
  ok = ok && add_env(env, "AUTH_TYPE", wp->authType);
  for (sym_t* s = symFirst(wp->cgiVars); ok && s != nullptr; s = symNext(wp->cgiVars)) {
    if (s->content.type != VALUE_STRING || s->content.payload.string == nullptr) continue;
    const char* key = s->name.payload.string;
    if (std::strcmp(key, "REMOTE_HOST") == 0 || std::strcmp(key, "HTTP_AUTHORIZATION") == 0) continue;
    ok = add_env(env, key, s->content.payload.string);
  }
  cp->envp = env.items;
  if (ok && cp->envp == nullptr) ok = false;

  // The record takes the input file over: from here it, not the request,
  // removes the file.
  if (ok) {
    cp->stdIn = wp->cgiStdin != nullptr ? wp->cgiStdin : websGetCgiCommName();
    wp->cgiStdin = nullptr;
    ok = cp->stdIn != nullptr;
  }
  if (!ok) {
    if (cp->stdIn != nullptr) ::unlink(cp->stdIn);
    free_record(cp);
    websError(wp, 200, "failed to spawn CGI task");
    return 1;
  }

  // A CGI call has no time limit; the program may complete the request
  // inside the launch, which releases it.
  websTimeoutCancel(wp);
  cp->handle = websLaunchCgiProc(arg, wp, cp->cgiPath, cp->argv, cp->envp, cp->stdIn, cp->stdOut);
  if (cp->handle == -1) {
    ::unlink(cp->stdIn);
    free_record(cp);
    if (websValid(wp)) websError(wp, 200, "failed to spawn CGI task");
    return 1;
  }
  calls.push_back(cp);
  return 1;
}

void websCgiCleanup() {
  for (std::size_t i = 0; i < calls.size();) {
    cgiRec* cp = calls[i];
    gather_output(cp);
    if (websCheckCgiProc(cp->arg, cp->handle) != 0) {
      ++i;
      continue;
    }
    if (cp->stdOut != nullptr) {
      for (int tries = 0; cp->fplacemark == 0 && tries < CGI_OUTPUT_TRIES; ++tries) gather_output(cp);
      if (websValid(cp->wp)) {
        if (cp->fplacemark == 0)
          websError(cp->wp, 200, "CGI generated no output");
        else
          websDone(cp->wp, 200);
      }
      ::unlink(cp->stdOut);
    }
    ::unlink(cp->stdIn);
    calls.erase(calls.begin() + static_cast<long>(i));
    free_record(cp);
  }
}

int websCgiCount() { return static_cast<int>(calls.size()); }
