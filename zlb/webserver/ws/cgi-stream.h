// Bodies of CGI requests: into the request's CGI input file, or chunk by
// chunk to the stream handler registered for the request's path; and the
// spawn paths, whose POST handlers read the body from the connection
// themselves.
#pragma once

#include "zlb/webserver/ws/cgi-streams.h"
#include "zlb/webserver/ws/webs.h"

using cgiStreamOpen_t = void* (*)(websRec* wp);
using cgiStreamWrite_t = int (*)(void* handle, websRec* wp, unsigned char* data, int length);
using cgiStreamClose_t = void (*)(void* handle, websRec* wp);
using cgiStreamCleanup_t = void (*)(void* handle);

struct cgi_stream_handler {
  char* path;
  cgiStreamOpen_t open;
  cgiStreamWrite_t write;
  cgiStreamClose_t close;
  cgiStreamCleanup_t cleanup;
  cgi_stream_handler* next;
};

struct cgi_spawn_path {
  char* path;
  cgi_spawn_path* next;
};

// One per request with body data, owned by the request (websRec::stream).
struct cgi_stream_session {
  int to_file;               // 1: the CGI input file; 0: a stream handler
  long handle;               // the file's descriptor, or the handler's handle
  cgi_stream_handler* handler;
  int complete;              // the handler's close ran at the body's end
};

// Registrations (start-up; entries live as long as the process).
void websCGIStreamDefineHandler(const char* path, cgiStreamOpen_t open, cgiStreamWrite_t write,
                                cgiStreamClose_t close, cgiStreamCleanup_t cleanup);
void websCGISpawnDefinePath(const char* path);
// Whether the stream paths are off (websCGIStreamsDisable, cgi-streams.h).
int websCGIStreamsDisabled();
// The handle of a stream-mode session, 0 otherwise.
void* websCGIStreamGetArg(websRec* wp);

// The most a CGI body may hold (bytes); a larger one is refused with 413.
inline constexpr long WEBS_CGI_BODY_DEFAULT = 64L * 1024 * 1024;
void websSetCgiBodyMax(long bytes);
long websGetCgiBodyMax();
