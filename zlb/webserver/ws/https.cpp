// HTTPS for the engine over OpenSSL. Each connection's I/O chain is a
// 128-byte write buffer over a TLS layer over a layer of our own on the
// engine socket: encrypted bytes go out through the socket's output queue
// and backlog (sent on writable events, as for plain HTTP) and come in from
// its input queue, so the handshake, reads and writes never wait.
#include "zlb/webserver/ws/https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdint>
#include <cstring>

#include "zlb/tcpip/secure.h"

namespace {

// Serves TLS connections on the engine's non-blocking sockets. websSSLOpen builds the context from
// the paths stored beforehand and opens the listener; an accepted connection gets a request
// record, its I/O chain and a first handshake step. After that, socket events drive the handshake
// until WEBS_HANDSHAKE_DONE, and then the request's read and write routines, which move their data
// through the websSSL functions. OpenSSL's error queue is shared by all connections of a thread,
// so failing calls clear it behind them.
constexpr int WRITE_BUFFER = 128;
constexpr int WRITE_PIECE = 1024;
constexpr long SESSION_CACHE = 128;
constexpr long NO_RESUMPTION_ON_RENEGOTIATION = 0x00010000L;
constexpr int PEER_TEXT = 32;

// bio is the head of the chain and owns the rest: freeing it frees the TLS layer, the SSL object
// and the socket layer. sid is kept here because websSSLEof gets no request record.
struct ssl_connection {
  SSL* ssl;
  BIO* bio;
  int sid;
};

SSL_CTX* context = nullptr;
// Stays -1 while there is no listener; websSSLIsOpen goes by this and not by the context.
int listen_sid = -1;
char* cert_file = nullptr;
char* key_file = nullptr;
char* ca_file = nullptr;
char* ca_path = nullptr;
int use_ca = 0;
int verify_error = 0;
// The library reference taken by websSSLOpen, given back once.
bool library_held = false;

// --- the socket layer ----------------------------------------------------------

int sid_of(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int socket_bio_write(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  const int r = socketWrite(sid_of(b), data, n, 1);
  if (r > 0) return r;
  // The retry flag turns a full queue into "want write" for OpenSSL; -1 without the flag is a
  // failure.
  if (r == 0) BIO_set_retry_write(b);
  return -1;
}

int socket_bio_read(BIO* b, char* buffer, int n) {
  BIO_clear_retry_flags(b);
  const int sid = sid_of(b);
  const int r = socketRead(sid, buffer, n);
  if (r > 0) return r;
  // No bytes can mean that nothing has come yet or that the peer has ended. Only the first may be
  // retried; the second returns 0, which OpenSSL takes as the end of the stream.
  if (r == 0 && socketEof(sid) != 1) {
    BIO_set_retry_read(b);
    return -1;
  }
  return r;
}

long socket_bio_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // This must report success: OpenSSL flushes the layer below during the handshake and does not
    // go on after a result of 0.
    case BIO_CTRL_FLUSH:
      socketFlush(sid_of(b));
      return 1;
    case BIO_CTRL_EOF:
      return socketEof(sid_of(b)) == 1 ? 1 : 0;
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int socket_bio_create(BIO* b) {
  // Until a BIO is marked as initialised, OpenSSL refuses to read from or write to it.
  BIO_set_init(b, 1);
  return 1;
}

// The descriptor belongs to the engine's socket: nothing to close here.
int socket_bio_destroy(BIO*) { return 1; }

BIO_METHOD* socket_method() {
  // Built on first use and then shared by the connections for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "engine socket");
    BIO_meth_set_write(m, socket_bio_write);
    BIO_meth_set_read(m, socket_bio_read);
    BIO_meth_set_ctrl(m, socket_bio_ctrl);
    BIO_meth_set_create(m, socket_bio_create);
    BIO_meth_set_destroy(m, socket_bio_destroy);
    return m;
  }();
  return method;
}

// --- connections -------------------------------------------------------------

ssl_connection* session_of(websRec* wp) { return static_cast<ssl_connection*>(wp->tls); }

// Decrypted bytes can wait in the buffer layer, which reads ahead, or in the TLS layer, while the
// socket itself looks idle.
bool has_pending(ssl_connection* c) { return BIO_ctrl_pending(c->bio) > 0 || SSL_pending(c->ssl) > 0; }

// Declared ahead because the handshake step registers it and it calls the handshake step in turn.
void ssl_socket_event(int sid, int events, void* data);

// Makes one attempt and, if that has to wait, registers for the direction TLS needs next. A
// failure ends the request, so callers must not touch wp afterwards.
void ssl_handshake_step(websRec* wp) {
  ssl_connection* c = session_of(wp);
  // SSL_get_error also looks at the error queue; an entry left by another connection would make a
  // mere wait look like a failure.
  ERR_clear_error();
  const int r = SSL_do_handshake(c->ssl);
  if (r == 1) {
    wp->flags |= WEBS_HANDSHAKE_DONE;
    socketCreateHandler(wp->sid, SOCKET_READABLE, ssl_socket_event, wp);
    // The request often comes with the handshake's last flight.
    if (socket_t* sp = socketPtr(wp->sid)) sp->events |= SOCKET_READABLE;
    return;
  }
  switch (SSL_get_error(c->ssl, r)) {
    case SSL_ERROR_WANT_READ:
      socketCreateHandler(wp->sid, SOCKET_READABLE, ssl_socket_event, wp);
      break;
    case SSL_ERROR_WANT_WRITE:
      socketCreateHandler(wp->sid, SOCKET_WRITABLE, ssl_socket_event, wp);
      break;
    default:
      ERR_clear_error();
      websDone(wp, 0);
      break;
  }
}

void ssl_socket_event(int, int events, void* data) {
  websRec* wp = static_cast<websRec*>(data);
  // The read and write routines can end the request and free the record, so it is checked again
  // after each of them.
  if (!websValid(wp)) return;
  if (!(wp->flags & WEBS_HANDSHAKE_DONE)) {
    // Each handshake event counts as activity for the idle limit.
    websSetTimeMark(wp);
    ssl_handshake_step(wp);
    return;
  }
  if (events & SOCKET_READABLE) websReadEvent(wp);
  if (!websValid(wp)) return;
  if ((events & SOCKET_WRITABLE) && wp->writeRoutine != nullptr) wp->writeRoutine(wp);
  if (!websValid(wp)) return;
  // Bytes already decrypted are never reported by a poll.
  ssl_connection* c = session_of(wp);
  // The event is raised again only while the request still wants to read; otherwise it would come
  // back with nobody taking the bytes.
  socket_t* sp = socketPtr(wp->sid);
  if (c != nullptr && sp != nullptr && (sp->interest & SOCKET_READABLE) && has_pending(c))
    sp->events |= SOCKET_READABLE;
}

int ssl_verify_callback(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  if (X509_STORE_CTX_get_error_depth(store) == 0) {
    verify_error = 0;
    return 1;
  }
  verify_error = 22;
  return 0;
}

// Runs for each connection the listener takes. It returns -1 after freeing the record, but 0 once
// the chain stands, even if the first handshake step has already ended the request.
int ssl_accept_connection(int sid, char* peer, int, int listenSid) {
  const int id = websAlloc(sid);
  if (id < 0) return -1;
  websRec* wp = webs[id];
  wp->listenSid = listenSid;
  std::strncpy(wp->peerAddr, peer ? peer : "", PEER_TEXT - 1);
  // strncpy leaves no terminator when the address fills all 31 characters.
  wp->peerAddr[PEER_TEXT - 1] = '\0';
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (::getsockname(socketGetHandle(sid), reinterpret_cast<sockaddr*>(&local), &len) < 0) {
    websFree(wp);
    return -1;
  }
  if (local.sin_family != AF_INET || ::inet_ntop(AF_INET, &local.sin_addr, wp->localAddr, sizeof(wp->localAddr)) == nullptr)
    wp->localAddr[0] = '\0';
  if (websIsLocalPeer(wp->peerAddr)) wp->flags |= WEBS_LOCAL_REQUEST;
  wp->flags |= WEBS_SECURE;
  // Started before the handshake, so that a client which connects and stays silent is on the clock
  // too.
  wp->timeout = websSchedCallBack(WEBS_TIMEOUT_MS, websTimeout, wp);
  if (wp->timeout < 0) {
    websFree(wp);
    return -1;
  }
  websSetTimeMark(wp);
  trace(8, "webs: accept https request from %s\n", wp->peerAddr);
  socketSetBlock(sid, 0);

  // Any failure from here frees the record with its timer; the socket
  // layer releases the connection.
  BIO* buffer = BIO_new(BIO_f_buffer());
  // Each step needs the one before it, so a non-null c proves that all four objects exist.
  SSL* ssl = buffer != nullptr ? SSL_new(context) : nullptr;
  BIO* tls = ssl != nullptr ? BIO_new(BIO_f_ssl()) : nullptr;
  BIO* raw = tls != nullptr ? BIO_new(socket_method()) : nullptr;
  auto* c = raw != nullptr ? static_cast<ssl_connection*>(balloc(sizeof(ssl_connection))) : nullptr;
  if (c == nullptr || BIO_set_write_buffer_size(buffer, WRITE_BUFFER) != 1) {
    // Nothing is linked yet, so each object is freed by itself.
    if (raw != nullptr) BIO_free(raw);
    if (tls != nullptr) BIO_free(tls);
    if (ssl != nullptr) SSL_free(ssl);
    if (buffer != nullptr) BIO_free(buffer);
    bfreeSafe(c);
    websFree(wp);
    return -1;
  }
  BIO_set_data(raw, reinterpret_cast<void*>(static_cast<std::intptr_t>(sid)));
  // With the same BIO for both directions, SSL takes over a single reference, and raw must not be
  // freed separately any more.
  SSL_set_bio(ssl, raw, raw);
  SSL_set_accept_state(ssl);
  // BIO_CLOSE makes the TLS layer free the SSL object along with itself.
  BIO_set_ssl(tls, ssl, BIO_CLOSE);
  BIO_push(buffer, tls);
  *c = ssl_connection{ssl, buffer, sid};
  wp->tls = c;
  // The client's first message may already be here; if not, this step registers for it.
  ssl_handshake_step(wp);
  return 0;
}

// The old string is freed before the copy is made, so value must not point into it.
void replace(char*& field, const char* value) {
  bfreeSafe(field);
  field = value != nullptr ? bstrdup(value) : nullptr;
}

void log_if_blocking(websRec* wp, const char* text) {
  socket_t* sp = socketPtr(wp->sid);
  if (sp != nullptr && (sp->flags & SOCKET_BLOCK)) qnv_log(text);
}

}  // namespace

