// The engine's sockets and timers: a table of sockets with buffered input,
// output and line queues, an interest mask and one event handler each; a
// poll that turns readiness into events; a processing step that accepts
// connections and calls the handlers; and a table of one-second timers.
//
// No call here makes the engine thread wait on a peer: every descriptor is
// non-blocking, partial input stays queued for the next readable event, and
// output the peer does not take yet is sent on writable events. The only
// wait is a bounded one on a single socket (socketWaitForEvent), at most
// SOCKET_WAIT_BUDGET_MS in the whole life of a socket.
#pragma once

#include "zlb/webserver/ws/runtime.h"

// Events (interest mask and current events).
inline constexpr int SOCKET_READABLE = 0x2;
inline constexpr int SOCKET_WRITABLE = 0x4;
inline constexpr int SOCKET_EXCEPTION = 0x8;

// State flags.
inline constexpr int SOCKET_EOF = 0x1;
inline constexpr int SOCKET_BROADCAST = 0x4;
inline constexpr int SOCKET_FLUSHING = 0x10;
inline constexpr int SOCKET_DATAGRAM = 0x20;
inline constexpr int SOCKET_BLOCK = 0x80;
inline constexpr int SOCKET_LISTENING = 0x100;
inline constexpr int SOCKET_CONNRESET = 0x400;
// Closed by its owner with output still queued: released once that output
// is sent, or once the peer has taken nothing for SOCKET_IDLE_MS.
inline constexpr int SOCKET_CLOSING = 0x800;
// Set by the owner before the close of a connection whose peer may still be
// sending (a request refused before its body was read): once its output is
// sent, the socket ends its sending side and drains what the peer sends, up
// to SOCKET_LINGER_BYTES or SOCKET_LINGER_MS, before it is released. Closed
// with input unread, the peer would meet a reset and lose the answer.
inline constexpr int SOCKET_LINGER = 0x1000;
// Draining (internal).
inline constexpr int SOCKET_LINGERING = 0x2000;
inline constexpr int SOCKET_LINGER_BYTES = 1024 * 1024;
inline constexpr long SOCKET_LINGER_MS = 2000;

// Output queued per socket beyond its output queue (socketWrite with wait).
inline constexpr int SOCKET_BACKLOG_MAX = 256 * 1024;
// How long, in all, the engine thread may wait on one socket's peer.
inline constexpr int SOCKET_WAIT_BUDGET_MS = 2000;
// A listener whose accept failed rests this long before the next.
inline constexpr int SOCKET_ACCEPT_REST_MS = 100;
// A closing socket whose peer takes no byte for this long is released.
inline constexpr long SOCKET_IDLE_MS = 60000;
// socketGets reads no further into a line that holds this many bytes: the
// caller sees -1 with the line still queued, and refuses a line that long.
inline constexpr int SOCKET_LINE_MAX = 6144;

using socketAccept_t = int (*)(int sid, char* peer, int port, int listenSid);
using socketHandler_t = void (*)(int sid, int events, void* data);

// Output that did not fit the output queue, in order behind it.
struct socketBlock {
  socketBlock* next;
  int length;
  int offset;  // bytes already sent
  char data[1];
};

struct socket_t {
  char host[64];
  ringq inBuf;
  ringq outBuf;
  ringq lineBuf;
  socketAccept_t accept;
  socketHandler_t handler;
  void* handlerData;
  int interest;
  int sid;
  int port;
  int flags;
  int fd;
  int events;          // found ready by the last poll
  int savedInterest;   // -1 when none is saved
  // Output backlog, its size, the wait budget spent and the time of the
  // last byte moved (milliseconds on the monotonic clock).
  socketBlock* backlog;
  socketBlock* backlogTail;
  int backlogBytes;
  int waitedMs;
  long lastIoMs;
  // A listener whose accept failed (out of descriptors): the failure is
  // logged once until an accept succeeds, and the listener is left out of
  // the poll until restUntilMs.
  int acceptFailing;
  long restUntilMs;
  // Lingering: since when, and the bytes drained so far.
  long lingerSinceMs;
  int lingerBytes;
};

extern socket_t** socketList;
extern int socketMax;
extern int socketHighestFd;

int socketOpen();
void socketClose();
int socketOpenConnection(const char* host, int port, socketAccept_t accept, int flags);
void socketCloseConnection(int sid);
// Releases the socket once its queued output is sent (or its peer is idle
// for SOCKET_IDLE_MS); at once when nothing is queued. With SOCKET_LINGER,
// the drain of the peer's input comes between.
void socketCloseWhenFlushed(int sid);
void socketFree(int sid);
int socketAlloc(const char* host, int port, socketAccept_t accept, int flags);
socket_t* socketPtr(int sid);
int socketGetError();
int socketGetPort(int sid);
int socketGetHandle(int sid);
int socketGetMode(int sid);
void socketSetMode(int sid, int flags);
int socketGetBlock(int sid);
int socketSetBlock(int sid, int on);
int socketEof(int sid);
void socketRegisterInterest(socket_t* sp, int mask);
void socketCreateHandler(int sid, int mask, socketHandler_t handler, void* data);
void socketDeleteHandler(int sid);
int socketSelect(int sid, int timeout_ms);
// Ends a socketSelect(-1, ...) that is waiting, from any thread: it returns
// as though its time had run out.
void socketWakeUp();
int socketReady(int sid);
void socketProcess(int sid);
int socketWaitForEvent(socket_t* sp, int mask, int* errCode);
int socketRead(int sid, char* buffer, int length);
int socketGets(int sid, char** line);
int socketWrite(int sid, const char* data, int length, int wait);
int socketWriteString(int sid, const char* s);
int socketFlush(int sid);
// What is queued and then data, in one call while the queue is one run of
// the ring: how much of data the connection took (0 when it took only queued
// bytes or nothing), or -1 when it failed. Queued bytes it did not take stay
// queued and go out once the socket is writable.
int socketSendAfterQueued(int sid, const char* data, int length);
int socketCanWrite(int sid);
void socketSetBufferSize(int sid, int in, int line, int out);
// Bytes waiting to be sent: the output queue and the backlog.
int socketOutputPending(int sid);
// Bytes of the line socketGets is gathering.
int socketLineLength(int sid);

// The log line of the engine's socket code: the text and a line end on
// standard output (the system log and the console).
void qnv_log(const char* text);

// --- timers ------------------------------------------------------------------

using emfSchedProc = void (*)(void* data, int id);

int websSchedCallBack(int delay_ms, emfSchedProc routine, void* data);
void websReschedCallBack(int id, int delay_ms);
void websUnschedCallBack(int id);
void emfSchedProcess();
// Milliseconds until the earliest timer is due (0 when one is due now), or
// -1 with no timers; the poll never waits longer than that.
int emfSchedWait();

// The engine's clock: milliseconds and whole seconds on the platform's
// monotonic clock.
long emfNowMs();
long emfNowSeconds();
