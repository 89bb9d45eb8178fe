// The streamed uploads' switch.
#include "zlb/webserver/ws/cgi-streams.h"

std::atomic<int> cgi_streams_disabled{0};

void websCGIStreamsDisable(int disable) { cgi_streams_disabled.store(disable); }
