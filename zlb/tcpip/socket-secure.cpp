// The socket's TLS channel over OpenSSL.
#include "zlb/tcpip/socket-secure.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <iostream>
#include <sstream>

#include "zlb/os/interrupts.h"
#include "zlb/tcpip/error.h"
#include "zlb/tcpip/secure.h"

namespace zlb::tcpip {

namespace {

// Runs TLS over a non-blocking descriptor by repeating an OpenSSL call and, when it asks for input
// or room, waiting in io::poll_wait before the next try. The SSL handle is shared through a
// pointer and a count: make_secure_handle starts the count at one, each loop holds a further
// reference while it runs, and whoever gives back the last one frees the handle, so a close in
// another thread does not free it under a running call. Without a handle, sending and receiving
// fall back to the plain socket functions, while handshake and shutdown do nothing.
std::atomic<bool> tracing{false};
constexpr int ERROR_TEXT = 128;

// Code 0 is SSL_ERROR_NONE, so successful calls leave no line. The line is built first and written
// in one piece, to keep threads from mixing their output.
void trace_code(char const* what, std::atomic<int> const* fd, int code, char const* tag, int result) {
  if (!tracing.load() || code == 0) return;
  std::ostringstream line;
  line << what << "[" << fd->load() << "] " << code << tag << result << "\n";
  std::cout << line.str() << std::flush;
}

// One user of the handle for the life of a scope.
class user {
 public:
  user(SSL** handle, int* refs) : handle_(handle), refs_(refs), ssl_(secure_lock_handle(handle, refs)) {}
  ~user() {
    // A null ssl_ means the constructor took no reference, so there is none to give back.
    if (ssl_ != nullptr) secure_unlock_handle(handle_, refs_);
  }
  user(user const&) = delete;
  user& operator=(user const&) = delete;
  SSL* get() const { return ssl_; }

 private:
  SSL** handle_;
  int* refs_;
  SSL* ssl_;
};

// Reads errno, so it must directly follow the call that failed.
[[noreturn]] void throw_system(char const* where) { throw error(where, error_text(errno)); }

// The handshake and the shutdown share one table.
template <class Step>
void drive(SSL** handle, int* refs, std::atomic<int> const* fd, unsigned long limit_us, char const* where, Step step) {
  user u(handle, refs);
  if (u.get() == nullptr) return;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue; an old entry there would turn a plain
    // want-read into SSL_ERROR_SSL.
    ERR_clear_error();
    const int r = step(u.get());
    // 1 is complete success for SSL_accept and SSL_shutdown alike; other results need
    // SSL_get_error to say why.
    switch (r == 1 ? SSL_ERROR_NONE : SSL_get_error(u.get(), r)) {
      case SSL_ERROR_NONE:
      case SSL_ERROR_SSL:
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return;
      // Either step may need input or room, whatever its own direction. After the wait the same
      // step is repeated.
      case SSL_ERROR_WANT_READ:
        if (!io::poll_wait(fd, 0, limit_us)) throw_system(where);
        break;
      case SSL_ERROR_WANT_WRITE:
        if (!io::poll_wait(fd, 1, limit_us)) throw_system(where);
        break;
      case SSL_ERROR_SYSCALL:
        throw_system(where);
      default:
        throw_secure_error(where);
    }
  }
}

}  // namespace

// The caller's copy of the pointer must still be valid here; the overload below reads the shared
// field itself.
SSL* secure_lock_handle(SSL* handle, int* refs) {
  zlb::os::interrupts_guard g;
  if (handle != nullptr) ++*refs;
  return handle;
}

// The field is read inside the section: read outside it, the handle could be freed by its last
// user before the count was raised.
SSL* secure_lock_handle(SSL** handle, int* refs) {
  zlb::os::interrupts_guard g;
  if (*handle != nullptr) ++*refs;
  return *handle;
}

// The field is cleared inside the section, so no new user can take the handle, but SSL_free runs
// after it to keep the section short. A count already at 0 is treated as the last user instead of
// going negative.
void secure_unlock_handle(SSL** handle, int* refs) {
  SSL* last = nullptr;
  {
    zlb::os::interrupts_guard g;
    if (*handle == nullptr) return;
    if (*refs == 0 || --*refs == 0) {
      last = *handle;
      *handle = nullptr;
    }
  }
  if (last != nullptr) SSL_free(last);
}

void throw_secure_error(char const* where) {
  char text[ERROR_TEXT];
  ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
  ERR_clear_error();
  throw error(where, std::string(text));
}

