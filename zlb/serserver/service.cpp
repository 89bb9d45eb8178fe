// A started serial server: its connection, serial port and copy threads.
#include "zlb/serserver/service.h"

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/serial-port.h"
#include "platform/system-log.h"
#include "zlb/os/time.h"
#include "zlb/os/write-all.h"
#include "zlb/serserver/serserver.h"
#include "zlb/tcpip/error.h"

namespace zlb::serserver {

namespace {

// The same quarter of a second as step_ms, in microseconds for delays and signal waits; step_ms is
// for poll. Change the two together, since limits counted in steps rest on both.
constexpr unsigned long step_us = 250000;
constexpr int step_ms = 250;
// A call that gets no answer is given up after this many steps.
constexpr unsigned call_steps = 40;
// Below the floor of 16384 in thread_stack, so the floor or a larger PTHREAD_STACK_MIN decides the
// size.
constexpr int requested_stack = 2048;

// Errors after which a read is simply tried again; other errors end the session.
bool again(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

service::service(std::string const& name, int priority) : tcp_server("SSList", 1), name_(name), priority_(priority) {}

service::~service() {
  // The order matters: stop ends the session, quit_ then lets the loops leave, and the signals
  // wake a thread asleep in its wait. The threads use this object's members, so they are waited
  // for here.
  stop();
  quit_ = true;
  net_signal_.signal();
  term_signal_.signal();
  if (threads_started_) {
    zlb::os::thread_erased(net_thread_, step_us, 100);
    zlb::os::thread_erased(term_thread_, step_us, 100);
  }
  stop_listener();
}

int service::thread_stack() {
  // The stacks asked for were sized for the unit; the host needs more.
  long least = std::max<long>(static_cast<long>(PTHREAD_STACK_MIN), 16384);
  return static_cast<int>(std::max<long>(requested_stack, least));
}

// The limits guard term_rx: at most 255 bytes fit its 256-byte buffer, and at least 1 keeps it
// from a read of zero bytes, whose result 0 would be taken for the end of the line.
void service::clamp(serserver_params& p) {
  p.vmin = std::clamp(p.vmin, 1u, 255u);
  p.vtime = std::min(p.vtime, 255u);
}

// The text follows the name directly, so callers begin it with ": ", as in "serserver S1: failed
// to open serial port."
void service::log(std::string const& text) const {
  zt::platform::system_log(LOG_NOTICE, "serserver " + name_ + text);
}

// Safe to repeat: threads that are ready or active are left alone, and one that has ended is
// logged where its state tells why, then inserted again. The thread's name is the prefix and the
// server name's first letter, so S1 gives "ssNS" and "ssTS".
void service::start_threads() {
  char first = name_.empty() ? '?' : name_[0];
  struct {
    zlb::os::thread<service>& t;
    const char* prefix;
    const char* what;
    void (service::*body)();
  } const threads[] = {{net_thread_, "ssN", "tcp rx", &service::net_rx},
                       {term_thread_, "ssT", "term rx", &service::term_rx}};
  for (auto const& th : threads) {
    zlb::os::thread_states s = th.t.state();
    if (s == zlb::os::ready || s == zlb::os::active) continue;
    if (s == zlb::os::uhexcept)
      zt::platform::system_log(LOG_NOTICE, std::string(th.what) + " thread error: error code is 'UHE'");
    else if (s == zlb::os::detached)
      zt::platform::system_log(LOG_NOTICE, std::string(th.what) + " thread error: unexpected termination.");
    th.t.insert(std::string(th.prefix) + first, *this, th.body, priority_, thread_stack(), 0);
  }
  threads_started_ = true;
}

// An already running service returns true at once and ignores the settings. Otherwise the settings
// are checked, the threads are brought up and found idle, and the values are copied for them to
// use. For a client true means that calling has begun, not that the peer answered.
bool service::start(serserver_params& settings) {
  zlb::os::mutex_guard g(control_);
  if (running_) return true;
  clamp(settings);
  unsigned port = settings.address.get_host_port();
  if (port == 0) return false;
  if (!settings.listen && settings.address.get_host_address() == 0) return false;
  start_threads();
  // The threads read the settings without a lock, so the copy below waits for them to be idle, for
  // up to 100 steps or 25 s.
  if (!wait_idle(100)) {
    log(": timeout waiting for tcp to close.");
    return false;
  }
  reap();
  listen_ = settings.listen;
  accept_new_ = settings.accept_new;
  address_ = settings.address;
  tba_ = settings.time_between_attempts;
  device_ = settings.device;
  baud_code_ = settings.baud_code;
  data_bits_ = settings.data_bits;
  stop_bits_ = settings.stop_bits;
  parity_ = settings.parity;
  flow_ = settings.flow;
  vmin_ = settings.vmin;
  vtime_ = settings.vtime;
  attempts_ = 0;
  restarts_ = 0;
  connected_once_ = false;
  if (settings.listen) {
    // Set before open, because accept turns peers away while running_ is false and a peer may come
    // as soon as the port listens.
    state_ = serserver_params::waiting_peer;
    running_ = true;
    try {
      // Listens on all local addresses; the configured address is compared with the peer in accept
      // instead.
      zlb::tcpip::address at(0UL, static_cast<unsigned short>(port));
      open(priority_, thread_stack(), at, true, true);
    } catch (zlb::tcpip::error const&) {
      running_ = false;
      state_ = serserver_params::not_connected;
      return false;
    }
  } else {
    // running_ goes up after the settings are copied, since it is what lets net_rx begin a call;
    // the signal spares it the rest of its wait.
    state_ = serserver_params::trying;
    running_ = true;
    net_signal_.signal();
  }
  return true;
}

void service::stop() {
  zlb::os::mutex_guard g(control_);
  if (!running_) return;
  // Cleared first, so that accept refuses newcomers, net_rx makes no new call and a pause ends
  // early.
  running_ = false;
  if (listen_) {
    close();  // ends the connection through close_all
    // A peer accepted while close_all ran is ended here.
    end_session(100, ": timeout waiting for server to close.");
  } else {
    end_session(100, ": timeout waiting for server to close.");
  }
  // Written after the wait, since a call that ends meanwhile puts its own state.
  state_ = serserver_params::not_connected;
}

// The lock covers just the peer, so the other fields may be from slightly different moments. The
// cast is needed because the lock is taken in a const method.
void service::status(serserver_params& p) const {
  p.running = running_;
  p.state = state_;
  p.attempts = attempts_;
  p.restarts = restarts_;
  p.connected_at = connected_at_;
  p.serial_bytes = serial_bytes_;
  p.network_bytes = network_bytes_;
  zlb::os::mutex_guard g(const_cast<zlb::os::mutex&>(lock_));
  p.peer = peer_;
}

// Looks at once and then after each delay: 100 steps allow 25 s, 50 steps 12.5 s. A caller must
// not have its own busy flag set, or it waits for itself.
bool service::wait_idle(unsigned steps) {
  for (unsigned i = 0;; ++i) {
    if (!net_busy_ && !term_busy_) return true;
    if (i >= steps) return false;
    zlb::os::delay(step_us);
  }
}

void service::reap() {
  zlb::os::mutex_guard g(lock_);
  // The copy threads use both descriptors while busy, so nothing is closed under them. The call
  // then does nothing, and callers look at the descriptors to learn whether it worked.
  if (up_ || net_busy_ || term_busy_) return;
  if (client_.get_fd() >= 0) client_.close();
  // The exchange takes the descriptor out in one step, so the port is closed just once.
  int fd = serial_fd_.exchange(-1);
  if (fd >= 0) zt::platform::serial_device_close(fd);
  serial_bytes_ = 0;
  network_bytes_ = 0;
  peer_.invalidate();
}

// Clearing up_ makes both copy loops drop out after their current poll, and the signals wake a
// sleeping one. On a timeout the descriptors stay open for a later reap.
void service::end_session(unsigned steps, char const* timeout_text) {
  up_ = false;
  net_signal_.signal();
  term_signal_.signal();
  if (!wait_idle(steps)) {
    log(timeout_text);
    return;
  }
  reap();
}

bool service::open_serial() {
  int fd = zt::platform::serial_device_open(device_);
  if (fd < 0) return false;
  termios t{};
  if (zt::platform::serial_get_attributes(fd, device_, t) != 0) {
    zt::platform::serial_device_close(fd);
    return false;
  }
  cfmakeraw(&t);
  // Clears what an earlier user of the line may have set, before the bits for these settings go
  // in.
  t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  // Values other than 5, 6 and 7 give 8 data bits.
  t.c_cflag |= data_bits_ == 5 ? CS5 : data_bits_ == 6 ? CS6 : data_bits_ == 7 ? CS7 : CS8;
  if (stop_bits_ == 2) t.c_cflag |= CSTOPB;
  // Parity 1 sets PARENB and PARODD for odd; 2 sets PARENB alone, which is even.
  if (parity_ != 0) t.c_cflag |= PARENB | (parity_ == 1 ? PARODD : 0);
  // flow is read as two bits, so 3 turns on both RTS/CTS here and XON/XOFF below.
  if (flow_ & 1) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (flow_ & 2) t.c_iflag |= IXON | IXOFF;
  // The copy thread collects vmin bytes itself; the line hands over each byte.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // Without a code the line keeps the speed it had.
  if (baud_code_ != 0) {
    cfsetispeed(&t, baud_code_);
    cfsetospeed(&t, baud_code_);
  }
  if (zt::platform::serial_set_attributes(fd, device_, t) != 0) {
    zt::platform::serial_device_close(fd);
    return false;
  }
  // closing_wait bounds how long closing the port waits for unsent output. A failure here is just
  // logged and the port is used all the same.
  serial_struct info{};
  if (zt::platform::serial_get_info(fd, device_, info) != 0) {
    zt::platform::system_log(LOG_NOTICE, "serserver: cannot TIOCGSERIAL on fd " + std::to_string(fd));
  } else {
    info.closing_wait = 20;
    if (zt::platform::serial_set_info(fd, device_, info) != 0)
      zt::platform::system_log(LOG_NOTICE, "serserver: cannot TIOCSSERIAL on fd " + std::to_string(fd));
  }
  serial_fd_ = fd;
  return true;
}

// Takes over fd: on failure it has been closed or left in client_ for reap. The serial port is
// opened first, so a port that cannot be used costs the peer its connection before anything is
// attached.
bool service::open_session(int fd, zlb::tcpip::address const& peer) {
  if (!open_serial()) {
    log(": failed to open serial port.");
    ::close(fd);
    return false;
  }
  try {
    client_.attach(fd, zlb::tcpip::stream, false, 0);
    client_.set_option(zlb::tcpip::keep_alive, true);
  } catch (zlb::tcpip::error const&) {
    // If attach failed before client_ took the descriptor, nobody else would close it.
    if (client_.get_fd() < 0) ::close(fd);
    up_ = false;
    // When call leads here net_busy_ is set and reap does nothing; net_rx then finds the
    // descriptors on its next turn and reaps them.
    reap();
    return false;
  }
  {
    zlb::os::mutex_guard g(lock_);
    peer_ = peer;
  }
  serial_bytes_ = 0;
  network_bytes_ = 0;
  connected_at_ = zlb::os::uptime();
  state_ = serserver_params::connected;
  // Comes after the descriptors, counters and state, since it is what lets the copy loops use
  // them.
  up_ = true;
  net_signal_.signal();
  term_signal_.signal();
  return true;
}

// Owns fd from the start, so each refusal closes it. A peer passes if the server runs, its address
// matches (0 matches any) and no session is up, unless accept_new_ lets it replace the old one.
void service::accept(int fd, zlb::tcpip::address& peer) {
  if (!running_) {
    ::close(fd);
    return;
  }
  unsigned long wanted = address_.get_host_address();
  if (wanted != 0 && peer.get_host_address() != wanted) {
    log(": refused a connection from " + peer.get_address_str() + ".");
    ::close(fd);
    return;
  }
  if (up_ && !accept_new_) {
    ::close(fd);
    return;
  }
  // Also true for a session that has ended but was not reaped yet; the newcomer then gets in even
  // without accept_new_.
  if (up_ || client_.get_fd() >= 0 || serial_fd_ >= 0) {
    end_session(50, ": timeout waiting for tcp and term to close.");
    // Descriptors still open mean the threads did not let go in time, so the newcomer is given up
    // rather than mixed with the old session.
    if (client_.get_fd() >= 0 || serial_fd_ >= 0) {
      ::close(fd);
      return;
    }
  }
  if (open_session(fd, peer)) {
    // The first session since start just sets the mark; the second makes restarts_ 1.
    if (connected_once_.exchange(true)) ++restarts_;
  } else {
    state_ = serserver_params::waiting_peer;
  }
}

void service::accept_again() {
  if (up_ || !running_) return;
  if (client_.get_fd() >= 0 || serial_fd_ >= 0) {
    reap();
    // The state changes once both descriptors are gone. If a thread was still busy it stays as it
    // is, for a later call to settle.
    if (client_.get_fd() < 0 && serial_fd_ < 0) state_ = serserver_params::waiting_peer;
  }
}

void service::close_all() { end_session(100, ": timeout waiting for server to close."); }

// Sleeps in quarter seconds, so stop or the destructor is noticed within one step: 30 seconds are
// 120 steps.
void service::pause(unsigned seconds) {
  for (unsigned long waited = 0; waited < seconds * 1000000UL && running_ && !quit_; waited += step_us)
    zlb::os::delay(step_us);
}

bool service::call() {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the loop below can give up
  // or notice a stop.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  if (::connect(fd, address_.get_sockaddr(), address_.get_sockaddr_len()) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return false;
  }
  bool connected = false;
  for (unsigned i = 0; i < call_steps && running_ && !quit_; ++i) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, step_ms);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // Writable means the attempt is over, not that it worked: a refused call ends up here too,
    // with its error in SO_ERROR.
    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    break;
  }
  if (!connected || !running_) {
    ::close(fd);
    return false;
  }
  // No close is needed on failure, since open_session has already dealt with fd.
  if (!open_session(fd, address_)) return false;
  if (connected_once_.exchange(true)) ++restarts_;
  return true;
}

