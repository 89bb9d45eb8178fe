// The socket: descriptor life cycle, waits in slices, data transfers, options
// and the CR LF text output.
//
// Locks: reads, accept, connect, bind and listen hold read_lock; writes hold
// write_lock; open, close, attach and detach hold state_lock. close takes
// state_lock, then the outputter's lock, then read_lock, then write_lock; no
// operation takes them in another order (open and attach hand the outputter
// its descriptor after letting read_lock go). close marks the socket closed first
// and closes the descriptor only after read_lock and write_lock have been
// free once, so an operation still running in another thread never reaches
// a descriptor number that the system has meanwhile given to someone else.
#include "zlb/tcpip/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>

#include "zlb/os/interrupts.h"
#include "zlb/tcpip/socket-secure.h"

namespace zlb::tcpip {

namespace {

// Shared by all sockets in the process and touched from any thread, hence atomics. The four counts
// serve the trace lines and socket_stats.
std::atomic<bool> trace_enabled{false};
std::atomic<int> opened_count{0};
std::atomic<int> adopted_count{0};
std::atomic<int> closed_count{0};
std::atomic<int> detached_count{0};
std::atomic<int> id_counter{0};

// fetch_add returns the old value, so adding 1 gives each caller a number of its own even when two
// threads bump at once; the first id handed out is 1.
int bump_counter(std::atomic<int>& counter) { return counter.fetch_add(1) + 1; }

// Descriptors are put in nonblocking mode whatever the caller asked for; waiting is done by the io
// and TLS helpers, which take a pointer to fd_ and so can notice a close. The old flags are read
// first so that only O_NONBLOCK is added to them.
void make_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The last flush of a closing socket waits at most this long for the peer,
// less when the socket's own limit is shorter.
constexpr unsigned long CLOSE_FLUSH_LIMIT_US = 5000000;

}  // namespace

// ---- outputter ----

socket::outputter::outputter(bool crlf)
    : crlf_(crlf), put_(new char[BUFFER_SIZE]), staging_(new char[BUFFER_SIZE]) {}

// Only frees the buffers. Flushing belongs to close(), which the socket's destructor runs before
// its members are destroyed.
socket::outputter::~outputter() {
  delete[] put_;
  delete[] staging_;
}

// Bytes left from an earlier connection are dropped before the new descriptor is stored, all under
// the lock, so they cannot go out to the new peer.
void socket::outputter::open(int fd) {
  zlb::os::mutex_guard g(lock_);
  used_ = 0;
  cutoff_.store(0);
  fd_.store(fd);
}

// The cutoff is stored before the lock is taken, because a flush in another thread may be holding
// that lock while it waits for its peer; it was handed a pointer to cutoff_ and can see the new
// value. The factor 1000 turns microseconds into nanoseconds: 5000000 becomes 5000000000.
void socket::outputter::close(unsigned long limit_us) {
  // A flush running in another thread gives up at the same point.
  cutoff_.store(io::monotonic_now() + static_cast<std::int64_t>(limit_us) * 1000);
  zlb::os::mutex_guard g(lock_);
  // The result is not looked at: what cannot be sent by the cutoff is discarded by the reset of
  // used_ below.
  if (fd_.load() >= 0) flush_locked();
  used_ = 0;
  fd_.store(-1);
  cutoff_.store(0);
}

// The usable area is one byte short of the buffer.
int socket::outputter::overflow(int c) {
  // No put area is set up with setp here, so the stream passes single characters to this method
  // one by one, and the lock covers each of them.
  zlb::os::mutex_guard g(lock_);
  if (fd_.load() < 0) return traits_type::eof();
  // An eof argument carries no character. Nothing is stored or flushed, and not_eof turns it into
  // a value that means success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  // A full buffer is flushed before the new character is stored. If that fails the character is
  // refused, and the eof result makes the stream go bad until give_outputter clears it.
  if (used_ >= BUFFER_SIZE - 1 && flush_locked() != 0) return traits_type::eof();
  put_[used_++] = traits_type::to_char_type(c);
  return c;
}

// Copies the text in pieces as large as the free space and returns how many bytes were taken; a
// short count tells the stream of a failure. With a BUFFER_SIZE of 1024, for example, 2000 bytes
// into an empty buffer go as 1023, a flush, then 977 that stay buffered.
std::streamsize socket::outputter::xsputn(const char* s, std::streamsize n) {
  zlb::os::mutex_guard g(lock_);
  if (fd_.load() < 0) return 0;
  std::streamsize done = 0;
  while (done < n) {
    if (used_ >= BUFFER_SIZE - 1 && flush_locked() != 0) break;
    // Never zero: a full buffer was emptied by the flush just above, so each pass moves forward.
    std::streamsize part = std::min<std::streamsize>(n - done, BUFFER_SIZE - 1 - used_);
    std::memcpy(put_ + used_, s + done, part);
    used_ += static_cast<int>(part);
    done += part;
  }
  return done;
}

// Reached by std::flush and std::endl. An empty buffer counts as success, a missing descriptor as
// failure.
int socket::outputter::sync() {
  zlb::os::mutex_guard g(lock_);
  return flush_locked();
}

// True only when all len bytes went out. handle_ is the address of the socket's handle pointer,
// set through use_secure, so a non-null value means that the socket was built with a secure
// context. A TLS error becomes false here, so that flush_locked can keep the unsent bytes instead
// of being left by an exception.
bool socket::outputter::send(const char* data, int len) {
  if (handle_ != nullptr) {
    try {
      return tls_send(handle_, refs_, &fd_, 0, data, len, "socket::outputter::sync", &cutoff_) == len;
    } catch (error const&) {
      return false;
    }
  }
  return io::secure_send(&fd_, false, 0, data, len, &cutoff_) == len;
}

// The caller holds lock_. Sends the buffer, either as it is or translated through staging_, and
// returns 0, or -1 with the remainder kept at the front of put_.
int socket::outputter::flush_locked() {
  if (fd_.load() < 0) return -1;
  const int n = used_;
  if (n == 0) return 0;
  // Source bytes whose translation has gone out; on a failure only the rest
  // stays buffered, so a later flush does not send anything twice.
  int consumed = 0;
  // Moves the unsent tail to the front; memmove because the two ranges may overlap. With n 10 and
  // consumed 6, four bytes move to the start and used_ becomes 4. While consumed is 0 everything
  // stays.
  auto fail = [&] {
    std::memmove(put_, put_ + consumed, n - consumed);
    used_ = n - consumed;
    return -1;
  };
  // Read once, so a change made by another thread takes effect at the next flush and not in the
  // middle of this one.
  const bool iac = double_iac_.load();
  if (!crlf_ && !iac) {
    if (!send(put_, n)) return fail();
  } else {
    int staged = 0;
    // A source byte becomes at most two: with crlf_ set, "a\n" is staged as a, CR, LF, and with
    // iac set a byte 0xff is staged twice.
    for (int i = 0; i < n; ++i) {
      if (crlf_ && put_[i] == '\n') staging_[staged++] = '\r';
      if (iac && put_[i] == '\xff') staging_[staged++] = '\xff';
      staging_[staged++] = put_[i];
      // A pass starts with at most BUFFER_SIZE - 4 bytes staged and adds at most two, so staging_
      // cannot overrun. The check comes after the whole translation of a byte, so a CR LF pair is
      // never divided between two sends.
      if (staged > BUFFER_SIZE - 4) {
        if (!send(staging_, staged)) return fail();
        staged = 0;
        // Moved on only after the send succeeded, and always to a boundary between source bytes.
        consumed = i + 1;
      }
    }
    // Nothing is staged here when the last byte has just triggered a send; the test avoids a send
    // of length zero.
    if (staged && !send(staging_, staged)) return fail();
  }
  used_ = 0;
  return 0;
}

// ---- socket ----

socket::socket() : socket("empty") {}

socket::socket(const std::string& name)
    : out_(true), output(&out_), name_(name), id_(bump_counter(id_counter)) {
  trace("socket::socket: ", -1, " idle");
}

// Takes over a descriptor that is already open. A negative fd leaves the socket idle: it is not
// counted, and the trace shows the count as it stands.
socket::socket(const std::string& name, int fd, types type)
    : out_(true), output(&out_), name_(name), id_(bump_counter(id_counter)) {
  type_.store(type);
  if (fd >= 0) {
    int adopted = bump_counter(adopted_count);
    make_nonblocking(fd);
    give_outputter(fd);
    fd_.store(fd);
    trace("socket::socket: ", fd, " a:" + std::to_string(adopted));
  } else {
    trace("socket::socket: ", fd, " a:" + std::to_string(adopted_count.load()));
  }
}

// Only the address of the context is kept, so the context must outlive the socket. The outputter
// learns of the handle before it gets a descriptor, so its text takes the TLS path.
socket::socket(const std::string& name, secure_context& context)
    : out_(true), output(&out_), name_(name), id_(bump_counter(id_counter)) {
  context_ = &context;
  out_.use_secure(&handle_, &handle_refs_);
  trace("socket::socket(secure) ", -1, " idle");
}

// Takes over a connected descriptor and runs the server side of the handshake before returning.
// The outputter gets the descriptor only after that, so no buffered text can go out ahead of the
// handshake.
socket::socket(const std::string& name, int fd, secure_context& context)
    : out_(true), output(&out_), name_(name), id_(bump_counter(id_counter)) {
  context_ = &context;
  out_.use_secure(&handle_, &handle_refs_);
  type_.store(stream);
  if (fd >= 0) {
    const int adopted = bump_counter(adopted_count);
    {
      zlb::os::mutex_guard r(read_lock_);
      make_nonblocking(fd);
      fd_.store(fd);
      // The destructor does not run for an object whose constructor throws, so the handle has to
      // be released here. fd_ is already set because secure_accept works through its address.
      try {
        make_handle(fd, "socket::socket(secure)");
        secure_accept(&handle_, &handle_refs_, &fd_, HANDSHAKE_LIMIT_US, "socket::socket(secure)");
      } catch (...) {
        // The descriptor stays the caller's.
        secure_unlock_handle(&handle_, &handle_refs_);
        fd_.store(-1);
        throw;
      }
    }
    give_outputter(fd);
    trace("socket::socket:(secure)", fd, " a:" + std::to_string(adopted));
  }
}

// Called with read_lock_ held. Does nothing for a plain socket or a datagram one. handle_ is
// assigned only once the new handle exists, so an exception from its creation leaves it as it was.
void socket::make_handle(int fd, char const* where) {
  if (context_ == nullptr || type_.load() != stream) return;
  SSL* ssl = make_secure_handle(context_, fd, &handle_refs_, where);
  zlb::os::interrupts_guard g;
  handle_ = ssl;
}

// The close notification, once no reader or writer uses the handle any
// more (the socket already reads as closed to them); then the socket's
// own reference goes. A failed notification leaves the socket open.
void socket::end_secure(int fd, char const* where) {
  if (context_ == nullptr) return;
  // fd_ already holds -1 at this point, yet the notification still needs the real number, so it
  // gets a local atomic of its own to point to.
  const std::atomic<int> descriptor{fd};
  try {
    secure_shutdown(&handle_, &handle_refs_, &descriptor, timeout_.load(), where);
  } catch (...) {
    fd_.store(fd);
    throw;
  }
  secure_unlock_handle(&handle_, &handle_refs_);
}

socket::~socket() {
  trace("socket::~socket: ", fd_.load());
  close();
}

// The line is put together first and written in one piece, which keeps output of several threads
// from mixing within it. A result looks like "socket::open: web[3:7] o:2": name, id, descriptor,
// then the tail.
void socket::trace(const char* what, int fd, const std::string& tail) const {
  if (!trace_enabled.load()) return;
  std::ostringstream line;
  line << what << name_ << "[" << id_ << ":" << fd << "]" << tail << "\n";
  std::cout << line.str() << std::flush;
}

// An early check without a lock. Another thread may close the socket right after it, so operations
// that take a lock read fd_ again once they hold it.
void socket::require_open(const char* where) const {
  if (fd_.load() < 0) throw error(where, "instance closed");
}

void socket::give_outputter(int fd) {
  out_.open(fd);
  output.clear();  // a stream that failed on the last connection starts afresh
}

// A limit of 0 counts as none set. A timeout of 2000000 gives 2000000; 0 or 8000000 gives 5000000.
unsigned long socket::close_flush_limit() const {
  unsigned long limit = timeout_.load();
  return limit != 0 && limit < CLOSE_FLUSH_LIMIT_US ? limit : CLOSE_FLUSH_LIMIT_US;
}

void socket::open(connections family, types type) {
  zlb::os::mutex_guard state(state_lock_);
  if (fd_.load() >= 0) throw error("socket open", "instance already open");
  family_.store(family);
  type_.store(type);
  int fd = ::socket(family, type, 0);
  if (fd < 0) throw error("socket open");
  {
    zlb::os::mutex_guard r(read_lock_);
    make_nonblocking(fd);
  }
  give_outputter(fd);
  fd_.store(fd);
  int opened = bump_counter(opened_count);
  trace("socket::open: ", fd, " o:" + std::to_string(opened));
  // Only the handle is made here, as there is no peer yet; unlike attach, open runs no handshake.
  if (context_ != nullptr) {
    zlb::os::mutex_guard r(read_lock_);
    make_handle(fd, "socket::open(secure)");
  }
}

void socket::close() {
  zlb::os::mutex_guard state(state_lock_);
  const int old = fd_.load();
  // A second close finds -1 and returns, so the destructor may follow an explicit close.
  if (old < 0) return;
  trace("socket::closing: ", old);
  // The buffered text must go out while both the descriptor and the TLS handle still exist. The
  // outputter has its own copy of the descriptor number and does not depend on fd_.
  out_.close(close_flush_limit());
  fd_.store(-1);
  // Operations in other threads see the closed socket within one slice.
  { zlb::os::mutex_guard r(read_lock_); }
  { zlb::os::mutex_guard w(write_lock_); }
  // Before the system's close, since the notification travels over this descriptor. If it throws,
  // the descriptor is not closed and fd_ holds it again.
  end_secure(old, "socket::close(secure)");
  ::close(old);
  int closed = bump_counter(closed_count);
  trace("socket::close: ", old, " c:" + std::to_string(closed));
}

void socket::attach(int fd, types type, bool use_timeout, unsigned long timeout) {
  zlb::os::mutex_guard state(state_lock_);
  if (fd_.load() >= 0) throw error("socket::attach", "instance already open");
  type_.store(type);
  // Without use_timeout the limit from earlier use of this object stays in force.
  if (use_timeout) timeout_.store(timeout);
  {
    zlb::os::mutex_guard r(read_lock_);
    make_nonblocking(fd);
    if (type == stream) {
      // With a low-water mark of 1 the socket counts as readable as soon as a single byte has
      // arrived. A failure is reported on the console and the attach goes on.
      int one = 1;
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one) != 0)
        std::cout << "setting SO_RCVLOWAT failed" << std::endl;
    }
  }
  give_outputter(fd);
  fd_.store(fd);
  int adopted = bump_counter(adopted_count);
  trace("socket::attach: ", fd, " a:" + std::to_string(adopted));
  if (context_ != nullptr && type == stream) {
    zlb::os::mutex_guard r(read_lock_);
    make_handle(fd, "socket::attach(secure)");
    secure_accept(&handle_, &handle_refs_, &fd_, timeout_.load(), "socket::attach(secure)");
  }
}

