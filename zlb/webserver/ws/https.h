// The engine's HTTPS side: one TLS server context, the listener on port
// 443, the handshake driven by socket events, and the line, body, write and
// flush functions that the request code uses for HTTPS requests (request
// flag WEBS_SECURE). TLS records go through the connection's own socket
// queues, so no TLS connection ever makes the engine thread wait.
#pragma once

#include "zlb/webserver/ws/extensions.h"

inline constexpr int WEBS_SSL_PORT = 443;

// 0 when the context and the listener are up; -1 otherwise (HTTP runs on).
int websSSLOpen();
// Frees the context, closes the listener and gives the library back.
void websSSLClose();
int websSSLIsOpen();
// Load a PEM certificate or key into the open context and check the pair.
int websSSLSetCertFile(const char* path);
int websSSLSetKeyFile(const char* path);