// While fd takes no more bytes, the callback waits up to 250 ms for room and answers whether the
// session is still up, so a blocked write does not hold up its end.
bool service::write_while_up(int fd, unsigned char const* data, int len) {
  return up_ && zlb::os::write_all(fd, data, static_cast<std::size_t>(len), [this](int full) {
           pollfd p{full, POLLOUT, 0};
           ::poll(&p, 1, step_ms);
           return up_.load();
         });
}

void service::net_rx() {
  unsigned char buf[1024];
  while (!quit_) {
    // Set before up_ is looked at. end_session clears up_ and then checks the flags, so a thread
    // either sees the session ended or is seen as busy; the other order would let reap close
    // descriptors about to be used.
    net_busy_ = true;
    if (!up_) {
      if (running_ && !listen_) {
        // The client: reap an ended connection, wait, call again.
        net_busy_ = false;
        // An ended session is still open here. net_busy_ was lowered just above, or wait_idle
        // would wait for this very thread; it stays low during the pause so that stop is not held
        // up.
        if (client_.get_fd() >= 0 || serial_fd_ >= 0) {
          wait_idle(100);
          reap();
          state_ = serserver_params::waiting_retry;
          pause(tba_);
        }
        net_busy_ = true;
        // The pause may have ended because of stop or the destructor, so everything is looked at
        // again before calling.
        if (!running_ || quit_ || up_) continue;
        state_ = serserver_params::trying;
        if (!call()) {
          ++attempts_;
          state_ = serserver_params::waiting_retry;
          net_busy_ = false;
          pause(tba_);
        }
        continue;
      }
      net_busy_ = false;
      // The wait has a limit, so a missed signal costs a quarter of a second at most.
      net_signal_.wait(step_us, nullptr);
      continue;
    }
    int fd = client_.get_fd();
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, step_ms);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    // A failed poll is treated like a failed read.
    ssize_t n = r < 0 ? -1 : ::read(fd, buf, sizeof buf);
    if (n < 0 && again(errno)) continue;
    // Counted as received, before they go on: as the port's bytes are, so
    // that whoever sees them arrive finds them counted.
    if (n > 0) network_bytes_ += static_cast<unsigned long>(n);
    // Zero bytes mean that the peer closed. The thread just clears up_; the descriptors are closed
    // later by reap, once term_rx is idle too.
    if (n <= 0 || !write_while_up(serial_fd_, buf, static_cast<int>(n))) {
      up_ = false;
      continue;
    }
  }
  net_busy_ = false;
}