// Gives the descriptor back without closing it, so the caller owns it from here on; -1 means there
// was none. Buffered text is flushed and TLS is ended first. The descriptor is still in
// nonblocking mode.
int socket::detach() {
  zlb::os::mutex_guard state(state_lock_);
  const int old = fd_.load();
  if (old < 0) return -1;
  out_.close(close_flush_limit());
  fd_.store(-1);
  { zlb::os::mutex_guard r(read_lock_); }
  { zlb::os::mutex_guard w(write_lock_); }
  end_secure(old, "socket::detach(secure)");
  int detached = bump_counter(detached_count);
  trace("socket::detach: ", old, " d:" + std::to_string(detached));
  return old;
}

int socket::read(char* buf, int len) {
  require_open("socket::read");
  zlb::os::mutex_guard r(read_lock_);
  int result;
  switch (type_.load()) {
    case stream:
      // secure_lock_handle takes a reference that keeps the handle alive during the transfer. The
      // catch below does not leave the function, so the one unlock after it serves success and
      // failure alike.
      if (context_ != nullptr && secure_lock_handle(&handle_, &handle_refs_) != nullptr) {
        // Errors of the TLS branch end the read with -1 and their number.
        try {
          result = tls_recv(&handle_, &handle_refs_, &fd_, timeout_.load(), buf, len);
        } catch (error const& e) {
          errno = e.number();
          result = -1;
        }
        secure_unlock_handle(&handle_, &handle_refs_);
      } else {
        result = io::receive_from(&fd_, nonblocking_.load(), timeout_.load(), buf, len, nullptr, nullptr);
      }
      break;
    case datagram: {
      // This overload has no use for the sender; the object only supplies an address buffer of the
      // right size for the family.
      address_base sender(static_cast<connections>(family_.load()));
      socklen_t length = sender.get_sockaddr_len();
      result = io::receive_from(&fd_, nonblocking_.load(), timeout_.load(), buf, len, sender.get_sockaddr(),
                                &length);
      break;
    }
    default:
      return -2;
  }
  // On a stream a result of 0 means the peer has ended its side.
  if (result == 0) trace("socket::read: ", fd_.load(), " remote closed");
  return result;
}

