// The TLS channel of a socket built with a secure context: the counted SSL
// handle shared by the socket, its readers and writers and its text output,
// and the send, receive, handshake and shutdown loops over a non-blocking
// descriptor, driven by SSL_get_error. Only the server role exists.
#pragma once

#include <atomic>
#include <string>

#include "zlb/tcpip/socket-io.h"

typedef struct ssl_st SSL;

namespace zlb::tcpip {

class secure_context;

// Under the process-wide critical section: a new user of the handle (null
// when there is none), and one user fewer; the last frees it.
SSL* secure_lock_handle(SSL* handle, int* refs);
// The same for the handle a field holds, read inside the section.
SSL* secure_lock_handle(SSL** handle, int* refs);
void secure_unlock_handle(SSL** handle, int* refs);

// A handle over the descriptor with one reference (the socket's); none
// without a context. Throws zlb::tcpip::error with the where-text.
SSL* make_secure_handle(secure_context* context, int fd, int* refs, char const* where);
[[noreturn]] void throw_secure_error(char const* where);

// All len bytes through TLS, waiting up to limit_us each time; the count
// or -1 with errno. Throws on a library error.
int tls_send(SSL** handle, int* refs, std::atomic<int> const* fd, unsigned long limit_us, char const* buf, int len,
             char const* where, io::cutoff const* stop = nullptr);
// One read through TLS: the count, 0 at the peer's close, -1 with errno
// after a wait that ran out. Throws on a library or descriptor error.
int tls_recv(SSL** handle, int* refs, std::atomic<int> const* fd, unsigned long limit_us, char* buf, int len);
// The server side of the handshake, and the close notification. Throw
// when they cannot complete.
void secure_accept(SSL** handle, int* refs, std::atomic<int> const* fd, unsigned long limit_us, char const* where);
void secure_shutdown(SSL** handle, int* refs, std::atomic<int> const* fd, unsigned long limit_us, char const* where);

// Trace lines of the TLS loops (the socket trace switch).
void secure_trace(bool on);

}  // namespace zlb::tcpip
