// Stand-ins for the engine's extensions that are not built yet: no CGI path
// is set and no HTTPS connection is accepted, so requests never reach them.
#include "zlb/webserver/ws/extensions.h"

char* websGetCgiCommName() { return nullptr; }

int websCGISpawnCheckRequest(websRec*) { return 0; }
int websCGIStreamOpen(websRec*) { return -1; }
int websCGIStreamWrite(websRec*, const char*, int) { return -1; }
int websCGIStreamClose(websRec*, int) { return -1; }
void websCGIStreamCleanup(websRec*) {}

void websSSLSetCertPaths(const char*, const char*, int, const char*, const char*) {}

int websSSLRead(websRec*, char*, int) { return -1; }
int websSSLGets(websRec*, char** line) {
  *line = nullptr;
  return -1;
}
int websSSLWrite(websRec*, const char*, int) { return -1; }
int websSSLFlush(websRec*) { return -1; }
int websSSLEof(void*) { return -1; }
int websSSLFree(void*) { return 0; }