int socket::read(unsigned char* buf, int len) { return read(reinterpret_cast<char*>(buf), len); }

int socket::read(char* buf, int len, address_base& from) {
  require_open("socket::read");
  if (type_.load() != datagram) throw error("socket::read", "not udp socket");
  if (from.get_sockaddr_type() != family_.load()) throw error("socket::read", "address family mismatch");
  zlb::os::mutex_guard r(read_lock_);
  // Large enough for an address of any family. The caller's object is filled only after a
  // successful read and is untouched on failure.
  sockaddr_storage sender;
  socklen_t length = sizeof sender;
  int result = io::receive_from(&fd_, nonblocking_.load(), timeout_.load(), buf, len,
                                reinterpret_cast<sockaddr*>(&sender), &length);
  // Through set_address, so that an address object knows it now holds one.
  if (result >= 0) from.set_address(sender.ss_family, reinterpret_cast<sockaddr*>(&sender), length);
  return result;
}

int socket::read(unsigned char* buf, int len, address_base& from) {
  return read(reinterpret_cast<char*>(buf), len, from);
}

// For a stream, sends over TLS or plainly, waiting within timeout_; a datagram gets a single
// attempt. TLS errors leave as exceptions here, while read turns them into -1.
int socket::write(const char* buf, int len) {
  require_open("socket::write");
  zlb::os::mutex_guard w(write_lock_);
  if (type_.load() == stream) {
    if (context_ != nullptr && secure_lock_handle(&handle_, &handle_refs_) != nullptr) {
      int r;
      try {
        r = tls_send(&handle_, &handle_refs_, &fd_, timeout_.load(), buf, len, "socket::write");
      } catch (...) {
        // The reference has to be dropped on this path too, or the handle would stay in use after
        // the exception.
        secure_unlock_handle(&handle_, &handle_refs_);
        throw;
      }
      secure_unlock_handle(&handle_, &handle_refs_);
      return r;
    }
    return io::secure_send(&fd_, nonblocking_.load(), timeout_.load(), buf, len);
  }
  // The socket may have been closed while this thread waited for write_lock_, so the descriptor is
  // read again.
  int fd = fd_.load();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  // Goes to the address stored by connect or connect_peer. MSG_DONTWAIT makes a full send queue
  // return -1 with EAGAIN instead of waiting, and MSG_NOSIGNAL keeps a broken connection from
  // raising SIGPIPE.
  return static_cast<int>(::sendto(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT, destination_.get_sockaddr(),
                                   destination_.get_sockaddr_len()));
}

