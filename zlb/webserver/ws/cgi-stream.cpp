// The body routing of CGI requests: stream handlers, spawn paths and the
// sessions of the requests.
#include "zlb/webserver/ws/cgi-stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "zlb/webserver/ws/extensions.h"

namespace {

// New entries go in at the front of both lists, so when a path is registered twice the later
// handler is the one found. The pointers carry no lock, unlike the atomic below, which is why
// registration belongs to start-up, before requests are served.
cgi_stream_handler* cgi_stream_handlers = nullptr;
cgi_spawn_path* cgi_spawn_paths = nullptr;
std::atomic<long> cgi_body_max{WEBS_CGI_BODY_DEFAULT};

// Registration copies live as long as the process: plain heap, not the
// engine's pool, which is closed and opened again with the engine.
char* copy(const char* s) {
  const std::size_t n = std::strlen(s ? s : "") + 1;
  char* p = new char[n];
  std::memcpy(p, s ? s : "", n);
  return p;
}

// Null until the request's first websCGIStreamOpen, and again after the cleanup; callers test for
// it.
cgi_stream_session* session_of(websRec* wp) { return static_cast<cgi_stream_session*>(wp->stream); }

}  // namespace

void websCGIStreamDefineHandler(const char* path, cgiStreamOpen_t open, cgiStreamWrite_t write,
                                cgiStreamClose_t close, cgiStreamCleanup_t cleanup) {
  auto* h = new cgi_stream_handler{copy(path), open, write, close, cleanup, cgi_stream_handlers};
  cgi_stream_handlers = h;
}

void websCGISpawnDefinePath(const char* path) { cgi_spawn_paths = new cgi_spawn_path{copy(path), cgi_spawn_paths}; }

int websCGISpawnCheckRequest(websRec* wp) {
  if (wp->path == nullptr) return 0;
  // The whole path must match: an entry "/a" does not cover "/a/b".
  for (cgi_spawn_path* p = cgi_spawn_paths; p != nullptr; p = p->next)
    if (std::strcmp(p->path, wp->path) == 0) return 1;
  return 0;
}

int websCGIStreamsDisabled() { return cgi_streams_disabled.load(); }

void websSetCgiBodyMax(long bytes) { cgi_body_max.store(bytes); }
long websGetCgiBodyMax() { return cgi_body_max.load(); }

int websCGIStreamOpen(websRec* wp) {
  cgi_stream_session* s = session_of(wp);
  if (s == nullptr) {
    s = static_cast<cgi_stream_session*>(balloc(sizeof(cgi_stream_session)));
    if (s == nullptr) return -1;
    *s = cgi_stream_session{1, -1, nullptr, 0};
    // The switch is read only while the session is being made, so turning it in the middle of a
    // body does not move that body from its handler to the file.
    if (!cgi_streams_disabled.load() && wp->path != nullptr) {
      for (cgi_stream_handler* h = cgi_stream_handlers; h != nullptr; h = h->next) {
        if (std::strcmp(h->path, wp->path) == 0) {
          s->to_file = 0;
          s->handler = h;
          break;
        }
      }
    }
    // The session is attached before the handler's open runs; until that returns,
    // websCGIStreamGetArg gives null.
    wp->stream = s;
    if (s->handler != nullptr) s->handle = reinterpret_cast<long>(s->handler->open(wp));
  }
  // A repeated call keeps a handler's session as it is but opens the file again and overwrites the
  // descriptor, so in file mode a websCGIStreamClose must come between two opens.
  if (!s->to_file) return 1;
  // The input file was made for this request alone (websGetCgiCommName):
  // only appended to, never created or followed here.
  s->handle = -1;
  if (wp->cgiStdin != nullptr) s->handle = ::open(wp->cgiStdin, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  return static_cast<int>(s->handle);
}

int websCGIStreamWrite(websRec* wp, const char* data, int length) {
  cgi_stream_session* s = session_of(wp);
  if (s == nullptr) return std::printf("no streaming session!\n");
  if (!s->to_file)
    return s->handler->write(reinterpret_cast<void*>(s->handle), wp,
                             reinterpret_cast<unsigned char*>(const_cast<char*>(data)), length);
  // The count may be smaller than length, as with any write, so the caller has to look at it.
  if (s->handle < 0) return -1;
  return static_cast<int>(::write(static_cast<int>(s->handle), data, static_cast<std::size_t>(length)));
}

int websCGIStreamClose(websRec* wp, int final) {
  cgi_stream_session* s = session_of(wp);
  if (s == nullptr) {
    std::printf("close no streaming session!\n");
    return -1;
  }
  // The file is closed whatever final says, and the next open appends to it. A handler keeps its
  // handle between chunks and is closed only by a final call, which should come once, since
  // complete is not tested here.
  if (s->to_file) {
    const int r = s->handle >= 0 ? ::close(static_cast<int>(s->handle)) : -1;
    s->handle = -1;
    return r;
  }
  if (final) {
    s->complete = 1;
    s->handler->close(reinterpret_cast<void*>(s->handle), wp);
  }
  return 0;
}

void websCGIStreamCleanup(websRec* wp) {
  cgi_stream_session* s = session_of(wp);
  if (s == nullptr) return;
  if (s->to_file && s->handle >= 0) ::close(static_cast<int>(s->handle));
  // This runs whether or not the handler's close did, so a body broken off halfway still gives its
  // handle back.
  if (s->handler != nullptr && s->handler->cleanup != nullptr)
    s->handler->cleanup(reinterpret_cast<void*>(s->handle));
  wp->stream = nullptr;
  bfree(s);
}

void* websCGIStreamGetArg(websRec* wp) {
  cgi_stream_session* s = session_of(wp);
  // In file mode handle is a descriptor number, which must not be passed off as a pointer.
  if (s == nullptr || s->to_file) return nullptr;
  return reinterpret_cast<void*>(s->handle);
}