// Only stores copies; a context that is already open keeps what it loaded until the next
// websSSLOpen.
void websSSLSetCertPaths(const char* certificate, const char* key, int useCa, const char* caFile, const char* caPath) {
  replace(cert_file, certificate);
  replace(key_file, key);
  replace(ca_file, caFile);
  replace(ca_path, caPath);
  use_ca = useCa;
}

int websSSLOpen() {
  // Writing to a connection the peer has closed would raise SIGPIPE, which ends the process by
  // default. Ignored, it becomes an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);
  trace(7, "SSL: Initializing SSL\n");
  // Taken once however often this runs, to match the single release in websSSLClose.
  if (!library_held) openssl_initialise();
  library_held = true;
  // Connections still running hold their own reference, so the old context lives until the last of
  // them is freed.
  if (context != nullptr) SSL_CTX_free(context);
  context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    trace(2, "SSL: Unable to create SSL context!\n");
    websSSLClose();
    return -1;
  }
  // Freeing a connection then sends no closing alert; websSSLCloseNotify lifts this for one
  // connection at a time.
  SSL_CTX_set_quiet_shutdown(context, 1);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, NO_RESUMPTION_ON_RENEGOTIATION);
  SSL_CTX_sess_set_cache_size(context, SESSION_CACHE);
  const char* cafile = ca_file != nullptr ? ca_file : "./certs/cacert.pem";
  if (use_ca) {
    const char* capath = ca_path != nullptr ? ca_path : "./certs/";
    if (SSL_CTX_load_verify_locations(context, cafile, capath) != 1 || SSL_CTX_set_default_verify_paths(context) != 1) {
      trace(2, "SSL: Unable to set cert verification locations!\n");
      websSSLClose();
      return -1;
    }
  }
  if (cert_file != nullptr) {
    // Without a key file of its own, the key is expected in the certificate's PEM file.
    const char* key = key_file != nullptr ? key_file : cert_file;
    const char* failure = nullptr;
    const char* named = nullptr;
    // The key goes in first: a key that does not belong to the certificate
    // is then dropped as the certificate comes, and the check names it.
    if (SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) != 1) {
      failure = "SSL: Unable to set private key file <%s>\n";
      named = key;
    } else if (SSL_CTX_use_certificate_file(context, cert_file, SSL_FILETYPE_PEM) != 1) {
      failure = "SSL: Unable to set certificate file <%s>\n";
      named = cert_file;
    } else if (SSL_CTX_check_private_key(context) != 1) {
      failure = "SSL: Check of private key file <%s> FAILED!\n";
      named = key;
    }
    if (failure != nullptr) {
      trace(2, failure, named);
      websSSLClose();
      return -1;
    }
  }
  // No client is ever asked for a certificate.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, ssl_verify_callback);
  if (use_ca) {
    // The context takes ownership of the list, so it is not freed here.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(cafile)) SSL_CTX_set_client_CA_list(context, names);
  }
  ERR_clear_error();
  listen_sid = socketOpenConnection(nullptr, WEBS_SSL_PORT, ssl_accept_connection, 0);
  // Unlike the failures above, this one keeps the context, which websSSLClose or the next open
  // will free.
  if (listen_sid < 0) {
    trace(2, "SSL: Unable to open SSL socket on port <%d>!\n", WEBS_SSL_PORT);
    return -1;
  }
  return 0;
}

