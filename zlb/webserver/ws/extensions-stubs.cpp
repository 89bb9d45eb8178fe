// What the web server object supplies to the engine's CGI path, for an
// engine used without that object (which then serves no CGI): weak, so
// that the object's own definitions take their place when it is linked.
#include "zlb/webserver/ws/cgi.h"

__attribute__((weak)) char* websGetCgiCommName() { return nullptr; }
__attribute__((weak)) int websLaunchCgiProc(void*, websRec*, char*, char**, char**, char*, char*) { return -1; }
__attribute__((weak)) int websCheckCgiProc(void*, int) { return 0; }

