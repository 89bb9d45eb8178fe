// The network stub's event-loop clients: the connection, the listener and
// the resolver's wake-up.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

#include "zlb/serial/contain.h"
#include "zlb/serial/controller-stubs-polled.h"

namespace zlb::serial {

namespace {

constexpr int STREAM_READ = 512;
// Bounds the stream reads of one pass, so that a peer that keeps sending cannot hold the loop
// thread; what is left waits in the socket for a later pass.
constexpr int READS_PER_PASS = 8;
constexpr int DATAGRAM_READ = 1500;
constexpr int LISTEN_BACKLOG = 5;
// Buffers of plain data carry this flag; a congested connection may drop them.
constexpr unsigned long DATA_FLAG = 16;
constexpr int KEEPALIVE_INTERVAL_S = 15;
constexpr int KEEPALIVE_PROBES = 3;

// Results that mean "try again in a later pass"; the connection or listener stays open on them.
bool transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// An accept that fails for want of descriptors or memory leaves the caller
// waiting in the backlog: the listener itself is sound.
bool out_of_resources(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

}  // namespace

// ---- connection ----

connection_client::connection_client(network_stub& stub, zlb::buffers::pool& pool)
    : pool_(&pool), send_queue_(pool), stub_(&stub) {}

connection_client::~connection_client() = default;

// The flag mirrors what the stub was last told. Callers test it first, so the stub hears only of
// changes.
void connection_client::set_backoff(bool on) {
  backed_off_ = on;
  stub_->serial_backoff(on);
}

// Closes without reporting to the stub, unlike fail(). connect_tcp, connect_udp and attach call it
// first, so that data queued for an earlier peer cannot reach the next one.
void connection_client::stop() {
  if (socket_.get_fd() >= 0) socket_.close();
  state_ = closed;
  starved_ = false;
  send_queue_.release_all();
  send_queue_.reset();
  // The line would otherwise stay held back with nothing left to drain.
  if (backed_off_) set_backoff(false);
}

// The stub is told while the socket and state are still as they were, and the descriptor is tested
// only after that call. The send queue and back-off are left for stop() to clear.
void connection_client::fail() {
  stub_->client_error();
  if (socket_.get_fd() >= 0) socket_.close();
  state_ = closed;
}

// Ends in one of three ways: connected at once, failed through fail(), or still connecting, in
// which case writable() or timeout() settles it later. A timeout of 0 sets no limit here.
void connection_client::connect_tcp(zlb::tcpip::address const& local, zlb::tcpip::address const& remote,
                                    unsigned long timeout_us) {
  stop();
  mode_ = tcp;
  // A peer not (yet) resolved is a failed attempt, never a connection to
  // 0.0.0.0, which is the unit itself.
  if (!remote.is_valid_and_nonzero()) {
    fail();
    return;
  }
  try {
    socket_.open(zlb::tcpip::ipv4, zlb::tcpip::stream);
    if (local.is_valid_and_nonzero()) {
      zlb::tcpip::address from(local);
      // Only the local host address is kept: with port 0 the system picks a free source port, so
      // repeated connections do not compete for a fixed one.
      from.set_port(0);
      socket_.bind(from);
    }
    // Must come before the connect, which would otherwise block the loop thread until the peer
    // answers.
    socket_.set_nonblocking(true);
    // State and peer are set before the attempt because the in-progress path returns from the
    // handler below, and writable() then needs both.
    state_ = connecting;
    peer_ = remote;
    try {
      socket_.connect(remote);
    } catch (zlb::tcpip::error const& e) {
      // Any other error is thrown on to the outer handler, which fails the attempt.
      if (e.number() != EINPROGRESS) throw;
      // Microseconds become milliseconds: 2500000 gives 2500. Anything under 1000 would divide to
      // 0 and is raised to 1, as the listener uses 0 to switch its timer off.
      if (timeout_us != 0)
        set_timeout(static_cast<int>(std::clamp<unsigned long>(timeout_us / 1000, 1, INT_MAX)));
      return;
    }
  } catch (zlb::tcpip::error const&) {
    fail();
    return;
  }
  state_ = connected;
  stub_->client_connect(remote);
}

// A failure is printed and returned as false, not reported through client_error. Without a valid
// remote the socket stays unconnected: it takes datagrams from any sender, and write() then needs
// a destination.
bool connection_client::connect_udp(zlb::tcpip::address const& local, zlb::tcpip::address const& remote) {
  stop();
  mode_ = udp;
  peer_ = remote;
  try {
    socket_.open(zlb::tcpip::ipv4, zlb::tcpip::datagram);
    socket_.set_nonblocking(true);
    socket_.bind(local);
    if (remote.is_valid_and_nonzero()) socket_.connect(remote);
  } catch (zlb::tcpip::error const& e) {
    socket_.close();
    state_ = closed;
    std::ostringstream line;
    line << "serserver " << stub_->get_name() << ": cannot set up UDP on " << local << ": " << e;
    lines_.print(line.str());
    return false;
  }
  state_ = connected;
  stub_->client_connect(remote);
  return true;
}

// Takes over a stream that is already connected, so the state goes straight to connected with no
// wait for writability.
void connection_client::attach(int descriptor, zlb::tcpip::address& peer) {
  stop();
  mode_ = tcp;
  try {
    socket_.attach(descriptor, zlb::tcpip::stream, false, 0);
    socket_.set_nonblocking(true);
  } catch (zlb::tcpip::error const&) {
    ::close(descriptor);
    return;
  }
  state_ = connected;
  peer_ = peer;
  stub_->client_connect(peer);
}

bool connection_client::get_event_set(int& fd, int& events) {
  int f = socket_.get_fd();
  if (f < 0 || state_ == closed) return false;
  // A pending connect shows its end, good or bad, as writability; reading has no meaning before
  // that.
  if (state_ == connecting) {
    fd = f;
    events = zlb::async::writable_event;
    return true;
  }
  // Reading waits while the line cannot take more, and skips a pass after
  // finding no free buffer.
  bool read = !starved_ && stub_->serial_ready();
  starved_ = false;
  // Writability is asked for only with data queued. An idle stream is nearly always writable and
  // would wake the loop without pause.
  int wanted = (read ? zlb::async::readable_event : 0) | (send_queue_.count() > 0 ? zlb::async::writable_event : 0);
  if (wanted == 0) return false;
  fd = f;
  events = wanted;
  return true;
}

bool connection_client::readable() {
  bool done = contain("serserver " + stub_->get_name(), lines_, [&] {
    // A stream that filled a whole buffer likely holds more: a few are read
    // in one pass while the serial side takes them.
    for (int reads = 0; reads < READS_PER_PASS && state_ == connected; ++reads) {
      if (reads > 0 && !stub_->serial_ready()) return;
      zlb::buffers::handle h(*pool_);
      if (mode_ == tcp)
        h.request(STREAM_READ, true);
      else
        h.request(DATAGRAM_READ, false);
      if (!h.holds_buffer()) {
        starved_ = true;
        lines_.print("serserver " + stub_->get_name() + ": no buffer free, reading paused");
        return;
      }
      zlb::tcpip::address from;
      int size = h.get_data_size();
      int n = mode_ == tcp ? socket_.read(h[0], size) : socket_.read(h[0], size, from);
      if (n < 0) {
        // Nothing to read yet is no failure; other errors end the connection.
        if (!transient(errno)) fail();
        return;
      }
      if (n == 0) {
        // The peer closed the stream; an empty datagram is only ignored.
        if (mode_ == tcp) fail();
        return;
      }
      h.set_data_fill(n);
      // The sender is passed on for datagrams only; a stream's peer was given with client_connect.
      stub_->client_read(h, mode_ == udp ? &from : nullptr);
      // A short read means the stream is drained for now: 200 bytes into a 512-byte buffer ends
      // the pass, a full 512 reads again. Datagrams are taken one a pass.
      if (mode_ == udp || n < size) return;
    }
  });
  // Failing the connection calls the stub again, so it gets a containment of its own.
  if (!done) contain("serserver " + stub_->get_name(), lines_, [&] { fail(); });
  return true;
}

bool connection_client::writable() {
  bool done = contain("serserver " + stub_->get_name(), lines_, [&] {
    if (state_ == connecting) {
      int pending = 0;
      socklen_t length = sizeof pending;
      // Writability alone does not tell success from failure; the socket's pending error does,
      // with 0 meaning connected.
      if (::getsockopt(socket_.get_fd(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
        fail();
        return;
      }
      // Data that write() queued while connecting goes out from the next pass on.
      state_ = connected;
      stub_->client_connect(peer_);
      return;
    }
    if (state_ != connected) return;
    zlb::buffers::handle h(*pool_);
    while (send_queue_.try_pop_front(h)) {
      int fill = h.get_data_fill();
      int n = socket_.write(h[0], fill);
      if (n < 0) {
        if (transient(errno)) {
          // Back to the front, so that the bytes keep their order.
          send_queue_.push_front(h);
          return;
        }
        h.release();
        fail();
        return;
      }
      if (n < fill) {
        // With 300 bytes to send and 120 taken, the last 180 move to the start of the buffer and
        // go first next time. The ranges may overlap, hence memmove.
        std::memmove(h[0], h[0] + n, static_cast<size_t>(fill - n));
        h.set_data_fill(fill - n);
        send_queue_.push_front(h);
        return;
      }
      h.release();
      // write() holds the line back at backoff_on; it is let go only once the queue has drained to
      // backoff_off.
      if (backed_off_ && send_queue_.count() <= backoff_off) set_backoff(false);
    }
  });
  if (!done) contain("serserver " + stub_->get_name(), lines_, [&] { fail(); });
  return true;
}

bool connection_client::errored() {
  contain("serserver " + stub_->get_name(), lines_, [&] { fail(); });
  return true;
}

bool connection_client::timeout() {
  bool done = contain("serserver " + stub_->get_name(), lines_, [&] {
    // Connecting: the time allowed ran out.
    if (state_ == connecting)
      fail();
    else
      stub_->timeout();
  });
  if (!done) contain("serserver " + stub_->get_name(), lines_, [&] { fail(); });
  return true;
}

// Datagrams are sent at once or dropped, never queued, so the limits and back-off below concern
// streams only. Without a socket or a buffer nothing happens.
void connection_client::write(zlb::buffers::handle& h, zlb::tcpip::address* to) {
  if (socket_.get_fd() < 0 || !h.holds_buffer()) return;
  int fill = h.get_data_fill();
  if (mode_ == udp) {
    if (to && to->get_host_address() == 0) {
      lines_.print("zlb::serial::network_stub: dropping data - no destination specified");
      h.release();
      return;
    }
    // Without a destination the datagram goes to the peer the socket was connected to.
    int n = to ? socket_.write(h[0], fill, *to) : socket_.write(h[0], fill);
    if (n < 0)
      lines_.print("zlb::serial::network_stub: write error, " + zlb::tcpip::error_text(errno));
    else if (n != fill)
      lines_.print("zlb::serial::network_stub: short write, " + std::to_string(fill) + " requested, " +
                   std::to_string(n) + " sent");
    h.release();
    return;
  }
  if (fill == 0) return;
  int count = send_queue_.count();
  // With nothing queued, the loop's own thread hands the data to the stream
  // at once rather than a pass later; only what the stream leaves is queued.
  // Another thread's data is queued: the loop may have a buffer of the queue
  // out for writing just then.
  if (count == 0 && state_ == connected && get_core() && get_core()->is_loop_thread()) {
    int n = socket_.write(h[0], fill);
    if (n == fill) {
      h.release();
      return;
    }
    if (n > 0) {
      std::memmove(h[0], h[0] + n, static_cast<size_t>(fill - n));
      h.set_data_fill(fill - n);
    }
    // A failure is met again by the next pass's write.
  }
  // At queue_limit any buffer is dropped; above data_limit only plain data is, which leaves the
  // remaining room to other buffers.
  if (count >= queue_limit || (count > data_limit && (h.get_flags() & DATA_FLAG))) {
    h.release();
    return;
  }
  send_queue_.packed_push_back(h, true);
  if (!backed_off_ && send_queue_.count() >= backoff_on) set_backoff(true);
}

// The minutes are the idle time before the first probe, and 0 turns probing off. With 2 minutes, a
// silent peer is given up after about 120 + 3 * 15 = 165 seconds.
void connection_client::enable_keepalive(unsigned long minutes) {
  // Nothing is remembered for a later connection, so the call has to follow the opening of the
  // socket.
  if (socket_.get_fd() < 0 || mode_ != tcp) return;
  contain("serserver " + stub_->get_name(), lines_, [&] {
    if (minutes == 0) {
      socket_.set_option(zlb::tcpip::keep_alive, false);
      return;
    }
    socket_.set_option(zlb::tcpip::keep_alive, true);
    socket_.set_tcp_option(zlb::tcpip::keep_idle, minutes * 60);
    socket_.set_tcp_option(zlb::tcpip::keep_interval, KEEPALIVE_INTERVAL_S);
    socket_.set_tcp_option(zlb::tcpip::keep_count, KEEPALIVE_PROBES);
  });
}

void connection_client::enable_tcp_nodelay(bool on) {
  if (socket_.get_fd() < 0 || mode_ != tcp) return;
  contain("serserver " + stub_->get_name(), lines_,
          [&] { socket_.set_tcp_option(zlb::tcpip::no_delay, on ? 1 : 0); });
}

// ---- listener ----

listen_client::listen_client(network_stub& stub) : stub_(&stub) {}

listen_client::~listen_client() = default;

// Closes any earlier socket first, so it serves retries as well. Only start() asks for a report;
// the timed retries fail silently.
bool listen_client::open(bool report) {
  socket_.close();
  try {
    socket_.open(zlb::tcpip::ipv4, zlb::tcpip::stream);
    // Set before the bind, so that old connections still winding down on the port do not block it.
    socket_.set_option(zlb::tcpip::reuse_address, true);
    socket_.bind(local_);
    socket_.listen(LISTEN_BACKLOG);
    // readable() accepts until no caller is left, and the last accept would block the loop
    // otherwise.
    socket_.set_nonblocking(true);
    return true;
  } catch (zlb::tcpip::error const& e) {
    socket_.close();
    if (report) {
      std::ostringstream line;
      line << "serserver " << stub_->get_name() << ": cannot listen on " << local_.get_address_str() << ":"
           << local_.get_host_port() << ": " << e.what() << ", trying again every " << retry_ms / 1000 << " s";
      std::cout << line.str() << std::endl;
    }
    return false;
  }
}

void listen_client::fail_later() { set_timeout(retry_ms); }

void listen_client::start(zlb::tcpip::address const& local) {
  local_ = local;
  wanted_ = true;
  resting_ = exhausted_ = false;
  set_timeout(0);
  if (!open(true)) fail_later();
}

// Clearing wanted_ keeps timeout() and errored() from opening the listener again.
void listen_client::stop() {
  wanted_ = false;
  resting_ = exhausted_ = false;
  set_timeout(0);
  socket_.close();
}

bool listen_client::get_event_set(int& fd, int& events) {
  int f = socket_.get_fd();
  // While resting, the callers in the backlog would keep the socket readable and the loop
  // spinning, so it is left out.
  if (f < 0 || resting_) return false;
  fd = f;
  events = zlb::async::readable_event;
  return true;
}

// One timer serves two waits: the end of a rest, where the socket is still open and only needs
// watching again, and the next try at opening.
bool listen_client::timeout() {
  contain("serserver " + stub_->get_name(), lines_, [&] {
    set_timeout(0);
    if (resting_) {
      resting_ = false;
      return;
    }
    if (wanted_ && !listening() && !open(false)) fail_later();
  });
  return true;
}

bool listen_client::readable() {
  bool done = contain("serserver " + stub_->get_name(), lines_, [&] {
    for (;;) {
      zlb::tcpip::address peer;
      int fd = socket_.accept(peer);
      if (fd < 0) {
        int e = errno;
        if (out_of_resources(e)) {
          // Printed once per shortage; the flag is cleared by the next accept that succeeds.
          if (!exhausted_)
            std::cout << "serserver " + stub_->get_name() + ": accept failed: " + zlb::tcpip::error_text(e) + " (" +
                             std::to_string(e) + "), accepting again"
                      << std::endl;
          exhausted_ = true;
          resting_ = true;
          set_timeout(rest_ms);
          return;
        }
        // An aborted connection concerns that caller alone. Other lasting errors close the
        // listener, and errored() arranges the reopening.
        if (!transient(e) && e != ECONNABORTED) {
          lines_.print("serserver " + stub_->get_name() + ": listener failed: " + zlb::tcpip::error_text(e));
          errored();
        }
        return;
      }
      exhausted_ = false;
      // A failure while taking the connection over closes that connection;
      // the listener goes on.
      if (!contain("serserver " + stub_->get_name(), lines_, [&] { stub_->incoming_listen(fd, peer); }))
        contain("serserver " + stub_->get_name(), lines_, [&] { stub_->client_error(); });
      // Taking the connection may have stopped the listener, and then there is no socket left to
      // accept on.
      if (!listening()) return;
    }
  });
  if (!done) errored();
  return true;
}

bool listen_client::writable() { return true; }

bool listen_client::errored() {
  socket_.close();
  resting_ = exhausted_ = false;
  if (wanted_) fail_later();
  return true;
}

// ---- resolver wake-up ----

resolver_wake::resolver_wake(network_stub& stub) : stub_(&stub), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

resolver_wake::~resolver_wake() {
  if (fd_ >= 0) ::close(fd_);
}

// Adds 1 to the event counter, which makes the descriptor readable and so wakes the loop.
void resolver_wake::resolved() {
  std::uint64_t one = 1;
  if (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0) {
    // Already pending: the loop will see it.
  }
}

bool resolver_wake::get_event_set(int& fd, int& events) {
  if (fd_ < 0) return false;
  fd = fd_;
  events = zlb::async::readable_event;
  return true;
}

bool resolver_wake::readable() {
  std::uint64_t count = 0;
  // The read sets the counter back to 0, so three resolved() calls before this pass lead to a
  // single on_resolved().
  if (::read(fd_, &count, sizeof count) > 0) {
    line_limiter lines;
    contain("serserver " + stub_->get_name(), lines, [&] { stub_->on_resolved(); });
  }
  return true;
}

}  // namespace zlb::serial