// The counterpart of net_rx for bytes from the port, with the same order of busy flag and up_. It
// never opens or closes anything itself.
void service::term_rx() {
  unsigned char buf[256];
  while (!quit_) {
    term_busy_ = true;
    if (!up_) {
      term_busy_ = false;
      term_signal_.wait(step_us, nullptr);
      continue;
    }
    int fd = serial_fd_;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, step_ms);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    ssize_t n = r < 0 ? -1 : ::read(fd, buf, vmin_);
    if (n < 0 && again(errno)) continue;
    if (n <= 0) {
      up_ = false;
      continue;
    }
    // Up to vmin bytes, until vtime tenths of a second pass without one.
    unsigned want = vmin_;
    // With vmin 12 and vtime 5, a first read of 4 bytes waits for 8 more and sends early after 500
    // ms of silence. With vtime 0 the loop is skipped and the first read goes out as it came.
    unsigned long gap_ms = vtime_ * 100UL;
    unsigned long quiet = 0;
    bool failed = false;
    while (static_cast<unsigned>(n) < want && quiet < gap_ms && up_) {
      // Slices of at most a second, so that an ended session is noticed during a long gap: 2500 ms
      // are waited as 1000, 1000 and 500.
      int wait = static_cast<int>(std::min<unsigned long>(gap_ms - quiet, 1000));
      pollfd q{fd, POLLIN, 0};
      int s = ::poll(&q, 1, wait);
      if (s == 0) {
        quiet += static_cast<unsigned long>(wait);
        continue;
      }
      if (s < 0 && errno == EINTR) continue;
      ssize_t m = s < 0 ? -1 : ::read(fd, buf + n, want - static_cast<unsigned>(n));
      if (m < 0 && again(errno)) continue;
      if (m <= 0) {
        // The bytes already collected are still sent below before the session ends.
        failed = true;
        break;
      }
      n += m;
      // The gap is measured from the last byte received, so a slow but steady line can fill the
      // whole count.
      quiet = 0;
    }
    serial_bytes_ += static_cast<unsigned long>(n);
    if (!write_while_up(client_.get_fd(), buf, static_cast<int>(n)) || failed) up_ = false;
  }
  term_busy_ = false;
}

}  // namespace zlb::serserver