// Also cleans up after a failed open, so each resource is tested and reset; a second call finds
// nothing left to free.
void websSSLClose() {
  trace(7, "SSL: Closing SSL\n");
  if (context != nullptr) {
    SSL_CTX_free(context);
    context = nullptr;
  }
  if (listen_sid >= 0) {
    socketCloseConnection(listen_sid);
    listen_sid = -1;
  }
  ERR_clear_error();
  if (library_held) openssl_finished();
  library_held = false;
}

int websSSLIsOpen() { return listen_sid >= 0 ? 1 : 0; }

// Changes the open context, for connections accepted from now on. A new certificate drops a key
// that does not belong to it, so -1 can simply mean that websSSLSetKeyFile has yet to bring the
// matching key.
int websSSLSetCertFile(const char* path) {
  if (context == nullptr || path == nullptr) return -1;
  if (SSL_CTX_use_certificate_file(context, path, SSL_FILETYPE_PEM) != 1) return -1;
  return SSL_CTX_check_private_key(context) == 1 ? 0 : -1;
}

int websSSLSetKeyFile(const char* path) {
  if (context == nullptr || path == nullptr) return -1;
  if (SSL_CTX_use_PrivateKey_file(context, path, SSL_FILETYPE_PEM) != 1) return -1;
  return SSL_CTX_check_private_key(context) == 1 ? 0 : -1;
}