int socket::write(const unsigned char* buf, int len) { return write(reinterpret_cast<const char*>(buf), len); }

int socket::write(const char* text) { return write(text, static_cast<int>(std::strlen(text))); }

int socket::write(const char* buf, int len, address_base& to) {
  require_open("socket::write");
  if (type_.load() != datagram) throw error("socket::write", "not udp socket");
  zlb::os::mutex_guard w(write_lock_);
  int fd = fd_.load();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return static_cast<int>(
      ::sendto(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT, to.get_sockaddr(), to.get_sockaddr_len()));
}

int socket::write(const unsigned char* buf, int len, address_base& to) {
  return write(reinterpret_cast<const char*>(buf), len, to);
}

// Returns a new descriptor that belongs to the caller, who can hand it to attach or to an adopting
// constructor. On -1 errno tells the reason, except that a closed socket throws.
int socket::accept(address_base& peer) {
  trace("socket::accept: ", fd_.load());
  if (peer.get_sockaddr_type() != family_.load()) throw error("socket::accept", "address family mismatch");
  zlb::os::mutex_guard r(read_lock_);
  for (;;) {
    // Read anew in each pass, so a close during the wait is noticed before the next system call.
    int fd = fd_.load();
    if (fd < 0) throw error("socket::accept", "instance closed");
    sockaddr_storage from;
    socklen_t length = peer.get_sockaddr_len();
    if (length > sizeof from) length = sizeof from;
    int client = ::accept(fd, reinterpret_cast<sockaddr*>(&from), &length);
    if (client >= 0) {
      peer.set_address(from.ss_family, reinterpret_cast<sockaddr*>(&from), length);
      return client;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (nonblocking_.load()) return -1;
    // A wait that succeeded only means another try is worthwhile: the connection may be gone by
    // then, and the loop simply waits again.
    if (!io::poll_wait(&fd_, 0, timeout_.load())) return -1;
  }
}

void socket::connect(address_base to) {
  // A datagram socket only remembers the destination for later writes; there is no system call and
  // nothing is sent. write_lock_ keeps the address from changing under a running write.
  if (type_.load() == datagram) {
    zlb::os::mutex_guard w(write_lock_);
    destination_ = to;
    return;
  }
  zlb::os::mutex_guard r(read_lock_);
  for (;;) {
    int fd = fd_.load();
    if (fd < 0) throw error("socket::connect", "instance closed");
    if (::connect(fd, to.get_sockaddr(), to.get_sockaddr_len()) == 0) return;
    int e = errno;
    // The interrupted attempt goes on in the kernel, so the next call may answer EALREADY or
    // EISCONN; both are handled below.
    if (e == EINTR) continue;
    if (e == EISCONN) return;  // an interrupted attempt that completed meanwhile
    // In nonblocking mode the caller gets EINPROGRESS as an exception while the attempt itself
    // continues.
    if (nonblocking_.load() || (e != EINPROGRESS && e != EALREADY)) throw error("socket::connect", e);
    bool ready = io::poll_wait(&fd_, 1, timeout_.load());
    // Saved at once, because the calls that follow may overwrite errno.
    int waited = errno;
    int pending = 0;
    socklen_t length = sizeof pending;
    fd = fd_.load();
    if (fd < 0) throw error("socket::connect", ready ? EBADF : waited);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) throw error("socket::connect");
    // A refused or unreachable peer shows as an error or hang-up of the
    // wait; the pending error says which.
    if (pending != 0) throw error("socket::connect", pending);
    if (!ready) throw error("socket::connect", waited);
    return;
  }
}

