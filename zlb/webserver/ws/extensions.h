// What the request code calls of the engine's extensions: the ASP page
// processor, the CGI path and its body streams, the CGI input file names of
// the web server object, and the HTTPS connection functions.
#pragma once

#include "zlb/webserver/ws/asp.h"
#include "zlb/webserver/ws/webs.h"

// The CGI path prefix (none: null): a request whose URL contains it is a
// CGI request.
void websSetCgiPath(const char* prefix);
const char* websGetCgiPath();
// A fresh name for a CGI input file, allocated; null when none can be had.
// The web server object gives it; an engine without one has no CGI.
char* websGetCgiCommName();

// Body streams of CGI requests and the spawn paths.
int websCGISpawnCheckRequest(websRec* wp);
int websCGIStreamOpen(websRec* wp);
int websCGIStreamWrite(websRec* wp, const char* data, int length);
int websCGIStreamClose(websRec* wp, int final);
void websCGIStreamCleanup(websRec* wp);

// HTTPS: the certificate, key and client-authority files, kept for the
// opening of the HTTPS side; then its connections (request flag
// WEBS_SECURE).
void websSSLSetCertPaths(const char* certificate, const char* key, int useCa, const char* caFile,
                         const char* caPath);
int websSSLRead(websRec* wp, char* buffer, int length);
int websSSLGets(websRec* wp, char** line);
int websSSLWrite(websRec* wp, const char* buffer, int length);
int websSSLFlush(websRec* wp);
// Ends a completed response with the TLS close notification, so that the
// client can tell its end from a connection cut short.
void websSSLCloseNotify(websRec* wp);
int websSSLEof(void* session);
int websSSLFree(void* session);