// A result of 0 can mean that nothing has come yet or that the stream has ended; websSSLEof tells
// the two apart.
int websSSLRead(websRec* wp, char* buffer, int length) {
  ssl_connection* c = session_of(wp);
  if (c == nullptr) return -1;
  log_if_blocking(wp, "webserver: ERROR not expecting blocking socket in websSSLRead");
  const int r = BIO_read(c->bio, buffer, length);
  if (r > 0) return r;
  if (BIO_should_retry(c->bio)) return 0;
  ERR_clear_error();
  return r;
}

// Returns the length without the line end, and 0 with a null line for an empty one. An unfinished
// line gives -1 as well, and the next call carries on with it. The caller owns the text.
int websSSLGets(websRec* wp, char** line) {
  *line = nullptr;
  ssl_connection* c = session_of(wp);
  socket_t* sp = socketPtr(wp->sid);
  if (c == nullptr || sp == nullptr) return -1;
  log_if_blocking(wp, "webserver: ERROR not expecting blocking socket in websSSLGets");
  // What has arrived of the line stays queued until the rest comes.
  for (;;) {
    // Tested before each byte, so a line of SOCKET_LINE_MAX - 1 bytes still passes and one more is
    // refused.
    if (ringqLen(&sp->lineBuf) >= SOCKET_LINE_MAX) return -1;
    char ch;
    // Reading byte by byte leaves what follows the newline in the chain for the next line or the
    // body.
    if (BIO_read(c->bio, &ch, 1) <= 0) {
      if (!BIO_should_retry(c->bio)) ERR_clear_error();
      return -1;
    }
    if (ch == '\n') break;
    // Dropped anywhere in the line, not just before the newline: "a\rb" arrives as "ab".
    if (ch == '\r') continue;
    ringqPutc(&sp->lineBuf, ch);
  }
  const int len = ringqLen(&sp->lineBuf);
  if (len > 0) {
    char* text = static_cast<char*>(balloc(len + 1));
    if (text == nullptr) {
      ringqFlush(&sp->lineBuf);
      return -1;
    }
    ringqGetBlk(&sp->lineBuf, text, len);
    text[len] = '\0';
    *line = text;
  }
  ringqFlush(&sp->lineBuf);
  return len;
}

