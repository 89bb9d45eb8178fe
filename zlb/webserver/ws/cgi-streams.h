// The process-wide switch of the engine's streamed CGI uploads: while it is
// set, the body of a request to a stream path goes to the request's CGI
// standard-input file like any other. The shell's maintenance commands
// turn it; the engine reads it when a request's body begins.
#pragma once

#include <atomic>

// 1 while the streams are off, 0 (at start) while they are on; written and
// read from different threads.
extern std::atomic<int> cgi_streams_disabled;

// Stores the switch: 1 turns the streams off, 0 back on. It affects the
// requests whose body begins afterwards.
void websCGIStreamsDisable(int disable);
