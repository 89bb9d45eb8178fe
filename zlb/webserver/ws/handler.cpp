// The URL handler table and its dispatch, published directories and the
// form handler.
#include "zlb/webserver/ws/handler.h"

#include <cstdlib>
#include <cstring>

#include "zlb/webserver/ws/extensions.h"

namespace {

// Keeps a table of URL handlers ordered by flag and prefix, and walks it for a request until a
// handler answers. Defining an entry copies its strings and sorts the table again, so an index may
// name another entry afterwards. Deleting only clears the function pointer; slot and strings stay
// until the last close. A published directory is an entry of the same table whose handler sets a
// new request path and lets the walk go on. Forms live apart, in a symbol table that must be open
// before names are entered.
websUrlHandler* handlers = nullptr;
int handler_count = 0;
// Counts opens, so that the first one opens ASP and only the matching last close frees the table.
int handler_opens = 0;
int forms = -1;

constexpr int FORM_PATH_MAX = 254;

// The first-flag is tested first, so an entry with both flags (1 | 2 = 3) ranks 0.
int rank(const websUrlHandler& h) {
  if (h.flags & WEBS_HANDLER_FIRST) return 0;
  if (h.flags & WEBS_HANDLER_LAST) return 2;
  return 1;
}

// First-flagged first, last-flagged last, the rest by descending prefix, so
// that a longer prefix runs before a shorter one that begins it.
int compare(const void* a, const void* b) {
  const auto& x = *static_cast<const websUrlHandler*>(a);
  const auto& y = *static_cast<const websUrlHandler*>(b);
  if (rank(x) != rank(y)) return rank(x) - rank(y);
  // "/status/x" compares greater than "/status", so negating puts it ahead; an empty prefix ends
  // its rank. Equal prefixes come in no fixed order, as qsort is not stable.
  return -std::strcmp(x.urlPrefix, y.urlPrefix);
}

// Runs of '/' become one, in place.
void collapse_slashes(char* s) {
  if (s == nullptr) return;
  char* o = s;
  // The writer never overtakes the reader, and a slash is dropped only after a slash already
  // written: "//a///b" becomes "/a/b".
  for (char* p = s; *p; ++p)
    if (!(*p == '/' && o > s && o[-1] == '/')) *o++ = *p;
  *o = '\0';
}

// With prefix "/docs" and path "/docs/a.htm" the rest is "a.htm". Returning WEBS_NOT_HANDLED
// leaves the answer to a later entry.
int publish_handler(websRec* wp, char* prefix, char* webDir, void*, char*, char* path, char*) {
  const char* rest = path + std::strlen(prefix);
  if (*rest == '/') ++rest;
  websSetRequestPath(wp, webDir, rest);
  return WEBS_NOT_HANDLED;
}

}  // namespace

int websUrlHandlerOpen() {
  if (handler_opens++ == 0) websAspOpen();
  return 0;
}

void websUrlHandlerClose() {
  if (handler_opens <= 0 || --handler_opens > 0) return;
  websAspClose();
  for (int i = 0; i < handler_count; ++i) {
    bfreeSafe(handlers[i].webDir);
    bfreeSafe(handlers[i].urlPrefix);
  }
  bfreeSafe(handlers);
  handlers = nullptr;
  handler_count = 0;
}

int websUrlHandlerDefine(const char* prefix, const char* webDir, void* arg, websUrlHandlerType handler, int flags) {
  auto* table = static_cast<websUrlHandler*>(
      brealloc(handlers, (handler_count + 1) * static_cast<int>(sizeof(websUrlHandler))));
  if (table == nullptr) return -1;
  // Stored before the string copies can fail, since brealloc may have moved the block. The count
  // rises only once the entry is complete, so after a failure the next definition reuses the slot.
  handlers = table;
  websUrlHandler& h = handlers[handler_count];
  h.handler = handler;
  h.webDir = bstrdup(webDir ? webDir : "");
  // A null prefix becomes empty; its length of 0 makes the comparison in the dispatch match every
  // path.
  h.urlPrefix = bstrdup(prefix ? prefix : "");
  if (h.webDir == nullptr || h.urlPrefix == nullptr) {
    bfreeSafe(h.webDir);
    bfreeSafe(h.urlPrefix);
    return -1;
  }
  h.len = static_cast<int>(std::strlen(h.urlPrefix));
  h.arg = arg;
  h.flags = flags;
  ++handler_count;
  std::qsort(handlers, static_cast<std::size_t>(handler_count), sizeof(websUrlHandler), compare);
  return 0;
}