// For datagrams this really connects the descriptor, so the kernel then delivers only packets from
// that peer. destination_ changes only after success, which keeps it in step with the kernel's
// peer.
void socket::connect_peer(address_base to) {
  if (type_.load() != datagram) {
    connect(to);
    return;
  }
  zlb::os::mutex_guard w(write_lock_);
  int fd = fd_.load();
  if (fd < 0) throw error("socket::connect", "instance closed");
  if (::connect(fd, to.get_sockaddr(), to.get_sockaddr_len()) != 0) throw error("socket::connect");
  destination_ = to;
}

void socket::bind(address_base at) {
  require_open("socket::bind");
  zlb::os::mutex_guard r(read_lock_);
  for (;;) {
    int fd = fd_.load();
    if (fd < 0) throw error("socket::bind", "instance closed");
    if (::bind(fd, at.get_sockaddr(), at.get_sockaddr_len()) == 0) return;
    if (errno == EINTR) continue;
    // EAGAIN is treated as temporary: the loop waits within timeout_ and tries again. Other errors
    // are thrown at once; listen follows the same pattern.
    if (errno != EAGAIN) throw error("socket::bind");
    if (!io::poll_wait(&fd_, 0, timeout_.load())) throw error("socket::bind");
  }
}

void socket::listen(int backlog) {
  require_open("socket::listen");
  if (type_.load() != stream) throw error("socket::listen", "not tcp socket");
  zlb::os::mutex_guard r(read_lock_);
  for (;;) {
    int fd = fd_.load();
    if (fd < 0) throw error("socket::listen", "instance closed");
    if (::listen(fd, backlog) == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) throw error("socket::listen");
    if (!io::poll_wait(&fd_, 0, timeout_.load())) throw error("socket::listen");
  }
}