int websSSLWrite(websRec* wp, const char* buffer, int length) {
  ssl_connection* c = session_of(wp);
  if (c == nullptr) return -1;
  log_if_blocking(wp, "webserver: ERROR not expecting blocking socket in websSSLWrite");
  // Takes at most WRITE_PIECE bytes, so a caller with 3000 needs three calls: 1024, 1024 and 952.
  // A result of 0 means to try again later.
  const int r = BIO_write(c->bio, buffer, length < WRITE_PIECE ? length : WRITE_PIECE);
  if (r > 0) return r;
  if (BIO_should_retry(c->bio)) return 0;
  ERR_clear_error();
  return -1;
}

int websSSLFlush(websRec* wp) {
  ssl_connection* c = session_of(wp);
  if (c == nullptr || c->bio == nullptr) return -1;
  // The records land in the socket's queues, which drain on writable
  // events: nothing here waits for the peer.
  if (BIO_flush(c->bio) > 0) return 1;
  ERR_clear_error();
  return -1;
}

void websSSLCloseNotify(websRec* wp) {
  ssl_connection* c = session_of(wp);
  // OpenSSL treats a shutdown in the middle of a handshake as an error, so there is nothing to
  // announce before it is done.
  if (c == nullptr || !(wp->flags & WEBS_HANDSHAKE_DONE)) return;
  // The context's quiet shutdown stays for records freed without an
  // answer; a response that ends says so.
  SSL_set_quiet_shutdown(c->ssl, 0);
  ERR_clear_error();
  // Sends our closing alert and does not wait for the peer's.
  SSL_shutdown(c->ssl);
  ERR_clear_error();
}

int websSSLEof(void* session) {
  auto* c = static_cast<ssl_connection*>(session);
  if (c == nullptr || c->bio == nullptr) return -1;
  // Decrypted bytes still waiting come before the end, even if the peer has already closed the
  // socket.
  if (has_pending(c)) return 0;
  return socketEof(c->sid) == 1 ? 1 : 0;
}

int websSSLFree(void* session) {
  auto* c = static_cast<ssl_connection*>(session);
  if (c == nullptr) return -1;
  // Freeing the TLS layer calls SSL_shutdown; with both directions marked as closed it sends
  // nothing, and no second alert follows websSSLCloseNotify.
  SSL_set_shutdown(c->ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  // Frees c->ssl and the socket layer too, while the engine socket stays open. The holder of the
  // session pointer must drop it.
  BIO_free_all(c->bio);
  bfree(c);
  return 0;
}