SSL* make_secure_handle(secure_context* context, int fd, int* refs, char const* where) {
  // A null result is not an error: it makes the loops below treat the socket as a plain one.
  if (context == nullptr || context->context() == nullptr) return nullptr;
  SSL* ssl = SSL_new(context->context());
  if (ssl == nullptr) throw error(where, "cannot create a secure handle");
  *refs = 1;
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    *refs = 0;
    throw_secure_error(where);
  }
  // Lets SSL_read carry on by itself after a record that holds no application data.
  SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
  return ssl;
}

int tls_send(SSL** handle, int* refs, std::atomic<int> const* fd, unsigned long limit_us, char const* buf, int len,
             char const* where, io::cutoff const* stop) {
  user u(handle, refs);
  if (u.get() == nullptr) return io::secure_send(fd, false, limit_us, buf, len, stop);
  int done = 0;
  while (done < len) {
    // As in drive, the queue must be empty for SSL_get_error to judge this call alone.
    ERR_clear_error();
    // After a wait, done is unchanged, so the call is repeated with the same buffer and length, as
    // OpenSSL requires of a retried write.
    const int r = SSL_write(u.get(), buf + done, len - done);
    const int code = r > 0 ? SSL_ERROR_NONE : SSL_get_error(u.get(), r);
    trace_code("secure_send", fd, code, " w=", r);
    switch (code) {
      case SSL_ERROR_NONE:
        done += r;
        break;
      case SSL_ERROR_SSL:
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        errno = EPIPE;
        return -1;
      case SSL_ERROR_SYSCALL:
        // The break leaves the switch, not the loop, so an interrupted write is tried again.
        if (r < 0 && errno == EINTR) break;
        ERR_clear_error();
        return r;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
      case SSL_ERROR_WANT_X509_LOOKUP:
      case SSL_ERROR_WANT_CONNECT:
      case SSL_ERROR_WANT_ACCEPT:
        // Only want-read waits for input; the other codes wait for room.
        if (!io::poll_wait(fd, code == SSL_ERROR_WANT_READ ? 0 : 1, limit_us, stop)) {
          // A passed limit or cut-off is an ordinary result for the caller; a closed or broken
          // descriptor is thrown. Bytes counted in done are not reported in either case.
          if (errno == EAGAIN) return -1;
          throw_system(where);
        }
        break;
      default:
        throw_secure_error(where);
    }
  }
  return done;
}

int tls_recv(SSL** handle, int* refs, std::atomic<int> const* fd, unsigned long limit_us, char* buf, int len) {
  user u(handle, refs);
  if (u.get() == nullptr) return io::receive_from(fd, false, limit_us, buf, len, nullptr, nullptr);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_read(u.get(), buf, len);
    const int code = r > 0 ? SSL_ERROR_NONE : SSL_get_error(u.get(), r);
    trace_code("secure_recv", fd, code, " r=", r);
    switch (code) {
      case SSL_ERROR_NONE:
        return r;
      case SSL_ERROR_SSL:
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return 0;
      case SSL_ERROR_SYSCALL:
        // Nothing was delivered, so the loop goes straight back to SSL_read.
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) break;
        ERR_clear_error();
        return r;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
      case SSL_ERROR_WANT_X509_LOOKUP:
      case SSL_ERROR_WANT_CONNECT:
      case SSL_ERROR_WANT_ACCEPT:
        // The mirror of tls_send: only want-write waits for room, the other codes for input.
        if (!io::poll_wait(fd, code == SSL_ERROR_WANT_WRITE ? 1 : 0, limit_us)) {
          if (errno == EAGAIN) return -1;
          throw_system("socket::read");
        }
        break;
      default:
        throw_secure_error("socket::read");
    }
  }
}

// Supplies SSL_accept as the step; drive does the waiting and takes the reference.
void secure_accept(SSL** handle, int* refs, std::atomic<int> const* fd, unsigned long limit_us, char const* where) {
  drive(handle, refs, fd, limit_us, where, [](SSL* ssl) { return SSL_accept(ssl); });
}

void secure_shutdown(SSL** handle, int* refs, std::atomic<int> const* fd, unsigned long limit_us, char const* where) {
  drive(handle, refs, fd, limit_us, where, [](SSL* ssl) { return SSL_shutdown(ssl); });
}

void secure_trace(bool on) { tracing.store(on); }

}  // namespace zlb::tcpip
