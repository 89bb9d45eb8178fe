// CGI requests: the handler of the CGI prefix prepares a classic CGI call
// (program path, argument vector, environment, input file) and hands it to
// the web server object, which runs the program inside the daemon; the loop
// then finishes each call and removes its input file.
#pragma once

#include "zlb/webserver/ws/webs.h"

// The URL handler of the CGI prefix (the argument is the web server
// object). Always answers 1.
int websCgiHandler(websRec* wp, char* prefix, char* webDir, void* arg, char* url, char* path, char* query);
// Finishes the calls that have ended; once per pass of the engine loop.
void websCgiCleanup();
// Calls still recorded.
int websCgiCount();

// Implemented by the web server object: starts a call and gives its handle
// (-1 when it cannot be started); whether a call still runs (0 when it has
// finished); a fresh name for a CGI input file, created empty for the
// request alone (null when none can be had).
int websLaunchCgiProc(void* arg, websRec* wp, char* path, char** argv, char** envp, char* stdinPath,
                      char* stdoutPath);
int websCheckCgiProc(void* arg, int handle);
char* websGetCgiCommName();