void socket::set_option(options option, bool on) {
  require_open("socket::set_option");
  int value = on ? 1 : 0;
  if (::setsockopt(fd_.load(), SOL_SOCKET, option, &value, sizeof value) != 0) throw error("socket::set_option");
}

// Changes only whether operations wait, not the mode of the descriptor: turning it off does not
// clear O_NONBLOCK. It also works on a closed socket, and the setting then holds for the next
// descriptor.
void socket::set_nonblocking(bool on) {
  nonblocking_.store(on);
  int fd = fd_.load();
  if (fd >= 0) make_nonblocking(fd);
}

void socket::set_tcp_option(tcp_options option, unsigned long value) {
  require_open("socket::set_option");
  int v = static_cast<int>(value);
  if (::setsockopt(fd_.load(), IPPROTO_TCP, option, &v, sizeof v) != 0) throw error("socket::set_option");
}

// Takes effect when the descriptor is closed. With on set and seconds 0, closing a TCP connection
// discards unsent data and resets it.
void socket::set_linger(bool on, int seconds) {
  require_open("socket::set_linger");
  linger l{on ? 1 : 0, seconds};
  if (::setsockopt(fd_.load(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) throw error("socket::set_linger");
}

// The limit, in microseconds, reaches further than receiving: stream writes, accept, connect,
// bind, listen and the TLS shutdown use it too, and it can shorten the last flush.
void socket::set_recv_timeout(unsigned long us) {
  require_open("socket::set_recv_timeout");
  timeout_.store(us);
}

void socket::set_send_timeout(unsigned long us) {
  require_open("socket::set_send_timeout");
  // Splits microseconds into seconds and remainder: 2500000 becomes 2 s and 500000 us. timeout_ is
  // not changed.
  timeval t{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (::setsockopt(fd_.load(), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t) != 0)
    throw error("socket::set_send_timeout");
}

// Fills only the first two arguments. The two loads are separate, so a socket opened or adopted
// between them may show in one count only.
void socket_stats(int& opened, int& adopted, int, int) {
  opened = opened_count.load();
  adopted = adopted_count.load();
}

void socket_trace(bool on) {
  trace_enabled.store(on);
  secure_trace(on);
}

}  // namespace zlb::tcpip
