// The listening server's open and close, and the listener thread's loop.
//
// The listener is idle (waiting_ set, waiting on open_signal_ under lock_)
// while the socket is closed, and serving (accept loop, no lock) while it is
// open. open and close hold lock_ while they look at waiting_ and release it
// while they sleep, so the listener can move between the two. open sets the
// socket up and signals with lock_ held: the listener is then inside its
// wait and cannot miss the signal.
#include "zlb/tcpip/tcp-server.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>
#include <sstream>

#include "zlb/os/time.h"

namespace zlb::tcpip {

namespace {

constexpr unsigned long ACCEPT_WAIT_US = 500000;
constexpr unsigned long POLL_US = 250000;
constexpr int POLLS = 50;
// After a failed accept (out of descriptors, say) the listener rests this
// long before accepting again, instead of spinning on the pending
// connection.
constexpr unsigned long REST_US = 100000;

}  // namespace

tcp_server::tcp_server(const std::string& name, int backlog)
    : name_(name), backlog_(backlog), listening_(name) {}

tcp_server::~tcp_server() { stop_listener(); }

void tcp_server::stop_listener() {
  {
    zlb::os::mutex_guard g(lock_);
    stopping_ = true;
    open_signal_.signal();
  }
  listening_.close();
  if (started_.load()) zlb::os::thread_erased(thread_, POLL_US, UINT_MAX);
}

void tcp_server::wait_until_idle() {
  for (int i = 0; i < POLLS && !waiting_; ++i) {
    lock_.unlock();
    zlb::os::delay(POLL_US);
    lock_.lock();
  }
}

void tcp_server::open(int priority, int stack, address& at, bool reuse, bool keepalive) {
  zlb::os::mutex_guard g(lock_);
  if (!started_.load()) {
    thread_.insert(name_, *this, &tcp_server::listener, priority, stack, 0);
    started_.store(true);
    wait_until_idle();
  }
  // Already open: the listener may not have taken the last signal yet, so
  // waiting_ alone does not say.
  if (!waiting_ || listening_.get_fd() >= 0) return;
  try {
    listening_.open(ipv4, stream);
    listening_.set_option(reuse_address, reuse);
    listening_.bind(at);
    listening_.set_option(keep_alive, keepalive);
    listening_.listen(backlog_);
    listening_.set_recv_timeout(ACCEPT_WAIT_US);
  } catch (const error&) {
    // Closed again, so that a later open (another port, the port freed) can succeed.
    listening_.close();
    throw;
  }
  open_signal_.signal();
}

void tcp_server::close() {
  if (!started_.load()) return;
  close_all();
  listening_.close();
  zlb::os::mutex_guard g(lock_);
  wait_until_idle();
}

void tcp_server::accept_again() {}

void tcp_server::set_timeout(unsigned long us) { listening_.set_recv_timeout(us); }

void tcp_server::listener() {
  try {
    for (;;) {
      {
        zlb::os::mutex_guard g(lock_);
        waiting_ = true;
        while (listening_.get_fd() < 0 && !stopping_) open_signal_.wait(0, &lock_);
        waiting_ = false;
        if (stopping_) return;
      }
      serve();
      if (listening_.get_fd() >= 0) listening_.close();
    }
  } catch (const error& e) {
    std::ostringstream line;
    line << "zlb::tcpip::tcp_server: tcp error: " << e << "\n";
    std::cout << line.str() << "zlb::tcpip::tcp_server: finished." << std::endl;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind
  } catch (...) {
    std::cout << "zlb::tcpip::tcp_server: UHE\n"
              << "zlb::tcpip::tcp_server: finished." << std::endl;
  }
}

void tcp_server::serve() {
  int failing = 0;  // errno of the accept failures in a row, 0 when none
  while (listening_.get_fd() >= 0) {
    address peer;
    int fd;
    try {
      fd = listening_.accept(peer);
    } catch (const error&) {
      return;  // closed meanwhile
    }
    if (fd >= 0) {
      failing = 0;
      try {
        accept(fd, peer);
      } catch (abi::__forced_unwind&) {
        ::close(fd);
        throw;
      } catch (...) {
        ::close(fd);  // costs only this connection
      }
      continue;
    }
    const int e = errno;
    if (listening_.get_fd() < 0) return;
    if (e == EAGAIN) {
      accept_again();
      continue;
    }
    // The service stays up: say so once per run of failures of a kind, rest
    // and accept again.
    if (e != failing) {
      std::ostringstream line;
      line << "zlb::tcpip::tcp_server: " << name_ << ": accept failed: " << error_text(e) << " (" << e
           << "), accepting again\n";
      std::cout << line.str() << std::flush;
    }
    failing = e;
    zlb::os::delay(REST_US);
  }
}

}  // namespace zlb::tcpip
