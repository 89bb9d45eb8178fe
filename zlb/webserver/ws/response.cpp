// Answering a request: writes to the connection, the status and header
// lines, error pages and redirects, completion, and the request's timer.
//
// Writes never make the engine thread wait for the peer: websWriteBlock
// queues up to SOCKET_BACKLOG_MAX bytes per connection (beyond that it waits
// on this one socket within the socket's budget, then fails), and websDone
// leaves what is still queued to be sent in the background before the
// connection closes (after an error answer, draining what the client still
// sends for a while first).
#include <cstring>

#include "zlb/webserver/ws/asp.h"
#include "zlb/webserver/ws/credentials.h"
#include "zlb/webserver/ws/extensions.h"
#include "zlb/webserver/ws/handler.h"
#include "zlb/webserver/ws/webs.h"

namespace {

constexpr int WRITE_MAX = 1000;
constexpr int PAGE_MAX = 4352;
constexpr int REDIRECT_MAX = 4176;
constexpr int LOCATION_LINE_MAX = 4352;
constexpr int SSL_CHUNK = 1024;

// A copy with '<' and '>' as "&lt;" and "&gt;".
char* escaped(const char* s) {
  if (s == nullptr) return nullptr;
  std::size_t n = 0;
  for (const char* p = s; *p; ++p) n += (*p == '<' || *p == '>') ? 4 : 1;
  char* out = static_cast<char*>(balloc(static_cast<int>(n + 1)));
  if (out == nullptr) return nullptr;
  char* o = out;
  for (const char* p = s; *p; ++p) {
    if (*p == '<') {
      std::memcpy(o, "&lt;", 4);
      o += 4;
    } else if (*p == '>') {
      std::memcpy(o, "&gt;", 4);
      o += 4;
    } else {
      *o++ = *p;
    }
  }
  *o = '\0';
  return out;
}

int write_secure(websRec* wp, const char* data, int n, bool wait) {
  int done = 0, idle = 0;
  while (done < n) {
    const int r = websSSLWrite(wp, data + done, n - done < SSL_CHUNK ? n - done : SSL_CHUNK);
    if (r < 0 || websSSLFlush(wp) < 0) return -1;
    if (r == 0) {
      // The flush waited for the peer already; a chain that still takes
      // nothing is given up.
      if (!wait || ++idle == 3) return wait ? -1 : done;
      continue;
    }
    idle = 0;
    done += r;
  }
  return done;
}

}  // namespace

int websWrite(websRec* wp, const char* format, ...) {
  char* text = nullptr;
  va_list args;
  va_start(args, format);
  const int n = fmtValloc(&text, WRITE_MAX, format, args);
  va_end(args);
  int r = 0;
  if (text != nullptr && n > 0) r = websWriteBlock(wp, text, n);
  bfreeSafe(text);
  return r;
}

int websWriteBlock(websRec* wp, const char* data, int n) {
  if (websAspOutput(wp, n) < 0) return -1;
  if (wp->flags & WEBS_SECURE) return write_secure(wp, data, n, true) < 0 ? -1 : n;
  return socketWrite(wp->sid, data, n, 1) < 0 ? -1 : n;
}

int websWriteDataNonBlock(websRec* wp, const char* data, int n) {
  if (wp->flags & WEBS_SECURE) return write_secure(wp, data, n, false);
  return socketWrite(wp->sid, data, n, 0);
}

void websResponse(websRec* wp, int code, const char* message, const char* redirect) {
  if (!(wp->flags & WEBS_HEADER_DONE)) {
    wp->flags |= WEBS_HEADER_DONE;
    websWrite(wp, redirect ? "HTTP/1.0 %d %s\r\n" : "HTTP/1.1 %d %s\r\n", code, websErrorMsg(code));
    websWrite(wp, "Server: %s\r\n", WEBS_NAME);
    if (char* date = websGetDateString(nullptr)) {
      websWrite(wp, "Date: %s\r\n", date);
      bfree(date);
    }
    if (code == 401) {
      if (wp->flags & WEBS_AUTH_DIGEST) {
        char* nonce = websCalcNonce(wp);
        char* opaque = websCalcOpaque(wp);
        websWrite(wp,
                  "WWW-Authenticate: Digest realm=\"%s\",qop=\"%s\", nonce=\"%s\", opaque=\"%s\",algorithm=\"%s\", "
                  "stale=\"%s\"\r\n",
                  websGetRealm(), "auth", nonce ? nonce : "", opaque ? opaque : "", "MD5",
                  (wp->flags & WEBS_AUTH_STALE) ? "TRUE" : "FALSE");
        bfreeSafe(nonce);
        bfreeSafe(opaque);
      } else {
        websWrite(wp, "WWW-Authenticate: Basic realm=\"%s\"\r\n", websGetRealm());
      }
    }
    websWrite(wp, "Pragma: no-cache\r\nCache-Control: no-cache\r\n");
    websWrite(wp, "Content-Type: text/html\r\n");
    if (redirect != nullptr) {
      // A long location must not lose the end of its line.
      char* line = nullptr;
      const int n = fmtAlloc(&line, LOCATION_LINE_MAX, "Location: %s\r\n", redirect);
      if (line != nullptr) websWriteBlock(wp, line, n);
      bfreeSafe(line);
    }
    websWrite(wp, "\r\n");
  }
  if (!(wp->flags & WEBS_HEAD_REQUEST) && message != nullptr && *message) {
    websWriteBlock(wp, message, static_cast<int>(std::strlen(message)));
    websWriteBlock(wp, "\r\n", 2);
  }
  websDone(wp, code);
}

