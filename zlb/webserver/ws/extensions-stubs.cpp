// Stand-ins for the engine's extensions that are not built yet: no CGI path
// is set and no HTTPS connection is accepted, so requests reach only the
// ASP entry, which answers that pages with scripts are not served.
#include "zlb/webserver/ws/extensions.h"

int websAspOpen() { return 0; }
void websAspClose() {}

int websAspRequest(websRec* wp, char*) {
  // The default handler has sent the header lines already.
  wp->flags |= WEBS_HEADER_DONE;
  websError(wp, 501, "ASP pages are not served");
  return -1;
}

char* websGetCgiCommName() { return nullptr; }

int websCGISpawnCheckRequest(websRec*) { return 0; }
int websCGIStreamOpen(websRec*) { return -1; }
int websCGIStreamWrite(websRec*, const char*, int) { return -1; }
int websCGIStreamClose(websRec*, int) { return -1; }
void websCGIStreamCleanup(websRec*) {}

int websSSLRead(websRec*, char*, int) { return -1; }
int websSSLGets(websRec*, char** line) {
  *line = nullptr;
  return -1;
}
int websSSLWrite(websRec*, const char*, int) { return -1; }
int websSSLFlush(websRec*) { return -1; }
int websSSLEof(void*) { return -1; }
int websSSLFree(void*) { return 0; }