// Clears the first entry with this function and keeps the slot, so a walk in progress keeps its
// indexes.
int websUrlHandlerDelete(websUrlHandlerType handler) {
  for (int i = 0; i < handler_count; ++i) {
    if (handlers[i].handler == handler) {
      handlers[i].handler = nullptr;
      return 0;
    }
  }
  return -1;
}

int websUrlArgHandlerDelete(void* arg, websUrlHandlerType handler) {
  for (int i = 0; i < handler_count; ++i) {
    if (handlers[i].handler == handler && handlers[i].arg == arg) {
      handlers[i].handler = nullptr;
      return 0;
    }
  }
  return -1;
}

int websUrlHandlerRequest(websRec* wp) {
  socketDeleteHandler(wp->sid);
  wp->state = WEBS_PROCESSING;
  websSetRequestPath(wp, websGetDefaultDir(), nullptr);
  collapse_slashes(wp->path);
  collapse_slashes(wp->url);
  bool env_set = false;
  // By index: a handler may define or delete handlers meanwhile.
  for (int i = 0; i < handler_count; ++i) {
    // A copy, because a handler that defines another may move or reorder the table under a
    // reference.
    websUrlHandler h = handlers[i];
    // The path is fetched anew for each entry, as an earlier handler may have changed it.
    if (h.handler == nullptr || std::strncmp(h.urlPrefix, websGetRequestPath(wp), static_cast<std::size_t>(h.len)) != 0)
      continue;
    if (!env_set) {
      websSetEnv(wp);
      env_set = true;
    }
    const int r = h.handler(wp, h.urlPrefix, h.webDir, h.arg, wp->url, wp->path, wp->query);
    if (r == WEBS_HANDLED) return 1;
    if (r == WEBS_RUN_AGAIN) {
      wp->state = WEBS_RERUN;
      // The timer runs the handlers again; a request whose timer was taken
      // away (a CGI call) gets one, or it would wait for ever.
      if (wp->timeout >= 0)
        websReschedCallBack(wp->timeout, 1000);
      else
        wp->timeout = websSchedCallBack(1000, websTimeout, wp);
      return 1;
    }
    // The record is gone although the handler did not say so; going on would touch freed memory.
    if (!websValid(wp)) {
      trace(0, "webs: handler %s called websDone, but didn't return 1\n", h.urlPrefix);
      return 1;
    }
  }
  websError(wp, 200, "No handler for this URL");
  return 0;
}

int websPublish(const char* prefix, const char* dir) {
  return websUrlHandlerDefine(prefix, dir, nullptr, publish_handler, 0);
}

const char* websGetPublishDir(const char* path, const char** prefix) {
  for (int i = 0; i < handler_count; ++i) {
    const websUrlHandler& h = handlers[i];
    // Entries with an empty prefix are passed over, as they would match any path. The strings
    // returned belong to the table.
    if (h.len > 0 && std::strncmp(h.urlPrefix, path, static_cast<std::size_t>(h.len)) == 0) {
      if (prefix != nullptr) *prefix = h.urlPrefix;
      return h.webDir;
    }
  }
  return nullptr;
}

// --- forms -------------------------------------------------------------------

int websFormOpen() {
  forms = symOpen(64);
  return forms < 0 ? -1 : 0;
}

void websFormClose() {
  if (forms >= 0) symClose(forms);
  forms = -1;
}

int websFormDefine(const char* name, websFormType fn, void* arg) {
  if (fn == nullptr) return -1;
  // Function and argument travel as long and are cast back in websFormHandler, so long must be
  // able to hold a pointer.
  symEnter(forms, name, valueInteger(reinterpret_cast<long>(fn)), reinterpret_cast<long>(arg));
  return 0;
}

int websFormHandler(websRec* wp, char*, char*, void*, char*, char* path, char* query) {
  char copy[FORM_PATH_MAX + 1];
  std::strncpy(copy, path, FORM_PATH_MAX);
  copy[FORM_PATH_MAX] = '\0';
  // The search starts after the leading slash: "/goform/save/x" finds the slash before "save", and
  // the next one is cut to leave just "save".
  char* slash = copy[0] ? std::strchr(copy + 1, '/') : nullptr;
  if (slash == nullptr) {
    websError(wp, 200, "Missing form name");
    return WEBS_HANDLED;
  }
  char* name = slash + 1;
  if (char* end = std::strchr(name, '/')) *end = '\0';
  sym_t* s = symLookup(forms, name);
  if (s == nullptr || s->content.type != VALUE_INTEGER) {
    websError(wp, 200, "Form %s is not defined", name);
    return WEBS_HANDLED;
  }
  auto fn = reinterpret_cast<websFormType>(s->content.payload.integer);
  fn(wp, name, query, reinterpret_cast<void*>(s->arg));
  return WEBS_HANDLED;
}