void websError(websRec* wp, int code, const char* format, ...) {
  // The request may be refused before its body came in full: the close
  // lets the client finish sending and read this answer.
  if (socket_t* sp = socketPtr(wp->sid)) sp->flags |= SOCKET_LINGER;
  if (wp->url != nullptr) {
    char* url = escaped(wp->url);
    bfree(wp->url);
    wp->url = url;
  }
  char* message = nullptr;
  va_list args;
  va_start(args, format);
  fmtValloc(&message, WRITE_MAX, format, args);
  va_end(args);
  char* safe = escaped(message ? message : "");
  char* page = nullptr;
  fmtAlloc(&page, PAGE_MAX,
           "<html><head><title>Document Error: %s</title></head>\r\n\t\t<body><h2>Access Error: %s</h2>\r\n\t\t"
           "<p>%s</p></body></html>\r\n",
           websErrorMsg(code), websErrorMsg(code), safe ? safe : "");
  websResponse(wp, code, page, nullptr);
  bfreeSafe(page);
  bfreeSafe(safe);
  bfreeSafe(message);
}

void websRedirect(websRec* wp, const char* url) {
  char* location = nullptr;
  if (std::strstr(url, "http://") == nullptr && std::strstr(url, "https://") == nullptr) {
    if (*url == '/') ++url;
    const char* host = websGetVar(wp, "HTTP_HOST", websGetHostUrl());
    fmtAlloc(&location, REDIRECT_MAX, (wp->flags & WEBS_SECURE) ? "https://%s/%s" : "http://%s/%s", host, url);
    url = location ? location : url;
  }
  char* body = nullptr;
  fmtAlloc(&body, REDIRECT_MAX,
           "<html><head></head><body>\r\n\t\tThis document has moved to a new <a href=\"%s\">location</a>.\r\n\t\t"
           "Please update your documents to reflect the new location.\r\n\t\t</body></html>\r\n",
           url);
  websResponse(wp, 302, body, url);
  bfreeSafe(body);
  bfreeSafe(location);
}

void websDone(websRec* wp, int) {
  socketDeleteHandler(wp->sid);
  websPageClose(wp);
  websCGIStreamCleanup(wp);
  websTimeoutCancel(wp);
  // TLS records are queued on the socket like plain output.
  if (wp->flags & WEBS_SECURE) {
    websSSLFlush(wp);
    websSSLCloseNotify(wp);
  }
  socketCloseWhenFlushed(wp->sid);
  websFree(wp);
}

void websTimeout(void* arg, int id) {
  websRec* wp = static_cast<websRec*>(arg);
  if (!websValid(wp) || wp->timeout != id) {
    websUnschedCallBack(id);
    return;
  }
  if (wp->state == WEBS_RERUN) {
    if (++wp->reruns <= WEBS_MAX_RERUNS) {
      websUrlHandlerRequest(wp);
    } else {
      websTimeoutCancel(wp);
      websDone(wp, 404);
    }
    return;
  }
  const long idle = emfNowMs() - wp->timestamp;
  if (idle < WEBS_TIMEOUT_MS) {
    // Rounded up to whole seconds, so that the timer is not due again in
    // the second it ran.
    const long rest = WEBS_TIMEOUT_MS - idle;
    websReschedCallBack(id, static_cast<int>((rest + 999) / 1000 * 1000));
    return;
  }
  websTimeoutCancel(wp);
  websDone(wp, 404);
}
